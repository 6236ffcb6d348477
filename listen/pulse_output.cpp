#include "listen/pulse_output.h"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <cstdio>

namespace {
constexpr int kChannels = 2;
// What the queue holds at most before the oldest audio is dropped: the sound
// server stalled, and playing late would only add latency.
constexpr int kMaxQueuedMs = 500;
// The sound server's own buffer.
constexpr uint32_t kTargetLatencyMs = 60;
}  // namespace

PulseOutput::PulseOutput(std::string sink) : sink_(std::move(sink)) {
  player_ = std::thread([this] { Play(); });
}

PulseOutput::~PulseOutput() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  ready_.notify_one();
  player_.join();
  if (stream_) pa_simple_free(stream_);
}

int PulseOutput::Write(const int16_t* samples, int frames, int rate) {
  if (failed_) return -1;
  {
    std::lock_guard lock(mutex_);
    while (!queue_.empty() && queuedFrames_ > rate * kMaxQueuedMs / 1000) {
      queuedFrames_ -= static_cast<int>(queue_.front().samples.size() / kChannels);
      spare_.push_back(std::move(queue_.front().samples));
      queue_.pop_front();
    }
    std::vector<int16_t> block;
    if (!spare_.empty()) {
      block = std::move(spare_.back());
      spare_.pop_back();
    }
    block.assign(samples, samples + kChannels * frames);
    queue_.push_back({rate, std::move(block)});
    queuedFrames_ += frames;
  }
  ready_.notify_one();
  return 0;
}

bool PulseOutput::Reopen(int rate) {
  if (stream_) {
    pa_simple_drain(stream_, nullptr);
    pa_simple_free(stream_);
    stream_ = nullptr;
  }
  const pa_sample_spec spec{PA_SAMPLE_S16LE, static_cast<uint32_t>(rate), kChannels};
  pa_buffer_attr attributes{};
  attributes.maxlength = static_cast<uint32_t>(-1);
  attributes.tlength = static_cast<uint32_t>(pa_usec_to_bytes(kTargetLatencyMs * 1000, &spec));
  attributes.prebuf = static_cast<uint32_t>(-1);
  attributes.minreq = static_cast<uint32_t>(-1);
  attributes.fragsize = static_cast<uint32_t>(-1);
  int error = 0;
  stream_ = pa_simple_new(nullptr, "echoplume-listen", PA_STREAM_PLAYBACK,
                          sink_.empty() ? nullptr : sink_.c_str(), "Echoplume stream", &spec,
                          nullptr, &attributes, &error);
  if (!stream_) {
    printf("Cannot play on the sound server: %s\n", pa_strerror(error));
    return false;
  }
  printf("Playing at %d Hz%s%s\n", rate, sink_.empty() ? "" : " on ", sink_.c_str());
  streamRate_ = rate;
  return true;
}

void PulseOutput::Play() {
  for (;;) {
    Block block;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      block = std::move(queue_.front());
      queue_.pop_front();
      queuedFrames_ -= static_cast<int>(block.samples.size() / kChannels);
    }
    if (block.rate != streamRate_ && !Reopen(block.rate)) {
      failed_ = true;
      return;
    }
    int error = 0;
    if (pa_simple_write(stream_, block.samples.data(), block.samples.size() * sizeof(int16_t),
                        &error) < 0) {
      printf("Playback failed: %s\n", pa_strerror(error));
      failed_ = true;
      return;
    }
    std::lock_guard lock(mutex_);
    spare_.push_back(std::move(block.samples));
  }
}
