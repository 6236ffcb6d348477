#include "pulse/notification_thread.h"

#include <pthread.h>

NotificationThread::NotificationThread()
    : queue_(std::make_shared<Queue>()), thread_([queue = queue_] { Run(queue); }) {}

NotificationThread::~NotificationThread() {
  {
    std::lock_guard lock(queue_->mutex);
    queue_->stopping = true;
  }
  queue_->wake.notify_one();
  // A listener may drop the last reference to the platform's objects from
  // inside a task; the thread then ends on its own with its own queue.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void NotificationThread::Post(std::function<void()> task) {
  {
    std::lock_guard lock(queue_->mutex);
    queue_->tasks.push_back(std::move(task));
  }
  queue_->wake.notify_one();
}

void NotificationThread::Run(const std::shared_ptr<Queue>& queue) {
  pthread_setname_np(pthread_self(), "pulse-notify");
  std::unique_lock lock(queue->mutex);
  for (;;) {
    queue->wake.wait(lock, [&] { return queue->stopping || !queue->tasks.empty(); });
    if (queue->stopping) return;
    std::function<void()> task = std::move(queue->tasks.front());
    queue->tasks.pop_front();
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
  }
}
