// Plays the stream on the sound server: a playback stream of the
// asynchronous API on a threaded main loop, written from the network thread
// as audio arrives (with the loop locked), so the stream's buffer in the
// sound server is the jitter buffer. The JitterBuffer decides when playback
// starts and what rate the stream plays at: the stream is variable-rate
// (PA_STREAM_VARIABLE_RATE), the sound server resamples it to the device,
// and pa_stream_update_sample_rate follows the buffer. The stream asks for a
// small device latency (PA_STREAM_ADJUST_LATENCY); the latency read back
// (pa_stream_get_latency) is what the buffer holds at its target and what
// the status line shows. The stream is reopened when the server's rate
// changes.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "listen/audio_output.h"
#include "listen/jitter_buffer.h"

struct pa_context;
struct pa_stream;
struct pa_threaded_mainloop;

class PulseOutput : public AudioOutput {
 public:
  // `sink`: the sink to play on, empty for the default one; `targetMs`: the
  // latency to aim at.
  PulseOutput(std::string sink, double targetMs);
  ~PulseOutput() override;

  int Write(const int16_t* samples, int frames, int rate) override;
  std::string StatusText() override;

 private:
  static void OnContextState(pa_context* context, void* self);
  static void OnStreamState(pa_stream* stream, void* self);
  static void OnUnderflow(pa_stream* stream, void* self);
  static void OnDone(pa_stream* stream, int success, void* loop);

  // With the loop locked.
  bool ConnectLocked();
  bool OpenLocked(int rate);
  void CloseLocked();
  void FailLocked(const char* what);
  JitterBuffer::Output OutputLocked() const;
  void SteerRateLocked();
  void RequestTimingLocked();

  const std::string sink_;
  const double targetMs_;
  const uint64_t deviceUsec_;  // the device latency asked for
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  // The loop's lock guards the stream and the buffer.
  std::unique_ptr<JitterBuffer> buffer_;
  uint32_t streamRate_ = 0;  // the rate the stream was last given
  JitterBuffer::Clock::time_point rateChangedAt_;
  JitterBuffer::Clock::time_point timingRequestedAt_;
  JitterBuffer::Clock::time_point startedAt_;  // when playback last started
  std::atomic<bool> failed_ = false;
};
