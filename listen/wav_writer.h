// A 16-bit stereo PCM WAV file, written as audio arrives. The header's sizes
// are brought up to date by Flush() and Close(), so a file cut off between
// two flushes still plays up to the last one.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

class WavWriter {
 public:
  WavWriter() = default;
  ~WavWriter() { Close(); }
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;

  // 0, or -1 when the file cannot be created.
  int Open(const std::string& path, int rate);
  // Appends interleaved stereo frames; 0, or -1 on a write error.
  int Write(const int16_t* samples, int frames);
  // Writes the current sizes into the header; 0, or -1 on a write error.
  int Flush();
  // Finalises and closes the file; 0, or -1 on a write error. Nothing when closed.
  int Close();

  bool open() const { return file_ != nullptr; }
  int rate() const { return rate_; }
  uint64_t frames() const { return dataBytes_ / kFrameBytes; }

 private:
  static constexpr uint32_t kFrameBytes = 4;

  FILE* file_ = nullptr;
  int rate_ = 0;
  uint64_t dataBytes_ = 0;
};
