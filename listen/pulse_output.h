// Plays the stream on the sound server. pa_simple_write blocks, so a thread
// of its own plays what the network thread queues; the stream is reopened
// when the server's rate changes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "listen/audio_output.h"

struct pa_simple;

class PulseOutput : public AudioOutput {
 public:
  // `sink`: the sink to play on; empty for the default one.
  explicit PulseOutput(std::string sink);
  ~PulseOutput() override;

  int Write(const int16_t* samples, int frames, int rate) override;

 private:
  struct Block {
    int rate;
    std::vector<int16_t> samples;
  };

  void Play();
  bool Reopen(int rate);

  std::string sink_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Block> queue_;
  std::vector<std::vector<int16_t>> spare_;  // played blocks, reused
  int queuedFrames_ = 0;
  bool stop_ = false;
  std::atomic<bool> failed_ = false;
  pa_simple* stream_ = nullptr;
  int streamRate_ = 0;
  std::thread player_;
};
