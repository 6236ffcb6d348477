// What a record stream hands over while it settles, held against the clock.
//
// A capture endpoint delivers from its start, in real time. A new (or
// resumed) monitor stream of a PulseAudio sink gets its first data only at
// the sink's next block, up to the sink's latency after it started (two
// seconds for a null sink nobody else asks a latency of), and a stream may get
// what the server held back for it all at once. So from each start on:
//   - while nothing has arrived, the silence for the time without data is
//     due, at the stream's rate, a period behind the clock as a stream's
//     fragments are, for at most kMaxBridge;
//   - what arrives ahead of the clock by more than a period (by anything,
//     for the first data after silence) is what the server held back: the
//     oldest of it goes, so the audio handed over is as recent as the
//     stream's own period allows and keeps to the clock.
// A second after the first data the stream has settled, and everything
// passes: the clock does not follow the device's, so it must not judge for
// long.
#pragma once

#include <cstdint>

class RecordPacer {
 public:
  // Microseconds on a monotonic clock.
  using Usec = int64_t;
  static constexpr Usec kMaxBridge = 3000000;
  static constexpr Usec kSettleTime = 1000000;

  // Starts settling at `now`. rate: frames a second; period: the stream's
  // fragment, in frames, which is also what may arrive ahead of the clock.
  void Begin(Usec now, uint32_t rate, uint64_t period);
  // Ends settling (a stopped stream).
  void End() { settling_ = false; }

  // Frames of silence due at `now` (0 once data has arrived).
  uint64_t SilenceDue(Usec now);
  // True while silence may still come due.
  bool Bridging(Usec now) const;
  // `frames` arrived at `now`: how many of the oldest to drop.
  uint64_t Arrive(uint64_t frames, Usec now);

 private:
  uint64_t ClockFrames(Usec now) const;

  bool settling_ = false;
  bool dataSeen_ = false;
  Usec start_ = 0;
  Usec firstData_ = 0;
  uint32_t rate_ = 0;
  uint64_t period_ = 0;
  uint64_t handed_ = 0;  // frames since start_: silence and data kept
};
