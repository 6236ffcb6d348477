#include "bench/click_rig.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>

#include "bench/stream_clients.h"

namespace {
constexpr int kClickMs = 5;
constexpr double kClickHz = 1000;
constexpr float kClickAmplitude = 0.9f;
// An onset: a sample at least this loud (of full scale) after kQuietMs of
// samples below it.
constexpr float kThreshold = 0.3f;
constexpr int kQuietMs = 50;
constexpr uint32_t kPlaybackMs = 100;
constexpr uint32_t kUnset = static_cast<uint32_t>(-1);
// A later onset belongs to the reference onset before it when it comes at
// most this much later (or kEarlyMs earlier: the two are independent wakes).
constexpr double kMatchMs = kIntervalMs / 2.0;
constexpr double kEarlyMs = 2;
constexpr double kWindowMs = 60000;
}  // namespace

OnsetDetector::OnsetDetector(double rate)
    : quietNeeded_(static_cast<int>(rate * kQuietMs / 1000)) {}

bool OnsetDetector::Feed(float magnitude) {
  if (magnitude < kThreshold) {
    ++quiet_;
    return false;
  }
  const bool onset = quiet_ >= quietNeeded_;
  quiet_ = 0;
  return onset;
}

ClickRig::~ClickRig() {
  if (!loop_) return;
  pa_threaded_mainloop_stop(loop_);
  for (const auto& tap : taps_) {
    if (tap->stream) {
      pa_stream_disconnect(tap->stream);
      pa_stream_unref(tap->stream);
    }
  }
  if (player_) {
    pa_stream_disconnect(player_);
    pa_stream_unref(player_);
  }
  if (context_) {
    pa_context_disconnect(context_);
    pa_context_unref(context_);
  }
  pa_threaded_mainloop_free(loop_);
}

void ClickRig::OnContextState(pa_context*, void* loop) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}

void ClickRig::OnStreamState(pa_stream*, void* loop) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}

// Waits, with the loop locked, until the stream is ready or has failed.
bool ClickRig::AwaitReady(pa_stream* stream) {
  for (;;) {
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (state == PA_STREAM_READY) return true;
    if (!PA_STREAM_IS_GOOD(state)) return false;
    pa_threaded_mainloop_wait(loop_);
  }
}

bool ClickRig::Open(const char* sink, const std::vector<std::string>& sources, uint32_t tapMs) {
  loop_ = pa_threaded_mainloop_new();
  context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "click_rig");
  pa_context_set_state_callback(context_, OnContextState, loop_);
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
  pa_threaded_mainloop_lock(loop_);
  pa_threaded_mainloop_start(loop_);
  while (pa_context_get_state(context_) != PA_CONTEXT_READY) {
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) {
      pa_threaded_mainloop_unlock(loop_);
      return false;
    }
    pa_threaded_mainloop_wait(loop_);
  }
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, static_cast<uint32_t>(rate_), 2};

  player_ = pa_stream_new(context_, "clicks", &spec, nullptr);
  pa_stream_set_state_callback(player_, OnStreamState, loop_);
  pa_stream_set_write_callback(player_, OnWrite, this);
  const pa_buffer_attr playAttr{
      kUnset, static_cast<uint32_t>(pa_usec_to_bytes(kPlaybackMs * PA_USEC_PER_MSEC, &spec)),
      kUnset, kUnset, kUnset};
  pa_stream_connect_playback(player_, sink, &playAttr, PA_STREAM_DONT_MOVE, nullptr, nullptr);

  const pa_buffer_attr tapAttr{
      kUnset, kUnset, kUnset, kUnset,
      static_cast<uint32_t>(pa_usec_to_bytes(tapMs * PA_USEC_PER_MSEC, &spec))};
  for (const std::string& source : sources) {
    auto tap = std::make_unique<Tap>(rate_);
    tap->rig = this;
    tap->stream = pa_stream_new(context_, "tap", &spec, nullptr);
    pa_stream_set_state_callback(tap->stream, OnStreamState, loop_);
    pa_stream_set_read_callback(tap->stream, OnRead, tap.get());
    pa_stream_connect_record(
        tap->stream, source.c_str(), &tapAttr,
        static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY));
    taps_.push_back(std::move(tap));
  }

  bool ready = AwaitReady(player_);
  for (const auto& tap : taps_) ready = ready && AwaitReady(tap->stream);
  pa_threaded_mainloop_unlock(loop_);
  return ready;
}

bool ClickRig::TapsRunning() const {
  return std::all_of(taps_.begin(), taps_.end(), [](const auto& tap) { return tap->frames > 0; });
}

std::vector<double> ClickRig::Onsets(size_t tap) const {
  std::lock_guard lock(mutex_);
  return taps_[tap]->onsets;
}

std::vector<std::pair<double, uint64_t>> ClickRig::Deliveries(size_t tap) const {
  std::lock_guard lock(mutex_);
  return taps_[tap]->deliveries;
}

// Silence until armed, then a cosine burst (full onset on its first sample)
// every kIntervalMs and a jitter until the clicks are played.
float ClickRig::NextSample() {
  const auto clickFrames = static_cast<int64_t>(rate_ * kClickMs / 1000);
  if (clicking_.load(std::memory_order_relaxed)) {
    const double t = static_cast<double>(clickFrame_) / rate_;
    const auto sample =
        static_cast<float>(kClickAmplitude * std::cos(2 * std::numbers::pi * kClickHz * t));
    if (++clickFrame_ == clickFrames) clicking_.store(false);
    return sample;
  }
  if (!armed_.load(std::memory_order_relaxed) || clicksLeft_.load() == 0) return 0;
  if (toNextClick_-- > 0) return 0;
  const auto jitter =
      static_cast<int64_t>(random_() % static_cast<uint32_t>(rate_ * kJitterMs / 1000));
  toNextClick_ = static_cast<int64_t>(rate_ * kIntervalMs / 1000) - clickFrames + jitter;
  clicksLeft_.fetch_sub(1);
  clickFrame_ = 0;
  clicking_.store(true);
  return NextSample();
}

void ClickRig::OnWrite(pa_stream* stream, size_t bytes, void* self) {
  auto& rig = *static_cast<ClickRig*>(self);
  rig.samples_.resize(bytes / sizeof(float));
  for (size_t i = 0; i + 1 < rig.samples_.size(); i += 2) {
    rig.samples_[i] = rig.samples_[i + 1] = rig.NextSample();
  }
  pa_stream_write(stream, rig.samples_.data(), rig.samples_.size() * sizeof(float), nullptr, 0,
                  PA_SEEK_RELATIVE);
}

void ClickRig::OnRead(pa_stream* stream, size_t, void* self) {
  const double now = MonotonicMs();
  auto& tap = *static_cast<Tap*>(self);
  const void* data;
  size_t length;
  while (pa_stream_peek(stream, &data, &length) == 0 && length > 0) {
    const size_t frames = length / (2 * sizeof(float));
    const auto* samples = static_cast<const float*>(data);
    for (size_t f = 0; f < frames; ++f) {
      const float magnitude =
          samples ? std::max(std::fabs(samples[2 * f]), std::fabs(samples[2 * f + 1])) : 0.0f;
      if (tap.detector.Feed(magnitude)) {
        std::lock_guard lock(tap.rig->mutex_);
        tap.onsets.push_back(now);
      }
    }
    tap.frames.fetch_add(frames);
    if (tap.rig->keepDeliveries_.load(std::memory_order_relaxed)) {
      std::lock_guard lock(tap.rig->mutex_);
      tap.deliveries.emplace_back(now, frames);
    }
    pa_stream_drop(stream);
  }
}

double LatencySummary::Percentile(double p) const {
  const auto rank = static_cast<size_t>(std::ceil(p * static_cast<double>(sorted.size())));
  return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

LatencySummary MatchOnsets(const std::vector<double>& reference, const std::vector<double>& later,
                           double from) {
  LatencySummary summary;
  size_t j = 0;
  for (double t : reference) {
    while (j < later.size() && later[j] < t - kEarlyMs) ++j;
    if (j < later.size() && later[j] <= t + kMatchMs) {
      if (t >= from) summary.sorted.push_back(later[j] - t);
      ++j;
    }
  }
  summary.matched = summary.sorted.size();
  std::sort(summary.sorted.begin(), summary.sorted.end());
  return summary;
}

std::string SummaryFields(const LatencySummary& s, const std::vector<double>& reference,
                          double from) {
  const auto counted =
      std::count_if(reference.begin(), reference.end(), [from](double t) { return t >= from; });
  char text[256];
  if (s.sorted.empty()) {
    snprintf(text, sizeof text, "matched=0/%td", counted);
    return text;
  }
  double sum = 0;
  for (double v : s.sorted) sum += v;
  snprintf(text, sizeof text,
           "matched=%zu/%td p50=%.2f p90=%.2f p99=%.2f max=%.2f min=%.2f mean=%.2f", s.matched,
           counted, s.Percentile(0.5), s.Percentile(0.9), s.Percentile(0.99), s.sorted.back(),
           s.sorted.front(), sum / static_cast<double>(s.sorted.size()));
  return text;
}

void PrintLatencyResults(const std::vector<double>& reference, const std::vector<double>& later,
                         double armed, double end) {
  printf("RESULT window=all %s\n", SummaryFields(MatchOnsets(reference, later), reference).c_str());
  if (end - armed <= kWindowMs) return;
  const double from = end - kWindowMs;
  printf("RESULT window=last60 %s\n",
         SummaryFields(MatchOnsets(reference, later, from), reference, from).c_str());
}
