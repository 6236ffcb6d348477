/*
 * Counts the frames handed over since Begin, silence and kept data alike, and compares them with
 * the clock to decide how much silence to add or how much arriving data to drop.
 */
#include "capture/pulse/record_pacer.h"

#include <algorithm>

void RecordPacer::Begin(Usec now, uint32_t rate, uint64_t period) {
  settling_ = true;
  dataSeen_ = false;
  start_ = now;
  rate_ = rate;
  period_ = period;
  handed_ = 0;
}

uint64_t RecordPacer::ClockFrames(Usec now) const {
  const Usec elapsed = std::max<Usec>(now - start_, 0);
  return static_cast<uint64_t>(elapsed) * rate_ / 1000000;
}

bool RecordPacer::Bridging(Usec now) const {
  return settling_ && !dataSeen_ && now - start_ < kMaxBridge;
}

uint64_t RecordPacer::SilenceDue(Usec now) {
  if (!Bridging(now)) return 0;
  const uint64_t clock = ClockFrames(now);
  if (clock <= handed_ + period_) return 0;
  const uint64_t due = clock - period_ - handed_;
  handed_ += due;
  return due;
}

uint64_t RecordPacer::Arrive(uint64_t frames, Usec now) {
  if (!settling_) return 0;
  // Silence already stands for the time up to now: the first data may not
  // run ahead of the clock at all.
  const bool bridged = !dataSeen_ && handed_ > 0;
  if (!dataSeen_) {
    dataSeen_ = true;
    firstData_ = now;
  }
  const uint64_t allowed = ClockFrames(now) + (bridged ? 0 : period_);
  // Example at 48000 frames a second, 40000 microseconds after the start: the clock stands at
  // 1920. With 1440 frames of silence handed over, a first arrival of 1200 loses 720 and keeps
  // 480.
  const uint64_t excess =
      std::min(frames, handed_ + frames > allowed ? handed_ + frames - allowed : 0);
  handed_ += frames - excess;
  if (now - firstData_ >= kSettleTime) settling_ = false;
  return excess;
}
