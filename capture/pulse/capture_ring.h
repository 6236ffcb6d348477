// A single-producer, single-consumer ring of captured packets over storage
// allocated once. The producer (a record stream's read callback on the pulse
// main loop thread) copies packets in; the consumer (the capture thread) reads
// them in place and releases them in order, without locks or allocations.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

class CaptureRing {
 public:
  struct Packet {
    uint8_t* data;  // frames x frame size bytes, valid until Pop
    uint32_t frames;
    bool silent;         // a gap in the stream; data holds zeros
    uint64_t position;   // frames the stream delivered before this packet, gaps and drops included
    uint64_t timestamp;  // arrival time, CLOCK_MONOTONIC in 100 ns units
  };

  // Storage for at least `bytes` bytes of whole frames, empty. Not while a
  // producer or consumer runs. False when memory is missing.
  bool Allocate(size_t bytes, uint32_t frameBytes);

  // Producer. Copies `bytes` bytes (rounded down to whole frames) from `data`,
  // or zeros when `data` is null (a gap). A packet that does not fit is dropped
  // whole and false returned; the position still advances past it.
  bool Push(const void* data, size_t bytes, uint64_t timestamp);

  // Producer: the frames pushed so far, dropped ones included.
  uint64_t Position() const { return position_; }

  // Consumer. The oldest packet, or false when none is waiting.
  bool Peek(Packet* packet) const;
  // Frees the packet Peek gave.
  void Pop();

 private:
  // A packet never wraps: one that would is stored as two slots.
  static constexpr size_t kSlots = 256;
  struct Slot {
    size_t offset;
    uint32_t frames;
    bool silent;
    uint64_t position;
    uint64_t timestamp;
  };

  std::unique_ptr<uint8_t[]> storage_;
  size_t capacity_ = 0;  // bytes, a multiple of frameBytes_
  uint32_t frameBytes_ = 0;
  std::array<Slot, kSlots> slots_{};

  // Producer only.
  uint64_t bytesWritten_ = 0;
  uint64_t position_ = 0;
  // Published by the producer.
  std::atomic<uint64_t> slotsWritten_{0};
  // Published by the consumer.
  std::atomic<uint64_t> slotsRead_{0};
  std::atomic<uint64_t> bytesRead_{0};
};
