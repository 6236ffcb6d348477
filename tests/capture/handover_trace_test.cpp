// The hand-over trace the latency benchmarks read: run with
// ECHOPLUME_HANDOVER_TRACE set (tests/capture/CMakeLists.txt).
#include "capture/handover_trace.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {
using handover_trace::Stage;

// Past a full ring, the file holds the newest events, oldest first, in time
// order, with the names bench/handover_stages.py reads.
TEST(HandoverTraceTest, WritesTheNewestEventsInOrder) {
  ASSERT_TRUE(handover_trace::enabled);
  constexpr uint64_t kOverflow = 5;
  const Stage stages[] = {Stage::kArrived, Stage::kSignalled, Stage::kWoke, Stage::kBufferFull,
                          Stage::kSent};
  const char* names[] = {"arrived", "signalled", "woke", "full", "sent"};
  for (uint64_t i = 0; i < handover_trace::kEvents + kOverflow; ++i) {
    handover_trace::Note(stages[i % 5], i);
  }
  handover_trace::WriteOut();

  std::ifstream file(getenv("ECHOPLUME_HANDOVER_TRACE"));
  uint64_t lines = 0;
  unsigned long long ns = 0, lastNs = 0, value = 0;
  std::string stage;
  while (file >> ns >> stage >> value) {
    const uint64_t expected = kOverflow + lines;
    ASSERT_EQ(value, expected);
    ASSERT_EQ(stage, names[expected % 5]);
    ASSERT_GE(ns, lastNs);
    lastNs = ns;
    ++lines;
  }
  EXPECT_EQ(lines, handover_trace::kEvents);
}
}  // namespace
