/*
 * Runs tasks from other threads on the window's thread. Queue pairs each task with one posted
 * event, and customEvent answers it by running the oldest task; mutex_ guards the queue, the done
 * marks and closed_.
 */
#include "app/window_thread.h"

#include <QCoreApplication>
#include <QEvent>
#include <QThread>

namespace {
const QEvent::Type kRunTaskEvent = static_cast<QEvent::Type>(QEvent::registerEventType());
}

WindowThread::WindowThread() = default;

bool WindowThread::Call(std::function<void()> task) {
  // Waiting here would block the very thread that has to run the task.
  if (QThread::currentThread() == thread()) {
    if (closed()) return false;
    task();
    return true;
  }
  auto queued = std::make_shared<Task>(Task{std::move(task)});
  std::unique_lock lock(mutex_);
  if (!Queue(queued)) return false;
  // The wait releases mutex_, which RunNext needs to take the task and mark it done.
  finished_.wait(lock, [&] { return queued->done || closed_; });
  return queued->done;
}

void WindowThread::Post(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  Queue(std::make_shared<Task>(Task{std::move(task)}));
}

bool WindowThread::Queue(const std::shared_ptr<Task>& task) {
  if (closed_) return false;
  tasks_.push_back(task);
  // One wake-up per task: a task that runs a modal loop still lets the next run.
  QCoreApplication::postEvent(this, new QEvent(kRunTaskEvent));
  return true;
}

void WindowThread::Close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  tasks_.clear();
  finished_.notify_all();
}

bool WindowThread::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

void WindowThread::customEvent(QEvent*) {
  RunNext();
}

void WindowThread::RunNext() {
  std::shared_ptr<Task> task;
  {
    std::lock_guard lock(mutex_);
    // Wake-ups posted before Close can still arrive after it emptied the queue.
    if (tasks_.empty()) return;
    task = std::move(tasks_.front());
    tasks_.pop_front();
  }
  // Run without the lock, so that the task itself may use Call, Post or Close.
  task->run();
  std::lock_guard lock(mutex_);
  task->done = true;
  finished_.notify_all();
}
