#include "listen/pulse_output.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {
constexpr int kChannels = 2;
constexpr uint32_t kUnset = static_cast<uint32_t>(-1);
// The device's part of the latency the stream asks for: a sixth of the
// target (4 ms of 25), within these bounds; the sound server takes from the
// stream half as much at a time. With ADJUST_LATENCY the sound server gives
// the device (tlength - 2 minreq) / 2.
constexpr double kDeviceShare = 1.0 / 6;
constexpr pa_usec_t kMinDeviceUsec = 2500;
constexpr pa_usec_t kMaxDeviceUsec = 50 * PA_USEC_PER_MSEC;
// The stream's rate changes this often at most: each change is a message to
// the sound server.
constexpr auto kRateChangeEvery = std::chrono::milliseconds(100);
// How often the stream asks for a timing report: the latency between two is
// reckoned from the last.
constexpr auto kTimingEvery = std::chrono::milliseconds(100);

using Clock = JitterBuffer::Clock;

class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};
}  // namespace

PulseOutput::PulseOutput(std::string sink, double targetMs)
    : sink_(std::move(sink)),
      targetMs_(targetMs),
      deviceUsec_(std::clamp(static_cast<pa_usec_t>(targetMs * kDeviceShare * PA_USEC_PER_MSEC),
                             kMinDeviceUsec, kMaxDeviceUsec)) {}

PulseOutput::~PulseOutput() {
  if (!loop_) return;
  {
    LoopLock lock(loop_);
    CloseLocked();
    if (context_) {
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
    }
  }
  pa_threaded_mainloop_stop(loop_);
  if (context_) pa_context_unref(context_);
  pa_threaded_mainloop_free(loop_);
}

void PulseOutput::OnContextState(pa_context*, void* self) {
  pa_threaded_mainloop_signal(static_cast<PulseOutput*>(self)->loop_, 0);
}

void PulseOutput::OnStreamState(pa_stream* stream, void* self) {
  auto& output = *static_cast<PulseOutput*>(self);
  if (stream == output.stream_ && pa_stream_get_state(stream) == PA_STREAM_FAILED) {
    output.FailLocked("Playback failed");
  }
  pa_threaded_mainloop_signal(output.loop_, 0);
}

void PulseOutput::OnDone(pa_stream*, int, void* loop) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}

void PulseOutput::OnUnderflow(pa_stream*, void* self) {
  static_cast<PulseOutput*>(self)->buffer_->Underrun(Clock::now());
}

void PulseOutput::FailLocked(const char* what) {
  if (failed_.exchange(true)) return;
  printf("%s: %s\n", what, pa_strerror(pa_context_errno(context_)));
}

bool PulseOutput::ConnectLocked() {
  context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "echoplume-listen");
  pa_context_set_state_callback(context_, OnContextState, this);
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
  for (;;) {
    const pa_context_state_t state = pa_context_get_state(context_);
    if (state == PA_CONTEXT_READY) return true;
    if (!PA_CONTEXT_IS_GOOD(state)) return false;
    pa_threaded_mainloop_wait(loop_);
  }
}

bool PulseOutput::OpenLocked(int rate) {
  const pa_sample_spec spec{PA_SAMPLE_S16LE, static_cast<uint32_t>(rate), kChannels};
  stream_ = pa_stream_new(context_, "Echoplume stream", &spec, nullptr);
  if (!stream_) return false;
  buffer_ = std::make_unique<JitterBuffer>(rate, targetMs_);
  streamRate_ = spec.rate;
  pa_stream_set_state_callback(stream_, OnStreamState, this);
  pa_stream_set_underflow_callback(stream_, OnUnderflow, this);
  // The audio goes to the sound server as it arrives, beyond what it asks
  // for; it starts playing at once (the jitter buffer hands over the target
  // in one piece) and after an underrun waits for as little.
  const auto bytes = [&spec](pa_usec_t usec) {
    return static_cast<uint32_t>(pa_usec_to_bytes(usec, &spec));
  };
  const pa_usec_t requestUsec = deviceUsec_ / 2;
  const pa_buffer_attr attributes{kUnset, bytes(2 * deviceUsec_ + 2 * requestUsec),
                                  bytes(requestUsec), bytes(requestUsec), kUnset};
  // The library's clock of a stream converts the sound server's byte counts
  // since the start at the stream's present rate, which goes wrong once the
  // rate changes: see OutputLocked.
  const auto flags = static_cast<pa_stream_flags_t>(
      PA_STREAM_ADJUST_LATENCY | PA_STREAM_VARIABLE_RATE | PA_STREAM_NOT_MONOTONIC);
  if (pa_stream_connect_playback(stream_, sink_.empty() ? nullptr : sink_.c_str(), &attributes,
                                 flags, nullptr, nullptr) < 0) {
    return false;
  }
  for (;;) {
    const pa_stream_state_t state = pa_stream_get_state(stream_);
    if (state == PA_STREAM_READY) break;
    if (!PA_STREAM_IS_GOOD(state)) return false;
    pa_threaded_mainloop_wait(loop_);
  }
  // The first timing report before any audio: a device still playing out
  // what it had ahead is then known to be.
  pa_operation* timing = pa_stream_update_timing_info(stream_, OnDone, loop_);
  while (timing && pa_operation_get_state(timing) == PA_OPERATION_RUNNING) {
    pa_threaded_mainloop_wait(loop_);
  }
  if (timing) pa_operation_unref(timing);
  timingRequestedAt_ = Clock::now();
  printf("Playing at %d Hz%s%s\n", rate, sink_.empty() ? "" : " on ", sink_.c_str());
  return true;
}

void PulseOutput::CloseLocked() {
  if (!stream_) return;
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  pa_stream_set_underflow_callback(stream_, nullptr, nullptr);
  pa_stream_disconnect(stream_);
  pa_stream_unref(stream_);
  stream_ = nullptr;
}

int PulseOutput::Write(const int16_t* samples, int frames, int rate) {
  if (failed_) return -1;
  if (!loop_) {
    loop_ = pa_threaded_mainloop_new();
    if (!loop_ || pa_threaded_mainloop_start(loop_) < 0) {
      printf("Cannot play on the sound server: no main loop\n");
      failed_ = true;
      return -1;
    }
  }
  LoopLock lock(loop_);
  if (!buffer_ || buffer_->rate() != rate) {
    CloseLocked();
    if (!(context_ || ConnectLocked()) || !OpenLocked(rate)) {
      printf("Cannot play on the sound server: %s\n", pa_strerror(pa_context_errno(context_)));
      failed_ = true;
      return -1;
    }
  }
  const bool wasPlaying = buffer_->playing();
  const std::span<const int16_t> ready = buffer_->Push(
      {samples, static_cast<size_t>(kChannels * frames)}, OutputLocked(), Clock::now());
  if (!wasPlaying && buffer_->playing()) {
    startedAt_ = Clock::now();
    timingRequestedAt_ = {};  // a report of the stream playing, soon
  }
  if (!ready.empty() && pa_stream_write(stream_, ready.data(), ready.size_bytes(), nullptr, 0,
                                        PA_SEEK_RELATIVE) < 0) {
    FailLocked("Playback failed");
    return -1;
  }
  SteerRateLocked();
  RequestTimingLocked();
  return 0;
}

// The latency of a frame written now, and the device's part of it, from
// the last timing report. Without interpolation and with time allowed to go
// back (PA_STREAM_NOT_MONOTONIC) the library's latency is the difference of
// two byte counts as of that report, less the time the report took to come
// (which it counts as played since then). Counting instead what has played
// since the report's own timestamp (if it was playing then) gives the
// latency now. The device's part is its configured latency, or what it still
// had ahead then, less what has played since: a device that idled at a long
// latency plays that out before anything new. Before the first report the
// device's part is the one asked for.
JitterBuffer::Output PulseOutput::OutputLocked() const {
  const pa_timing_info* timing = pa_stream_get_timing_info(stream_);
  pa_usec_t usec = 0;
  int negative = 0;
  if (!timing || pa_stream_get_latency(stream_, &usec, &negative) < 0) {
    return {deviceUsec_ / 1000.0, deviceUsec_ / 1000.0};
  }
  const pa_usec_t age = pa_timeval_age(&timing->timestamp);
  const auto since = [age](pa_usec_t then) { return then > age ? then - age : 0; };
  const double deviceMs =
      static_cast<double>(std::max(timing->configured_sink_usec, since(timing->sink_usec))) / 1000;
  // A stream that did not play then has played since it was handed audio.
  const auto sinceStart =
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - startedAt_).count();
  const int64_t played = timing->playing || !buffer_->playing()
                             ? static_cast<int64_t>(age)
                             : std::min(static_cast<int64_t>(age), int64_t{sinceStart});
  const int64_t latencyUsec = (negative ? -1 : 1) * static_cast<int64_t>(usec) +
                              static_cast<int64_t>(timing->transport_usec) - played;
  const double latencyMs = static_cast<double>(std::max(int64_t{0}, latencyUsec)) / 1000;
  return {std::max(deviceMs, latencyMs), deviceMs};
}

void PulseOutput::RequestTimingLocked() {
  const Clock::time_point now = Clock::now();
  if (now - timingRequestedAt_ < kTimingEvery) return;
  pa_operation* operation = pa_stream_update_timing_info(stream_, nullptr, nullptr);
  if (operation) pa_operation_unref(operation);
  timingRequestedAt_ = now;
}

void PulseOutput::SteerRateLocked() {
  const uint32_t rate = buffer_->PlaybackRate();
  const Clock::time_point now = Clock::now();
  if (rate == streamRate_ || now - rateChangedAt_ < kRateChangeEvery) return;
  pa_operation* operation = pa_stream_update_sample_rate(stream_, rate, nullptr, nullptr);
  if (operation) pa_operation_unref(operation);
  streamRate_ = rate;
  rateChangedAt_ = now;
}

std::string PulseOutput::StatusText() {
  if (!loop_) return {};
  LoopLock lock(loop_);
  if (!buffer_) return {};
  char text[96];
  const double latencyMs = buffer_->LatencyMs();
  const std::string latency = latencyMs > 0 ? std::to_string(std::lround(latencyMs)) : "-";
  snprintf(text, sizeof text, "  latency %s ms  target %ld ms  underruns %llu", latency.c_str(),
           std::lround(buffer_->TargetMs()), static_cast<unsigned long long>(buffer_->underruns()));
  return text;
}
