// A record stream settling against the clock: silence while the sound
// server sends nothing, no backlog, and no judging once the stream runs.
#include "capture/pulse/record_pacer.h"

#include <gtest/gtest.h>

namespace {

constexpr uint32_t kRate = 48000;
constexpr uint64_t kPeriod = 240;  // 5 ms
constexpr RecordPacer::Usec kMs = 1000;

// Frames of `ms` at kRate.
constexpr uint64_t Frames(int64_t ms) {
  return static_cast<uint64_t>(ms) * kRate / 1000;
}

class RecordPacerTest : public ::testing::Test {
 protected:
  void SetUp() override { pacer_.Begin(kStart, kRate, kPeriod); }

  static constexpr RecordPacer::Usec kStart = 1000 * kMs;
  RecordPacer pacer_;
};

TEST_F(RecordPacerTest, SilenceFollowsTheClockAPeriodBehindUntilDataComes) {
  EXPECT_EQ(pacer_.SilenceDue(kStart + 3 * kMs), 0u);
  EXPECT_EQ(pacer_.SilenceDue(kStart + 20 * kMs), Frames(20) - kPeriod);
  EXPECT_EQ(pacer_.SilenceDue(kStart + 20 * kMs), 0u);
  EXPECT_EQ(pacer_.SilenceDue(kStart + 100 * kMs), Frames(80));
  // The first data stands for the time the silence did not cover yet; what
  // it brings beyond the clock is older than the silence and goes.
  EXPECT_EQ(pacer_.Arrive(3 * kPeriod, kStart + 101 * kMs), 3 * kPeriod - kPeriod - Frames(1));
  EXPECT_FALSE(pacer_.Bridging(kStart + 102 * kMs));
  EXPECT_EQ(pacer_.SilenceDue(kStart + 500 * kMs), 0u);
}

TEST_F(RecordPacerTest, SilenceEndsAfterTheLongestBridge) {
  const RecordPacer::Usec end = kStart + RecordPacer::kMaxBridge;
  EXPECT_GT(pacer_.SilenceDue(end - kMs), 0u);
  EXPECT_FALSE(pacer_.Bridging(end));
  EXPECT_EQ(pacer_.SilenceDue(end + 500 * kMs), 0u);
}

// A stream that delivers at once keeps what comes at its rhythm, a period
// ahead of the clock at most; a backlog that follows keeps only its newest part.
TEST_F(RecordPacerTest, BacklogKeepsItsNewestPartAndTheRhythmPasses) {
  EXPECT_EQ(pacer_.Arrive(2 * kPeriod, kStart + 5 * kMs), 0u);
  EXPECT_EQ(pacer_.Arrive(kPeriod, kStart + 10 * kMs), 0u);
  EXPECT_EQ(pacer_.Arrive(Frames(800), kStart + 40 * kMs),
            Frames(800) + 3 * kPeriod - Frames(40) - kPeriod);
  EXPECT_EQ(pacer_.Arrive(kPeriod, kStart + 45 * kMs), 0u);
}

// Past the settling time the device's clock, not ours, paces the stream.
TEST_F(RecordPacerTest, SettledStreamPassesEverything) {
  pacer_.Arrive(kPeriod, kStart + 5 * kMs);
  pacer_.Arrive(kPeriod, kStart + 5 * kMs + RecordPacer::kSettleTime);
  EXPECT_EQ(pacer_.Arrive(Frames(500), kStart + 6 * kMs + RecordPacer::kSettleTime), 0u);
}

TEST_F(RecordPacerTest, EndedSettlingBridgesNothingAndDropsNothing) {
  pacer_.End();
  EXPECT_EQ(pacer_.SilenceDue(kStart + 100 * kMs), 0u);
  EXPECT_EQ(pacer_.Arrive(Frames(800), kStart + 101 * kMs), 0u);
}

}  // namespace
