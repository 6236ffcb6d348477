// A lock-free ring buffer for exactly one producer thread and one consumer
// thread. It holds at most Capacity entries in Capacity + 1 slots: one slot
// always stays free, so that full and empty differ.
#pragma once

#include <atomic>
#include <cstdint>

template <typename Element, uint32_t Capacity>
class CircularFifo {
 public:
  virtual ~CircularFifo() = default;

  static constexpr uint32_t NextIndex(uint32_t index) { return (index + 1) % (Capacity + 1); }

  // Producer side. False, with nothing changed, when the buffer is full.
  bool Enqueue(const Element& entry) {
    const uint32_t write = writeIndex.load(std::memory_order_relaxed);
    const uint32_t next = NextIndex(write);
    if (next == readIndex.load(std::memory_order_acquire)) return false;
    entries_[write] = entry;
    writeIndex.store(next, std::memory_order_release);
    return true;
  }

  // Consumer side. False when the buffer is empty.
  bool Dequeue(Element* entry) {
    const uint32_t read = readIndex.load(std::memory_order_relaxed);
    if (read == writeIndex.load(std::memory_order_acquire)) return false;
    *entry = entries_[read];
    readIndex.store(NextIndex(read), std::memory_order_release);
    return true;
  }

  bool IsEmpty() const {
    return readIndex.load(std::memory_order_acquire) == writeIndex.load(std::memory_order_acquire);
  }

 private:
  std::atomic<uint32_t> writeIndex{0};  // written by the producer only
  Element entries_[Capacity + 1] = {};
  std::atomic<uint32_t> readIndex{0};  // written by the consumer only
};
