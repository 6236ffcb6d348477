#include "listen/jitter_buffer.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {
using Ms = std::chrono::duration<double, std::milli>;

constexpr int kChannels = 2;
// What is queued while playback waits, at most: a target and the frames of
// one arrival (with concealed packets) fit.
constexpr int kQueueMs = 1000;
// A device whose latency leaves less than kMinQueuedMs of the target, and
// has not come down by kDeviceFallMs within kDeviceWait, raises the target.
// One that is coming down (an idle device playing out what it had ahead) is
// waited for.
constexpr double kMinQueuedMs = 20;
constexpr double kDeviceFallMs = 5;
constexpr auto kDeviceWait = std::chrono::seconds(1);
// Arrivals this far apart or more are bursts of their own; the gap between
// bursts is averaged with this weight for each, and counted up to
// kBurstGapMaxMs.
constexpr double kBurstGapMinMs = 2;
constexpr double kBurstGapWeight = 0.1;
constexpr double kBurstGapMaxMs = 40;
// The latency between two arrivals falls as the sound server plays; its
// mean over that time is averaged over kQuickMs and kSteadyMs.
constexpr double kQuickMs = 100;
constexpr double kSteadyMs = 500;
// Near the target the rate follows the steady latency's error by this much
// per ms: 100 ppm of clock drift (the most real cards show) settles 0.2 ms
// off the target, and an error of a few ms changes the pitch by far less
// than anyone hears (1 ms: 0.05 %, under a cent).
constexpr double kDriftGainPerMs = 5e-4;
// When the quick latency is further off than kCatchUpEnterMs (a burst, or a
// loss), the rate takes the error away in about kCatchUpMs, up to
// kMaxCorrection faster or slower, until it is within kCatchUpLeaveMs again.
constexpr double kCatchUpEnterMs = 10;
constexpr double kCatchUpLeaveMs = 2;
constexpr double kCatchUpMs = 300;
constexpr double kMaxCorrection = 0.15;
// An underrun raises the target by the time no audio came, plus a margin,
// and by kMinRaiseMs at least.
constexpr double kRaiseMarginMs = 2;
constexpr double kMinRaiseMs = 5;
constexpr double kMaxTargetMs = 500;
// After kSteady without an underrun, the target comes down by kLowerStepMs
// every kLowerEvery while the stream's buffer kept that much and a margin.
constexpr auto kSteady = std::chrono::seconds(10);
constexpr auto kLowerEvery = std::chrono::seconds(2);
constexpr double kLowerStepMs = 1;
constexpr double kHeadroomMarginMs = 2;

constexpr double kNever = std::numeric_limits<double>::infinity();

double Smooth(double average, double value, double elapsedMs, double overMs) {
  return average + (1 - std::exp(-elapsedMs / overMs)) * (value - average);
}
}  // namespace

JitterBuffer::JitterBuffer(int rate, double targetMs)
    : rate_(rate),
      floorMs_(targetMs),
      targetMs_(targetMs),
      playbackRate_(static_cast<uint32_t>(rate)),
      headroomMs_(kNever) {
  queued_.reserve(static_cast<size_t>(kChannels) * rate * kQueueMs / 1000);
}

std::span<const int16_t> JitterBuffer::Push(std::span<const int16_t> samples, Output output,
                                            Clock::time_point now) {
  queued_.erase(queued_.begin(), queued_.begin() + static_cast<ptrdiff_t>(handedOver_));
  handedOver_ = 0;
  MeasureBursts(now);
  if (!playing_) return Queue(samples, output, now);
  const double afterMs = output.latencyMs + SamplesMs(samples.size());
  Measure(output.latencyMs, afterMs, now);
  SteerRate();
  LowerTargetWhenSteady(output.latencyMs - output.deviceMs, now);
  return samples;
}

// Keeps the newest audio, as much as the target holds behind the device's
// latency (none of it has been heard: playback starts, or starts again after
// an underrun), and hands it over once that much is queued. A
// device whose latency stays too long for the target raises the target.
std::span<const int16_t> JitterBuffer::Queue(std::span<const int16_t> samples, Output output,
                                             Clock::time_point now) {
  if (raisePending_) RaiseTarget(now);
  WaitForTheDevice(output.deviceMs, now);
  // Handed over at an arrival, the latency is at its highest: on average it
  // is half a burst gap lower.
  const double roomMs = std::max(0.0, targetMs_ - output.deviceMs + burstGapMs_ / 2);
  const auto room = static_cast<size_t>(roomMs * rate_ / 1000) * kChannels;
  queued_.insert(queued_.end(), samples.begin(), samples.end());
  if (queued_.size() > room) {
    queued_.erase(queued_.begin(), queued_.end() - static_cast<ptrdiff_t>(room));
  }
  if (room == 0 || queued_.size() < room) return {};
  StartPlaying(output.deviceMs + SamplesMs(queued_.size()) - burstGapMs_ / 2, now);
  handedOver_ = queued_.size();
  return queued_;
}

void JitterBuffer::StartPlaying(double latencyMs, Clock::time_point now) {
  playing_ = true;
  slowDeviceSince_.reset();
  lastArrival_ = now;
  afterMs_ = quickMs_ = steadyMs_ = latencyMs;
  steadySince_ = lastLowerCheck_ = now;
  headroomMs_ = kNever;
}

void JitterBuffer::WaitForTheDevice(double deviceMs, Clock::time_point now) {
  if (deviceMs + kMinQueuedMs <= targetMs_) {
    slowDeviceSince_.reset();
  } else if (!slowDeviceSince_ || deviceMs < slowDeviceMs_ - kDeviceFallMs) {
    slowDeviceSince_ = now;
    slowDeviceMs_ = deviceMs;
  } else if (now - *slowDeviceSince_ >= kDeviceWait) {
    targetMs_ = std::min(kMaxTargetMs, deviceMs + kMinQueuedMs);
  }
}

void JitterBuffer::Underrun(Clock::time_point now) {
  if (!playing_) return;
  ++underruns_;
  playing_ = false;
  raisePending_ = true;
  underrunAt_ = now;
  catchingUp_ = false;
  playbackRate_ = static_cast<uint32_t>(rate_);
}

void JitterBuffer::RaiseTarget(Clock::time_point now) {
  raisePending_ = false;
  const double missingMs = Ms(now - underrunAt_).count();
  targetMs_ = std::min(kMaxTargetMs, targetMs_ + std::max(kMinRaiseMs, missingMs + kRaiseMarginMs));
}

void JitterBuffer::MeasureBursts(Clock::time_point now) {
  if (lastPush_) {
    const double gapMs = Ms(now - *lastPush_).count();
    if (gapMs >= kBurstGapMinMs) {
      const double weight = burstGapMs_ > 0 ? kBurstGapWeight : 1;
      burstGapMs_ += weight * (std::min(gapMs, kBurstGapMaxMs) - burstGapMs_);
    }
  }
  lastPush_ = now;
}

// Since the last arrival the latency fell from afterMs_ to beforeMs; then
// the new audio raised it to afterMs.
void JitterBuffer::Measure(double beforeMs, double afterMs, Clock::time_point now) {
  const double elapsedMs = Ms(now - lastArrival_).count();
  const double meanMs = (afterMs_ + beforeMs) / 2;
  quickMs_ = Smooth(quickMs_, meanMs, elapsedMs, kQuickMs);
  steadyMs_ = Smooth(steadyMs_, meanMs, elapsedMs, kSteadyMs);
  lastArrival_ = now;
  afterMs_ = afterMs;
}

void JitterBuffer::SteerRate() {
  const double quickErrorMs = quickMs_ - targetMs_;
  if (std::abs(quickErrorMs) > kCatchUpEnterMs) {
    catchingUp_ = true;
  } else if (catchingUp_ && std::abs(quickErrorMs) < kCatchUpLeaveMs) {
    // The steady average still remembers what was caught up.
    catchingUp_ = false;
    steadyMs_ = quickMs_;
  }
  const double correction = std::clamp(
      catchingUp_ ? quickErrorMs / kCatchUpMs : (steadyMs_ - targetMs_) * kDriftGainPerMs,
      -kMaxCorrection, kMaxCorrection);
  playbackRate_ = static_cast<uint32_t>(std::lround(rate_ * (1 + correction)));
}

void JitterBuffer::LowerTargetWhenSteady(double headroomMs, Clock::time_point now) {
  headroomMs_ = std::min(headroomMs_, headroomMs);
  if (now - lastLowerCheck_ < kLowerEvery) return;
  if (now - steadySince_ >= kSteady && headroomMs_ >= kLowerStepMs + kHeadroomMarginMs) {
    targetMs_ = std::max(floorMs_, targetMs_ - kLowerStepMs);
  }
  lastLowerCheck_ = now;
  headroomMs_ = kNever;
}
