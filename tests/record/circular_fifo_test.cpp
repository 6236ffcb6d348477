/*
 * Checks a fixed-size ring first on one thread, for its exact capacity and its refusals when full
 * and empty, and then between two threads, for loss, repetition and order.
 */
#include "record/circular_fifo.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "record/record_thread.h"

namespace {

TEST(CircularFifo, HoldsFiveThousandEntriesAndRefusesTheNextUnchanged) {
  auto fifo = std::make_unique<CircularFifo<FifoEntry, kRecordFifoEntries>>();
  // `length` serves as a serial number, so the drain below can check order and that the refused -1
  // replaced nothing.
  for (int32_t i = 0; i < 5000; ++i) ASSERT_TRUE(fifo->Enqueue({nullptr, i})) << i;
  EXPECT_FALSE(fifo->Enqueue({nullptr, -1}));
  for (int32_t i = 0; i < 5000; ++i) {
    FifoEntry entry;
    ASSERT_TRUE(fifo->Dequeue(&entry));
    ASSERT_EQ(entry.length, i);
  }
  EXPECT_TRUE(fifo->IsEmpty());
  FifoEntry entry;
  EXPECT_FALSE(fifo->Dequeue(&entry));
}

// One producer, one consumer, many wraps of the ring: every entry arrives once, in order.
TEST(CircularFifo, CarriesEveryEntryInOrderBetweenTwoThreads) {
  constexpr int32_t kEntries = 1'000'000;
  auto fifo = std::make_unique<CircularFifo<int32_t, 7>>();
  std::thread producer([&] {
    for (int32_t i = 0; i < kEntries;) {
      // `i` moves on only after a successful Enqueue, so a value refused by the full ring is
      // offered again.
      if (fifo->Enqueue(i)) ++i;
    }
  });
  int32_t expected = 0;
  while (expected < kEntries) {
    int32_t value;
    if (!fifo->Dequeue(&value)) continue;
    if (value != expected) break;
    ++expected;
  }
  producer.join();
  EXPECT_EQ(expected, kEntries);
}

}  // namespace
