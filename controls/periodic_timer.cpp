/*
 * Runs a callback on a worker thread: Start spawns Run, which sleeps on the condition variable
 * until each deadline or until Stop sets the flag, wakes it and joins.
 */
#include "controls/periodic_timer.h"

#include <chrono>
#include <system_error>

unsigned PeriodicTimer::Start(unsigned periodMs, Callback callback) {
  if (id_ != 0) return id_;
  callback_ = std::move(callback);
  stopping_ = false;
  unsigned id = ++lastId_;
  if (id == 0) id = ++lastId_;
  try {
    const auto period = std::chrono::milliseconds(periodMs == 0 ? 1 : periodMs);
    thread_ = std::thread(&PeriodicTimer::Run, this, id, std::chrono::steady_clock::now(), period);
  } catch (const std::system_error&) {
    return 0;
  }
  id_ = id;
  return id_;
}

bool PeriodicTimer::Stop() {
  if (id_ == 0) return false;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
  id_ = 0;
  return true;
}

void PeriodicTimer::Run(unsigned id, std::chrono::steady_clock::time_point start,
                        std::chrono::milliseconds period) {
  using Clock = std::chrono::steady_clock;
  auto deadline = start + period;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (wake_.wait_until(lock, deadline, [this] { return stopping_; })) return;
    // Unlocked during the callback, so Stop can set the flag while a tick runs.
    lock.unlock();
    callback_(id);
    lock.lock();
    deadline += period;
    const auto now = Clock::now();
    // With period 10 and a next deadline of 110, a callback ending at 125 moves it to 135.
    if (now > deadline + period) deadline = now + period;
  }
}
