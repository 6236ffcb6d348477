// Carries calls from worker threads to the thread that owns the windows.
//
// Stands for SendMessage and PostMessage to a window of another thread: Call
// runs a task on the window's thread while the caller waits, Post queues it
// and returns. The tasks travel in a queue of our own under a std::mutex; a
// posted event (QCoreApplication::postEvent) only wakes the window's thread,
// so no data passes through Qt between threads. A task that opens a modal box
// runs its own event loop, in which further calls run too, as the window
// system delivers sent messages during a modal loop. After Close no task runs
// any more, and callers waiting for one return at once.
#pragma once

#include <QObject>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

class WindowThread final : public QObject {
 public:
  // The window's thread is the thread that constructs this object.
  WindowThread();

  // Any thread. Runs `task` on the window's thread and returns after it ran
  // (at once when called there). False, without running it, once closed.
  bool Call(std::function<void()> task);
  // Any thread. Queues `task` for the window's thread and returns.
  void Post(std::function<void()> task);
  // The window's thread. Drops the queued tasks and lets their callers go.
  void Close();
  bool closed() const;

 protected:
  // Only this object's wake-ups reach it as user events; the event itself is
  // not read, as it is Qt's, not ours, that carried it across.
  void customEvent(QEvent* event) override;

 private:
  struct Task {
    std::function<void()> run;
    bool done = false;
  };
  bool Queue(const std::shared_ptr<Task>& task);
  void RunNext();

  mutable std::mutex mutex_;
  std::condition_variable finished_;
  std::deque<std::shared_ptr<Task>> tasks_;
  bool closed_ = false;
};
