// A periodic tick on a thread of its own.
//
// Stands for the multimedia timer of Windows (timeSetEvent with TIME_PERIODIC,
// timeKillEvent): each start gives a non-zero id and the callback runs on the
// timer's thread with that id. Here one std::thread waits for absolute
// deadlines on the monotonic clock (start + n x period), so waits that run
// late do not add up. A tick that comes more than one period late skips the
// ticks it missed instead of running them back to back. Linux needs no
// counterpart of timeBeginPeriod: its timers already have a fine resolution.
// The first tick comes one period after Start.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

class PeriodicTimer {
 public:
  using Callback = std::function<void(unsigned timerId)>;

  PeriodicTimer() = default;
  PeriodicTimer(const PeriodicTimer&) = delete;
  PeriodicTimer& operator=(const PeriodicTimer&) = delete;
  ~PeriodicTimer() { Stop(); }

  // Starts ticking every periodMs milliseconds (at least 1) when no timer runs.
  // Returns the running timer's id, 0 when none runs.
  unsigned Start(unsigned periodMs, Callback callback);
  // Stops the ticks and waits for a running callback to return; not from the
  // callback itself. True when a timer was running.
  bool Stop();
  unsigned Id() const { return id_; }

 private:
  void Run(unsigned id, std::chrono::steady_clock::time_point start,
           std::chrono::milliseconds period);

  Callback callback_;
  unsigned id_ = 0;
  unsigned lastId_ = 0;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};
