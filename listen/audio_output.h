// Where the received audio goes: the sound server or a WAV file.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

class AudioOutput {
 public:
  virtual ~AudioOutput() = default;
  // Takes interleaved stereo frames at `rate` Hz; 0, or -1 when the output
  // has failed for good (the reason is already written).
  virtual int Write(const int16_t* samples, int frames, int rate) = 0;
  // Waits until `fd` (the network's socket) has something to read or
  // `timeout` has passed, doing the output's own work meanwhile: the client
  // has one thread, which wakes for the network and for the output alike.
  virtual void WaitForInput(int fd, std::chrono::milliseconds timeout);
  // Called about once a second.
  virtual void Tick() {}
  // Fields for the status line, each led by two spaces; empty for none.
  virtual std::string StatusText() { return {}; }
};
