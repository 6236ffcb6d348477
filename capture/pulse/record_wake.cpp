#include "capture/pulse/record_wake.h"

void RecordWake::Want(uint64_t position, uint64_t frames) {
  wantedAt_.store(frames == 0 ? kNever : position + frames, std::memory_order_relaxed);
  // Either the reader's next look at the stream finds what arrives from now
  // on, or Arrive sees this wish.
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

bool RecordWake::Arrive(uint64_t position) {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  const uint64_t wanted = wantedAt_.load(std::memory_order_relaxed);
  const bool reached = wanted != kNever && position >= wanted;
  const bool wantMet = reached && wanted != signalledWant_;
  if (position - signalledAt_ < halfPeriod_ && !wantMet) return false;
  signalledAt_ = position;
  if (reached) signalledWant_ = wanted;
  return true;
}
