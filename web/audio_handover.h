// The capture thread's handover to the web thread: a bounded single-producer
// single-consumer queue of ready WebSocket messages (stream header and
// payload, as the ENet clients get them), and an eventfd that wakes the web
// thread. Pushing neither blocks nor allocates: when the web thread lags so
// far that the queue is full, the message is dropped and counted.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "stream/protocol.h"

// Left uninitialised: the queue's pages are touched only once audio flows.
struct AudioMessage {
  uint32_t rateCode;  // whose listeners it is for
  uint32_t frames;    // stereo frames it carries
  bool is48kHz;
  uint32_t size;  // bytes used of `bytes`
  uint8_t bytes[kCompressedBufferBytes];
};

class AudioHandover {
 public:
  // Messages the queue holds: half a second of audio with every rate code in use.
  static constexpr size_t kCapacity = 256;

  AudioHandover();
  ~AudioHandover();
  AudioHandover(const AudioHandover&) = delete;
  AudioHandover& operator=(const AudioHandover&) = delete;

  // Producer side (the capture thread). Slot() is the next free message, or
  // nullptr when the queue is full (the drop is counted); Commit() publishes it.
  AudioMessage* Slot();
  void Commit();
  // Wakes the consumer once after a buffer's messages.
  void Wake();

  // Consumer side (the web thread). The oldest message, or nullptr; Pop()
  // releases it.
  const AudioMessage* Front();
  void Pop();
  // The descriptor that turns readable after Wake(); Drain() resets it.
  int wakeDescriptor() const { return wake_; }
  void Drain();

  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  std::unique_ptr<AudioMessage[]> ring_;
  alignas(64) std::atomic<size_t> head_{0};  // next to read, written by the consumer
  alignas(64) std::atomic<size_t> tail_{0};  // next to write, written by the producer
  std::atomic<uint64_t> dropped_{0};
  int wake_ = -1;
};
