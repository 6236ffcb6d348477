// The fixture of the capture tests: a sim platform with speakers ("spk",
// the default render endpoint, list index 1) and a microphone ("mic", list
// index 2), a recording window, captured standard output and a recorder of
// every buffer the capture thread hands over. Each test starts from a clean
// capture subsystem and must leave every platform object released.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "capture/audio_input.h"
#include "capture/sim/sim_platform.h"
#include "tests/support/recording_window.h"
#include "tests/support/stdout_capture.h"

// A buffer as the handler saw it, with the number of capture reads made by then.
struct HandedBuffer {
  std::vector<uint8_t> bytes;
  int readsBefore = 0;

  // Left and right sample of PCM frame `index` (after the 16-byte header).
  std::pair<int16_t, int16_t> frame(size_t index) const;
  bool allZero() const;
};

// Rows of the test tables print as their name.
template <typename Case>
requires requires(const Case& c) {
  std::string(c.name);
}
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

SimFormat FloatFormat(uint32_t rate, uint16_t channels = 2);

// Interleaved samples of `frames` frames: sample(frame, channel).
std::vector<float> Samples(uint32_t frames, uint32_t channels,
                           const std::function<float(uint32_t, uint32_t)>& sample);
// The float that converts to exactly `pcm`.
float Pcm(int pcm);

class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // OpenAudioInput, keeping is48kHz.
  int Open(int index);
  // Waits (at most a few seconds, as a guard against a hang) for `condition`.
  static bool WaitUntil(const std::function<bool()>& condition);
  bool WaitForBuffers(size_t count);
  std::vector<HandedBuffer> Buffers() const;
  std::string Out() const { return out_->Text(); }
  size_t Occurrences(const std::string& text) const;
  std::vector<std::string> Boxes() const { return window_.boxes(); }
  // After a failed open: only the cached endpoint list is held, nothing registered.
  ::testing::AssertionResult NothingHeldButTheList() const;

  SimPlatform sim_;
  RecordingWindow window_;
  bool is48kHz_ = false;

 private:
  std::unique_ptr<StdoutCapture> out_;
};
