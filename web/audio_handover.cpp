/*
 * Passes messages through a ring whose head_ and tail_ counters only grow; the release store in
 * Commit or Pop pairs with the acquire load in Front or Slot, so a slot changes hands complete.
 */
#include "web/audio_handover.h"

#include <sys/eventfd.h>
#include <unistd.h>

AudioHandover::AudioHandover()
    : ring_(new AudioMessage[kCapacity]), wake_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

AudioHandover::~AudioHandover() {
  if (wake_ >= 0) close(wake_);
}

AudioMessage* AudioHandover::Slot() {
  const size_t tail = tail_.load(std::memory_order_relaxed);
  // Tail 300 and head 44 differ by 256, so the ring is full; once head is 45, tail 300 maps to
  // slot 44.
  if (tail - head_.load(std::memory_order_acquire) == kCapacity) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  return &ring_[tail % kCapacity];
}

void AudioHandover::Commit() {
  tail_.store(tail_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

void AudioHandover::Wake() {
  const uint64_t one = 1;
  // Non-blocking; a counter already at its maximum is awake anyway.
  [[maybe_unused]] const ssize_t written = write(wake_, &one, sizeof one);
}

const AudioMessage* AudioHandover::Front() {
  const size_t head = head_.load(std::memory_order_relaxed);
  if (head == tail_.load(std::memory_order_acquire)) return nullptr;
  return &ring_[head % kCapacity];
}

void AudioHandover::Pop() {
  head_.store(head_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

void AudioHandover::Drain() {
  uint64_t count;
  // Reading an eventfd resets its counter to zero, so several Wakes need one Drain.
  [[maybe_unused]] const ssize_t got = read(wake_, &count, sizeof count);
}
