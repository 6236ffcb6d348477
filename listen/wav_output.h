// Writes the stream to WAV files. A WAV file has one rate, so when the
// server's rate changes the current file is finalised and the stream goes on
// in a new file beside it: "out.wav", then "out-2.wav", "out-3.wav", ...
#pragma once

#include <string>

#include "listen/audio_output.h"
#include "listen/wav_writer.h"

// The name of the index'th file (from 1) of the recording at `path`.
std::string NumberedWavPath(const std::string& path, int index);

class WavOutput : public AudioOutput {
 public:
  explicit WavOutput(std::string path) : path_(std::move(path)) {}
  ~WavOutput() override { Close(); }

  int Write(const int16_t* samples, int frames, int rate) override;
  void Tick() override { writer_.Flush(); }
  // Finalises the current file; 0, or -1 on a write error.
  int Close();

 private:
  std::string path_;
  WavWriter writer_;
  int files_ = 0;
};
