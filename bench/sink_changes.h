// A mixer's callback window for the benchmarks: counts the change messages
// of the mixer it is given to, and lets a thread wait for the next one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "mixer/mixer.h"

class SinkChanges final : public MixerCallbackWindow {
 public:
  void PostMixerMessage(uint32_t message, uint32_t /*id*/) override {
    if (message != MM_MIXM_CONTROL_CHANGE) return;
    {
      std::lock_guard lock(mutex_);
      ++count_;
    }
    changed_.notify_all();
  }
  int count() {
    std::lock_guard lock(mutex_);
    return count_;
  }
  // True when a change comes after `seen` changes within `timeout`.
  bool WaitBeyond(int seen, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return count_ > seen; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};
