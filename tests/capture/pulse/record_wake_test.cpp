#include "capture/pulse/record_wake.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct WakeCase {
  const char* name;
  uint64_t halfPeriod;
  uint64_t block;          // frames a delivery
  uint64_t wantFrames;     // asked for by the reader after each wake (0: none)
  std::vector<int> wakes;  // the deliveries (from 1) that wake the reader
};

// The reader takes everything at each wake and asks again from there.
TEST(RecordWakeTest, WakesAtHalfAPeriodOrOnceTheWantedFramesHaveArrived) {
  const WakeCase cases[] = {
      // Blocks of half a period or more: every delivery wakes.
      {"long blocks", 190, 378, 0, {1, 2, 3, 4, 5, 6}},
      // 2 ms blocks against an 8 ms period: every third without a wish...
      {"short blocks", 190, 87, 0, {3, 6}},
      // ...and the first that completes what the reader waits for with one.
      {"short blocks, a buffer wanted", 190, 87, 100, {2, 4, 6}},
      {"a wish beyond half a period", 190, 87, 300, {3, 6}},
  };
  for (const WakeCase& c : cases) {
    SCOPED_TRACE(c.name);
    RecordWake wake;
    wake.SetHalfPeriod(c.halfPeriod);
    wake.Want(0, c.wantFrames);
    std::vector<int> woken;
    for (int delivery = 1; delivery <= 6; ++delivery) {
      const uint64_t position = delivery * c.block;
      if (!wake.Arrive(position)) continue;
      woken.push_back(delivery);
      wake.Want(position, c.wantFrames);
    }
    EXPECT_EQ(woken, c.wakes);
  }
}

// A wish met once wakes once: later deliveries before the reader asks again
// wait for half a period.
TEST(RecordWakeTest, AWishMetWakesOnce) {
  RecordWake wake;
  wake.SetHalfPeriod(190);
  wake.Want(0, 50);
  EXPECT_TRUE(wake.Arrive(60));
  EXPECT_FALSE(wake.Arrive(120));
  EXPECT_TRUE(wake.Arrive(250));
}

}  // namespace
