// What the recorder tests share: a fan-out on a real ENet host with the file
// record thread behind it, tone and counter buffers to feed it, a child
// process per recording (the recorder's state is process-wide and its thread
// never ends).
#pragma once

#include <enet/enet.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "record/record_boxes.h"
#include "record/record_thread.h"
#include "stream/protocol.h"
#include "stream/stream_server.h"
#include "tests/record/media_probe.h"
#include "tests/support/recording_window.h"
#include "tests/support/run_in_child.h"

inline constexpr int kFramesPerBuffer = (kUncompressedBufferBytes - kHeaderBytes) / 4;  // 338

// A fresh folder for the test's files, removed afterwards.
class TempFolder {
 public:
  TempFolder() {
    char name[] = "/tmp/echoplume-record-XXXXXX";
    path_ = mkdtemp(name);
  }
  ~TempFolder() { std::filesystem::remove_all(path_); }
  std::string operator/(const std::string& file) const { return (path_ / file).string(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The fan-out as the capture thread drives it, with the file record thread
// started; in a child process only.
class RecorderHarness {
 public:
  RecorderHarness() {
    EXPECT_EQ(enet_initialize(), 0);
    ENetAddress address{};
    address.host = ENET_HOST_ANY;
    server_.serverHost = enet_host_create(&address, 1, kChannelCount, 0, 0);
    EXPECT_NE(server_.serverHost, nullptr);
    server_.mainWindow = &window_;
    SetMessageBoxWindow(&window_);
    std::thread(FileRecordThread).detach();
  }

  // Hands `frames` stereo frames to the fan-out in uncompressed-path buffers.
  // `sample(frame, channel)` gives each sample; frames are counted over the
  // harness's life. A trailing part buffer is zero-filled.
  void Feed(int64_t frames, const std::function<int16_t(int64_t, int)>& sample) {
    std::vector<uint8_t> buffer(kUncompressedBufferBytes);
    for (int64_t done = 0; done < frames; done += kFramesPerBuffer) {
      std::fill(buffer.begin(), buffer.end(), 0);
      for (int i = 0; i < kFramesPerBuffer && done + i < frames; ++i) {
        for (int channel = 0; channel < 2; ++channel) {
          const auto value = static_cast<uint16_t>(sample(fed_ + i, channel));
          buffer[kHeaderBytes + 4 * i + 2 * channel] = static_cast<uint8_t>(value);
          buffer[kHeaderBytes + 4 * i + 2 * channel + 1] = static_cast<uint8_t>(value >> 8);
        }
      }
      server_.ProcessAudioBuffer(buffer.data(), kUncompressedBufferBytes, 0);
      fed_ += kFramesPerBuffer;
    }
  }

  static std::function<int16_t(int64_t, int)> Tone(double frequency, double rate) {
    return [=](int64_t frame, int) {
      return static_cast<int16_t>(
          12000 * std::sin(2 * std::numbers::pi * frequency * static_cast<double>(frame) / rate));
    };
  }

  // Until the record thread has taken everything fed so far and finished
  // that pass, which holds recordLock until it has written the last block.
  static void WaitForRecordThread() {
    while (!recordFifo.IsEmpty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    RecordLockScope afterThePass;
  }

  // Until the window has shown `count` boxes; the record thread shows its
  // boxes after it releases recordLock.
  void WaitForBoxes(size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (window_.boxes().size() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  RecordingWindow& window() { return window_; }

 private:
  StreamServer server_;
  RecordingWindow window_;
  int64_t fed_ = 0;
};
