// Plays the stream on the sound server: a playback stream of the
// asynchronous API, written as audio arrives, so the stream's buffer in the
// sound server is the jitter buffer. The JitterBuffer decides when playback
// starts and what rate the stream plays at: the stream is variable-rate
// (PA_STREAM_VARIABLE_RATE), the sound server resamples it to the device,
// and pa_stream_update_sample_rate follows the buffer. The stream asks for a
// small device latency (PA_STREAM_ADJUST_LATENCY); the latency read back
// (pa_stream_get_latency) is what the buffer holds at its target and what
// the status line shows. The stream is reopened when the server's rate
// changes.
//
// The sound server's main loop runs on the caller's thread, inside
// WaitForInput, which also watches the network's socket: one thread and one
// wake-up for an arriving packet, and the packet's audio goes to the sound
// server in the same wake-up. Nothing waits for the sound server: connecting
// and opening the stream go on in the loop while arriving audio is dropped,
// so a sound server that is slow, frozen or gone leaves the connection to
// the Echoplume server alive. When the sound server goes away (or its sink
// does), playback says so, tries again every second and plays on when it is
// back; with `waitForServer` false that ends the output instead.
#pragma once

#include <memory>
#include <string>

#include "listen/audio_output.h"
#include "listen/jitter_buffer.h"

struct pa_context;
struct pa_io_event;
struct pa_mainloop;
struct pa_stream;

class PulseOutput : public AudioOutput {
 public:
  // `sink`: the sink to play on, empty for the default one; `targetMs`: the
  // latency to aim at; `waitForServer`: a lost sound server is waited for.
  PulseOutput(std::string sink, double targetMs, bool waitForServer);
  ~PulseOutput() override;
  PulseOutput(const PulseOutput&) = delete;
  PulseOutput& operator=(const PulseOutput&) = delete;

  int Write(const int16_t* samples, int frames, int rate) override;
  void WaitForInput(int fd, std::chrono::milliseconds timeout) override;
  std::string StatusText() override;

 private:
  using Clock = JitterBuffer::Clock;

  static void OnUnderflow(pa_stream* stream, void* self);
  static void OnStreamState(pa_stream* stream, void* self);

  // Each returns whether playback can go on now.
  bool Connected(Clock::time_point now);
  bool StreamReady(int rate, Clock::time_point now);
  // Something playback needs failed with `error`: ends the output, or
  // says so once and tries again a while from `now`. Always false.
  bool Retry(const char* what, int error, Clock::time_point now);
  void Open(int rate);
  void Close();
  void Disconnect();
  void WatchInput(int fd);
  JitterBuffer::Output OutputNow() const;
  void SteerRate();
  void RequestTiming();

  const std::string sink_;
  const double targetMs_;
  const bool waitForServer_;
  const uint64_t deviceUsec_;  // the device latency asked for
  pa_mainloop* loop_;
  pa_io_event* input_ = nullptr;  // watches the socket WaitForInput is given
  int inputFd_ = -1;
  bool inputReady_ = false;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  int streamFor_ = 0;           // the audio's rate the stream was opened for
  bool streamStarted_ = false;  // ready, with a first timing report
  std::unique_ptr<JitterBuffer> buffer_;
  uint32_t streamRate_ = 0;        // the rate the stream was last given
  Clock::time_point attemptedAt_;  // the connection or the stream was last asked for
  Clock::time_point retryAt_;      // no new attempt before
  bool waiting_ = false;           // a failure was reported, nothing played since
  bool failed_ = false;            // for good
  Clock::time_point rateChangedAt_;
  Clock::time_point timingRequestedAt_;
  Clock::time_point startedAt_;  // when playback last started
};
