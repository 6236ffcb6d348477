// Clicks for the latency benchmarks: a player that puts clicks, kIntervalMs
// plus up to kJitterMs apart, into a sink (float32 stereo), and record
// streams ("taps") on sources that note when each click's onset reaches
// them, in CLOCK_MONOTONIC ms as each fragment is handed over. All on one
// threaded main loop.
#pragma once

#include <pulse/pulseaudio.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

inline constexpr int kIntervalMs = 300;
// Random (seeded) extra spacing, longer than a sink block and a packet: a
// fixed spacing would put every click at the same place in the blocks (300 ms
// is 30 packets at 48000 Hz) and measure one case over and over.
inline constexpr int kJitterMs = 20;
inline constexpr double kClickSpacingMs = kIntervalMs + kJitterMs / 2.0;

class OnsetDetector {
 public:
  explicit OnsetDetector(double rate);
  // Feeds one frame's loudest magnitude, as a fraction of full scale; true at an onset.
  bool Feed(float magnitude);

 private:
  int quietNeeded_;
  int quiet_ = 0;
};

class ClickRig {
 public:
  ClickRig(double rate, int clicks) : rate_(rate), clicksLeft_(clicks) {}
  ~ClickRig();
  ClickRig(const ClickRig&) = delete;
  ClickRig& operator=(const ClickRig&) = delete;

  // Plays into `sink` (asking for kPlaybackMs, no latency adjustment, so the
  // sink's block size is left to the record streams) and records each of
  // `sources` in fragments of `tapMs`.
  bool Open(const char* sink, const std::vector<std::string>& sources, uint32_t tapMs);
  bool TapsRunning() const;
  void Arm() { armed_.store(true); }
  bool Done() const { return clicksLeft_.load() == 0 && !clicking_.load(); }
  std::vector<double> Onsets(size_t tap) const;
  // Each fragment a tap hands over, as (time, frames), from when this is
  // called on (for benchmarks that study the sound server's blocks).
  void KeepDeliveries() { keepDeliveries_.store(true); }
  std::vector<std::pair<double, uint64_t>> Deliveries(size_t tap) const;

 private:
  struct Tap {
    explicit Tap(double rate) : detector(rate) {}
    ClickRig* rig = nullptr;
    pa_stream* stream = nullptr;
    OnsetDetector detector;  // on the loop thread
    std::atomic<uint64_t> frames{0};
    std::vector<double> onsets;                           // under the rig's mutex
    std::vector<std::pair<double, uint64_t>> deliveries;  // likewise
  };

  static void OnWrite(pa_stream* stream, size_t bytes, void* self);
  static void OnRead(pa_stream* stream, size_t bytes, void* tap);
  static void OnStreamState(pa_stream* stream, void* loop);
  static void OnContextState(pa_context* context, void* loop);
  bool AwaitReady(pa_stream* stream);
  float NextSample();

  double rate_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* player_ = nullptr;
  std::vector<std::unique_ptr<Tap>> taps_;

  // Player state, on the loop thread.
  std::atomic<bool> armed_{false};
  std::atomic<int> clicksLeft_;
  std::atomic<bool> clicking_{false};
  int64_t toNextClick_ = 0;
  std::minstd_rand random_;
  int64_t clickFrame_ = 0;
  std::vector<float> samples_;

  mutable std::mutex mutex_;
  std::atomic<bool> keepDeliveries_{false};
};

struct LatencySummary {
  size_t matched = 0;
  std::vector<double> sorted;  // ms
  double Percentile(double p) const;
};

// Each reference onset against the first onset near it in `later`; only
// reference onsets at `from` or after count.
LatencySummary MatchOnsets(const std::vector<double>& reference, const std::vector<double>& later,
                           double from = 0);

// "matched=M/N p50=... p90=... p99=... max=... min=... mean=...", N being the
// reference onsets from `from` on.
std::string SummaryFields(const LatencySummary& summary, const std::vector<double>& reference,
                          double from = 0);

// "RESULT window=all FIELDS" for the clicks played from `armed` to `end`,
// and for a run longer than a minute "RESULT window=last60 FIELDS" for those
// of its last minute.
void PrintLatencyResults(const std::vector<double>& reference, const std::vector<double>& later,
                         double armed, double end);
