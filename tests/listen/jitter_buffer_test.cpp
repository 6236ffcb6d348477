// The jitter buffer between a simulated server and a simulated sound server
// on one fake clock: the server sends 16 ms bursts, a little late by a
// random jitter, on a clock of its own; the sound server queues what the
// jitter buffer hands over and its device takes 2.5 ms at a time at the
// playback rate the buffer asks for, stopping when the queue runs dry until
// audio comes again. Every frame carries its number, so a dropped or
// repeated frame shows.
#include "listen/jitter_buffer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <deque>
#include <functional>
#include <random>
#include <vector>

namespace {

using Clock = JitterBuffer::Clock;
using Seconds = std::chrono::duration<double>;

constexpr int kRate = 48000;
constexpr double kTargetMs = 30;
constexpr double kBurstSeconds = 0.016;
constexpr int kBurstFrames = 768;
constexpr double kMaxJitterSeconds = 0.003;
constexpr double kBlockSeconds = 0.0025;  // what the device takes at a time

// The sound server's device: its latency, and how long it still plays out
// what it had before the stream came (an idle device running a long latency).
struct Device {
  double latencyMs = 2.5;
  double leadSeconds = 0;
};

class Playback {
 public:
  // `senderSpeed`: the server's clock against the device's.
  explicit Playback(double senderSpeed, Device device = {})
      : senderSpeed_(senderSpeed), device_(device) {}

  // Runs the simulation until `until` (since its start), calling `check`
  // after every device block.
  void RunUntil(double until, const std::function<void()>& check = {}) {
    for (;;) {
      const double arrival = std::max(nextArrival_, stalledUntil_);
      if (std::min(arrival, nextBlock_) >= until) return;
      if (arrival <= nextBlock_) {
        Arrive(arrival);
      } else {
        Play();
        if (check) check();
      }
    }
  }
  // Nothing arrives for `seconds` from now; then what was held back comes at once.
  void Stall(double seconds) { stalledUntil_ = now_ + seconds; }
  // `frames` more than the server's pace arrive now.
  void Burst(int frames) { Send(frames, now_); }

  const JitterBuffer& buffer() const { return buffer_; }
  uint64_t discontinuities() const { return discontinuities_; }

 private:
  static Clock::time_point At(double seconds) {
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(Seconds(seconds)));
  }

  void Send(int frames, double at) {
    samples_.resize(2 * static_cast<size_t>(frames));
    for (int i = 0; i < frames; ++i) {
      samples_[2 * i] = samples_[2 * i + 1] = static_cast<int16_t>(sent_++);
    }
    const double queuedMs = 1000.0 * static_cast<double>(queue_.size()) / kRate;
    const double deviceMs = std::max(device_.latencyMs, 1000 * (device_.leadSeconds - at));
    const auto handed = buffer_.Push(samples_, {queuedMs + deviceMs, deviceMs}, At(at));
    for (size_t i = 0; i + 1 < handed.size(); i += 2) {
      if (handed[i] != handed[i + 1]) ++discontinuities_;
      queue_.push_back(handed[i]);
    }
  }

  void Arrive(double at) {
    now_ = at;
    Send(kBurstFrames, at);
    ++bursts_;
    std::uniform_real_distribution<double> jitter(0, kMaxJitterSeconds);
    nextArrival_ = bursts_ * kBurstSeconds / senderSpeed_ + jitter(random_);
  }

  void Play() {
    now_ = nextBlock_;
    nextBlock_ += kBlockSeconds;
    if (queue_.empty() || now_ < device_.leadSeconds) return;
    owed_ += kBlockSeconds * buffer_.PlaybackRate();
    const auto frames = static_cast<size_t>(owed_);
    owed_ -= static_cast<double>(frames);
    for (size_t i = 0; i < frames && !queue_.empty(); ++i) {
      // Playback may start, and start again after an underrun, with any
      // later frame: what was queued before it had not been heard.
      if (queue_.front() != expected_ && !restart_) ++discontinuities_;
      restart_ = false;
      expected_ = static_cast<int16_t>(queue_.front() + 1);
      queue_.pop_front();
    }
    if (queue_.empty()) {
      buffer_.Underrun(At(now_));
      owed_ = 0;
      restart_ = true;
    }
  }

  const double senderSpeed_;
  const Device device_;
  JitterBuffer buffer_{kRate, kTargetMs};
  std::minstd_rand random_{17};
  double now_ = 0;
  double nextArrival_ = 0;
  double nextBlock_ = 0;
  double stalledUntil_ = 0;
  int64_t bursts_ = 0;
  double owed_ = 0;  // frames the device is due, fractions included
  uint16_t sent_ = 0;
  int16_t expected_ = 0;
  bool restart_ = true;
  uint64_t discontinuities_ = 0;
  std::vector<int16_t> samples_;
  std::deque<int16_t> queue_;  // the sound server's, one sample a frame
};

// The latency stays within `tolerance` of the target from `from` to `until`.
void ExpectHeld(Playback& playback, double from, double until, double toleranceMs) {
  playback.RunUntil(from);
  double worst = 0;
  playback.RunUntil(until, [&] {
    worst = std::max(worst, std::abs(playback.buffer().LatencyMs() - playback.buffer().TargetMs()));
  });
  EXPECT_LE(worst, toleranceMs);
}

TEST(JitterBuffer, HoldsTheTargetForAnHourOfClockDrift) {
  for (const double speed : {1.0001, 0.9999}) {
    SCOPED_TRACE(speed);
    Playback playback(speed);
    ExpectHeld(playback, 20, 3000, 5);
    // On average the rate follows the drift: 100 ppm is 4.8 Hz.
    double rates = 0;
    int pulls = 0;
    playback.RunUntil(3600, [&] {
      rates += playback.buffer().PlaybackRate();
      ++pulls;
    });
    EXPECT_NEAR(rates / pulls, kRate * speed, 0.5);
    EXPECT_EQ(playback.buffer().underruns(), 0u);
    EXPECT_EQ(playback.buffer().TargetMs(), kTargetMs);
    EXPECT_EQ(playback.discontinuities(), 0u);
  }
}

TEST(JitterBuffer, PlaysABurstAwayWithinTwoSecondsWithoutDroppingAFrame) {
  Playback playback(1);
  playback.RunUntil(10);
  playback.Burst(kRate / 5);
  playback.RunUntil(10.1);
  EXPECT_GT(playback.buffer().PlaybackRate(), kRate * 1.1);
  ExpectHeld(playback, 12, 30, 5);
  EXPECT_EQ(playback.buffer().underruns(), 0u);
  EXPECT_EQ(playback.discontinuities(), 0u);
}

TEST(JitterBuffer, AGapIsOneUnderrunThatRaisesTheTargetUntilArrivalsAreSteady) {
  Playback playback(1);
  playback.RunUntil(10);
  playback.Stall(0.050);
  playback.RunUntil(11);
  EXPECT_EQ(playback.buffer().underruns(), 1u);
  const double raised = playback.buffer().TargetMs();
  EXPECT_GE(raised, kTargetMs + 20);
  EXPECT_EQ(playback.discontinuities(), 0u);
  ExpectHeld(playback, 13, 15, 5);

  // Steady arrivals: the target comes down, slowly, to where it started.
  playback.RunUntil(40);
  EXPECT_LT(playback.buffer().TargetMs(), raised);
  EXPECT_GT(playback.buffer().TargetMs(), kTargetMs);
  playback.RunUntil(300);
  EXPECT_EQ(playback.buffer().TargetMs(), kTargetMs);
  ExpectHeld(playback, 300, 320, 5);
  EXPECT_EQ(playback.buffer().underruns(), 1u);
  EXPECT_EQ(playback.discontinuities(), 0u);
}

struct DeviceCase {
  const char* name;
  Device device;
  double targetMs;
  double playingBy;  // seconds
};

void PrintTo(const DeviceCase& c, std::ostream* out) {
  *out << c.name;
}

class StartBehind : public ::testing::TestWithParam<DeviceCase> {};

// Playback starts at the target, not with what piled up while the device
// was busy; a device slower than the target raises the target.
TEST_P(StartBehind, ADeviceItPlaysAtTheTarget) {
  const DeviceCase& c = GetParam();
  Playback playback(1, c.device);
  playback.RunUntil(c.playingBy);
  EXPECT_TRUE(playback.buffer().playing());
  double furthest = 0;  // from the stream's rate
  double worst = 0;     // from the target
  playback.RunUntil(12, [&] {
    const JitterBuffer& buffer = playback.buffer();
    furthest = std::max(furthest, std::abs(buffer.PlaybackRate() / double{kRate} - 1));
    worst = std::max(worst, std::abs(buffer.LatencyMs() - buffer.TargetMs()));
  });
  EXPECT_LT(furthest, 0.01);  // nothing piled up to be played away
  EXPECT_LE(worst, 5);
  EXPECT_NEAR(playback.buffer().TargetMs(), c.targetMs, 1);  // coming down, slowly, from 10 s on
  EXPECT_EQ(playback.buffer().underruns(), 0u);
  EXPECT_EQ(playback.discontinuities(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Devices, StartBehind,
                         ::testing::Values(DeviceCase{"Quick", {2.5, 0}, kTargetMs, 0.1},
                                           DeviceCase{
                                               "IdleWithALongLead", {2.5, 1.5}, kTargetMs, 1.6},
                                           DeviceCase{"SlowerThanTheTarget", {60, 0}, 80, 1.1}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
