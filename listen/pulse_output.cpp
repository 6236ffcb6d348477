#include "listen/pulse_output.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {
constexpr int kChannels = 2;
constexpr uint32_t kUnset = static_cast<uint32_t>(-1);
// The device's part of the latency the stream asks for: a sixth of the
// target (4 ms of 25), within these bounds. With ADJUST_LATENCY the sound
// server gives the device (tlength - 2 minreq) / 2. After an underrun the
// stream plays again once half the device's latency is there (prebuf).
constexpr double kDeviceShare = 1.0 / 6;
constexpr pa_usec_t kMinDeviceUsec = 1000;
constexpr pa_usec_t kMaxDeviceUsec = 50 * PA_USEC_PER_MSEC;
// The sound server asks for more audio (a message, and a wake-up here) each
// time the device has taken minreq of it, whatever the stream still holds;
// audio is written as it arrives, not when asked for, so the asking is only
// a cost: a long minreq makes it rare.
constexpr pa_usec_t kRequestUsec = 100 * PA_USEC_PER_MSEC;
// The stream's rate changes this often at most: each change is a message to
// the sound server.
constexpr auto kRateChangeEvery = std::chrono::milliseconds(100);
// How often the stream asks for a timing report: the latency between two is
// reckoned from the last.
constexpr auto kTimingEvery = std::chrono::milliseconds(100);
// A sound server or sink that is not there is looked for again this often,
// and one that does not answer within kAnswerWait is taken for not there.
constexpr auto kRetryEvery = std::chrono::seconds(1);
constexpr auto kAnswerWait = std::chrono::seconds(5);
}  // namespace

PulseOutput::PulseOutput(std::string sink, double targetMs, bool waitForServer)
    : sink_(std::move(sink)),
      targetMs_(targetMs),
      waitForServer_(waitForServer),
      deviceUsec_(std::clamp(static_cast<pa_usec_t>(targetMs * kDeviceShare * PA_USEC_PER_MSEC),
                             kMinDeviceUsec, kMaxDeviceUsec)),
      loop_(pa_mainloop_new()) {}

PulseOutput::~PulseOutput() {
  if (!loop_) return;
  Disconnect();
  if (input_) pa_mainloop_get_api(loop_)->io_free(input_);
  pa_mainloop_free(loop_);
}

void PulseOutput::OnStreamState(pa_stream* stream, void*) {
  // The first timing report before any audio: a device still playing out
  // what it had ahead is then known to be.
  if (pa_stream_get_state(stream) != PA_STREAM_READY) return;
  pa_operation* timing = pa_stream_update_timing_info(stream, nullptr, nullptr);
  if (timing) pa_operation_unref(timing);
}

void PulseOutput::OnUnderflow(pa_stream*, void* self) {
  auto& output = *static_cast<PulseOutput*>(self);
  if (output.buffer_) output.buffer_->Underrun(Clock::now());
}

void PulseOutput::WatchInput(int fd) {
  if (fd == inputFd_) return;
  pa_mainloop_api* api = pa_mainloop_get_api(loop_);
  if (input_) api->io_free(input_);
  input_ = api->io_new(
      api, fd, PA_IO_EVENT_INPUT,
      [](pa_mainloop_api*, pa_io_event*, int, pa_io_event_flags_t, void* self) {
        static_cast<PulseOutput*>(self)->inputReady_ = true;
      },
      this);
  inputFd_ = fd;
}

void PulseOutput::WaitForInput(int fd, std::chrono::milliseconds timeout) {
  if (!loop_) return AudioOutput::WaitForInput(fd, timeout);
  WatchInput(fd);
  inputReady_ = false;
  const Clock::time_point until = Clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(until - Clock::now()).count();
    if (pa_mainloop_prepare(loop_, static_cast<int>(std::max<int64_t>(0, left))) < 0 ||
        pa_mainloop_poll(loop_) < 0 || pa_mainloop_dispatch(loop_) < 0) {
      return AudioOutput::WaitForInput(fd, timeout);
    }
    if (inputReady_ || left <= 0) return;
  }
}

bool PulseOutput::Retry(const char* what, int error, Clock::time_point now) {
  retryAt_ = now + kRetryEvery;
  if (!waitForServer_) {
    printf("%s: %s\n", what, pa_strerror(error));
    failed_ = true;
  } else if (!waiting_) {
    printf("%s: %s; trying again every second\n", what, pa_strerror(error));
    waiting_ = true;
  }
  return false;
}

bool PulseOutput::Connected(Clock::time_point now) {
  if (context_) {
    const pa_context_state_t state = pa_context_get_state(context_);
    if (state == PA_CONTEXT_READY) return true;
    if (PA_CONTEXT_IS_GOOD(state) && now - attemptedAt_ < kAnswerWait) return false;
    const int error = PA_CONTEXT_IS_GOOD(state) ? PA_ERR_TIMEOUT : pa_context_errno(context_);
    const bool played = streamStarted_;
    Disconnect();
    return Retry(played ? "Playback failed" : "Cannot play on the sound server", error, now);
  }
  if (now < retryAt_) return false;
  attemptedAt_ = now;
  context_ = pa_context_new(pa_mainloop_get_api(loop_), "echoplume-listen");
  if (!context_) return Retry("Cannot play on the sound server", PA_ERR_INTERNAL, now);
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    const int error = pa_context_errno(context_);
    Disconnect();
    return Retry("Cannot play on the sound server", error, now);
  }
  return false;
}

bool PulseOutput::StreamReady(int rate, Clock::time_point now) {
  if (stream_ && streamFor_ != rate) Close();  // the server's rate changed
  if (!stream_) {
    if (now < retryAt_) return false;
    attemptedAt_ = now;
    Open(rate);
    return stream_ ? false
                   : Retry("Cannot play on the sound server", pa_context_errno(context_), now);
  }
  const pa_stream_state_t state = pa_stream_get_state(stream_);
  if (streamStarted_ && state == PA_STREAM_READY) return true;
  if (state == PA_STREAM_READY && pa_stream_get_timing_info(stream_)) {
    // Ready, with its first timing report.
    streamStarted_ = true;
    waiting_ = false;
    buffer_ = std::make_unique<JitterBuffer>(rate, targetMs_);
    timingRequestedAt_ = now;
    printf("Playing at %d Hz%s%s\n", rate, sink_.empty() ? "" : " on ", sink_.c_str());
    return true;
  }
  if (PA_STREAM_IS_GOOD(state) && now - attemptedAt_ < kAnswerWait) return false;  // opening
  const int error = PA_STREAM_IS_GOOD(state) ? PA_ERR_TIMEOUT : pa_context_errno(context_);
  const bool played = streamStarted_;
  // A sound server that stopped answering gets a new connection next time.
  if (error == PA_ERR_TIMEOUT) {
    Disconnect();
  } else {
    Close();
  }
  return Retry(played ? "Playback failed" : "Cannot play on the sound server", error, now);
}

void PulseOutput::Open(int rate) {
  const pa_sample_spec spec{PA_SAMPLE_S16LE, static_cast<uint32_t>(rate), kChannels};
  stream_ = pa_stream_new(context_, "Echoplume stream", &spec, nullptr);
  if (!stream_) return;
  streamFor_ = rate;
  streamRate_ = spec.rate;
  pa_stream_set_state_callback(stream_, OnStreamState, this);
  pa_stream_set_underflow_callback(stream_, OnUnderflow, this);
  // The audio goes to the sound server as it arrives, beyond what it asks
  // for; it starts playing at once (the jitter buffer hands over the target
  // in one piece) and after an underrun waits for as little.
  const auto bytes = [&spec](pa_usec_t usec) {
    return static_cast<uint32_t>(pa_usec_to_bytes(usec, &spec));
  };
  const pa_buffer_attr attributes{kUnset, bytes(2 * deviceUsec_ + 2 * kRequestUsec),
                                  bytes(deviceUsec_ / 2), bytes(kRequestUsec), kUnset};
  // The library's clock of a stream converts the sound server's byte counts
  // since the start at the stream's present rate, which goes wrong once the
  // rate changes: see OutputNow.
  const auto flags = static_cast<pa_stream_flags_t>(
      PA_STREAM_ADJUST_LATENCY | PA_STREAM_VARIABLE_RATE | PA_STREAM_NOT_MONOTONIC);
  if (pa_stream_connect_playback(stream_, sink_.empty() ? nullptr : sink_.c_str(), &attributes,
                                 flags, nullptr, nullptr) < 0) {
    pa_stream_unref(stream_);
    stream_ = nullptr;
  }
}

void PulseOutput::Close() {
  if (!stream_) return;
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  pa_stream_set_underflow_callback(stream_, nullptr, nullptr);
  pa_stream_disconnect(stream_);
  pa_stream_unref(stream_);
  stream_ = nullptr;
  streamStarted_ = false;
  buffer_.reset();
}

void PulseOutput::Disconnect() {
  Close();
  if (!context_) return;
  pa_context_disconnect(context_);
  pa_context_unref(context_);
  context_ = nullptr;
}

int PulseOutput::Write(const int16_t* samples, int frames, int rate) {
  if (failed_) return -1;
  if (!loop_) {
    printf("Cannot play on the sound server: no main loop\n");
    failed_ = true;
    return -1;
  }
  const Clock::time_point now = Clock::now();
  if (!Connected(now) || !StreamReady(rate, now)) return failed_ ? -1 : 0;
  const bool wasPlaying = buffer_->playing();
  const std::span<const int16_t> ready =
      buffer_->Push({samples, static_cast<size_t>(kChannels * frames)}, OutputNow(), now);
  if (!wasPlaying && buffer_->playing()) {
    startedAt_ = now;
    timingRequestedAt_ = {};  // a report of the stream playing, soon
  }
  if (!ready.empty() && pa_stream_write(stream_, ready.data(), ready.size_bytes(), nullptr, 0,
                                        PA_SEEK_RELATIVE) < 0) {
    const int error = pa_context_errno(context_);
    Close();
    Retry("Playback failed", error, now);
    return failed_ ? -1 : 0;
  }
  SteerRate();
  RequestTiming();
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
// latency plays that out before anything new.
JitterBuffer::Output PulseOutput::OutputNow() const {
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

void PulseOutput::RequestTiming() {
  const Clock::time_point now = Clock::now();
  if (now - timingRequestedAt_ < kTimingEvery) return;
  pa_operation* operation = pa_stream_update_timing_info(stream_, nullptr, nullptr);
  if (operation) pa_operation_unref(operation);
  timingRequestedAt_ = now;
}

void PulseOutput::SteerRate() {
  const uint32_t rate = buffer_->PlaybackRate();
  const Clock::time_point now = Clock::now();
  if (rate == streamRate_ || now - rateChangedAt_ < kRateChangeEvery) return;
  pa_operation* operation = pa_stream_update_sample_rate(stream_, rate, nullptr, nullptr);
  if (operation) pa_operation_unref(operation);
  streamRate_ = rate;
  rateChangedAt_ = now;
}

std::string PulseOutput::StatusText() {
  if (!buffer_) return {};
  const pa_timing_info* timing = pa_stream_get_timing_info(stream_);
  char text[128];
  const double latencyMs = buffer_->LatencyMs();
  const std::string latency = latencyMs > 0 ? std::to_string(std::lround(latencyMs)) : "-";
  snprintf(text, sizeof text, "  latency %s ms  target %ld ms  underruns %llu  device %.1f ms",
           latency.c_str(), std::lround(buffer_->TargetMs()),
           static_cast<unsigned long long>(buffer_->underruns()),
           timing ? static_cast<double>(timing->configured_sink_usec) / 1000 : 0.0);
  return text;
}
