// Holds playback at a target latency. Packets arrive in bursts, late or
// early by the network's jitter, on the server's capture clock; the sound
// server plays at its own card's pace. Audio goes to the sound server as it
// arrives, so the sound server's buffer is the jitter buffer; this class
// decides when playback starts and how fast it runs. It measures the
// latency (what the sound server holds, its device included) at each
// arrival and asks for a playback rate a little above or below the
// stream's: a drift of the two clocks is followed at inaudible rate changes,
// and a burst that piles audio above the target is played faster until it
// is gone. At the start, and after the sound server ran out of audio (an
// underrun), it keeps the newest audio that fits the target behind the
// device's latency until that much is queued, and then hands it over at
// once; an underrun raises the target by the time the audio was missing,
// and after a while of steady arrivals with room to spare the target comes
// down again, step by step, to the one it was given.
//
// Not thread-safe: the caller serialises the calls. Times come from the
// caller, so tests can run it on a clock of their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

class JitterBuffer {
 public:
  using Clock = std::chrono::steady_clock;

  // What the sound server holds as audio arrives: the latency of a frame
  // written now, ms, and the part of it that is the device's (the rest is
  // the stream's buffer, the part that runs dry in an underrun).
  struct Output {
    double latencyMs;
    double deviceMs;
  };

  // `rate`: the stream's frames per second; `targetMs`: the latency aimed at
  // first, and the lowest the target returns to after a raise.
  JitterBuffer(int rate, double targetMs);

  // Takes interleaved stereo frames that arrived at `now`, with the sound
  // server holding `output`. Returns what to hand to the sound server now:
  // the frames themselves while playing; nothing while the target is being
  // queued, and then everything queued at once. Valid until the next call.
  std::span<const int16_t> Push(std::span<const int16_t> samples, Output output,
                                Clock::time_point now);
  // The sound server ran out of audio at `now`.
  void Underrun(Clock::time_point now);

  int rate() const { return rate_; }
  bool playing() const { return playing_; }
  // The playback rate to ask the sound server for, Hz.
  uint32_t PlaybackRate() const { return playbackRate_; }
  // The latency, averaged over about a second, ms; 0 while nothing plays.
  double LatencyMs() const { return playing_ ? steadyMs_ : 0; }
  double TargetMs() const { return targetMs_; }
  uint64_t underruns() const { return underruns_; }

 private:
  // The duration of interleaved stereo samples, ms.
  double SamplesMs(size_t samples) const { return 500.0 * static_cast<double>(samples) / rate_; }
  std::span<const int16_t> Queue(std::span<const int16_t> samples, Output output,
                                 Clock::time_point now);
  // Raises the target for a device whose latency stays too long for it.
  void WaitForTheDevice(double deviceMs, Clock::time_point now);
  void StartPlaying(double latencyMs, Clock::time_point now);
  // Raises the target once audio comes again after an underrun.
  void RaiseTarget(Clock::time_point now);
  void MeasureBursts(Clock::time_point now);
  void Measure(double beforeMs, double afterMs, Clock::time_point now);
  void SteerRate();
  void LowerTargetWhenSteady(double headroomMs, Clock::time_point now);

  const int rate_;
  const double floorMs_;
  double targetMs_;
  std::vector<int16_t> queued_;  // while not playing
  size_t handedOver_ = 0;        // samples of queued_ returned by the last Push

  bool playing_ = false;
  uint64_t underruns_ = 0;
  bool raisePending_ = false;
  Clock::time_point underrunAt_;
  // Since when, and at what latency, the device leaves too little of the target.
  std::optional<Clock::time_point> slowDeviceSince_;
  double slowDeviceMs_ = 0;
  std::optional<Clock::time_point> lastPush_;
  double burstGapMs_ = 0;  // between arrivals, on average
  // The latency after the last arrival, and the averages over about 0.1 s
  // (to catch bursts) and a second (to follow drift).
  Clock::time_point lastArrival_;
  double afterMs_ = 0;
  double quickMs_ = 0;
  double steadyMs_ = 0;
  bool catchingUp_ = false;
  uint32_t playbackRate_;
  // The least audio the stream's buffer held since the last check, ms.
  double headroomMs_;
  Clock::time_point steadySince_;
  Clock::time_point lastLowerCheck_;
};
