// When a record stream's read callback wakes the capture thread. Data comes
// in the sound server's blocks; a wake for each would cost more than the
// capture needs when the blocks are small (another stream asked the device
// for a short latency), so the reader is woken once half its period has
// arrived since the last wake, and also as soon as the frames it waits for
// (the rest of its next buffer) have arrived: a buffer goes out with the
// block that completes it, whatever size the blocks are.
//
// Positions count the frames the stream has delivered since it was set up.
// Arrive runs on the sound server's thread, Want on the reader's.
#pragma once

#include <atomic>
#include <cstdint>

class RecordWake {
 public:
  // Half the stream's period, in frames (under the same lock as Arrive).
  void SetHalfPeriod(uint64_t frames) { halfPeriod_ = frames; }
  // The reader has taken everything up to `position` and wants to be woken
  // once `frames` more have arrived (0: at half a period only).
  void Want(uint64_t position, uint64_t frames);
  // The stream has delivered up to `position`: true when the reader is to be woken.
  bool Arrive(uint64_t position);

 private:
  static constexpr uint64_t kNever = UINT64_MAX;

  uint64_t halfPeriod_ = 0;
  // The sound server's thread's own.
  uint64_t signalledAt_ = 0;         // the position at the last wake
  uint64_t signalledWant_ = kNever;  // the last wanted position reached
  std::atomic<uint64_t> wantedAt_{kNever};
};
