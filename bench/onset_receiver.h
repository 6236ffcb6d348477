// A stream client's view of the clicks (bench/click_rig.h): onsets as they
// arrive in audio packets, PCM or decoded Opus, whatever carries the packets
// (ENet, WebSocket).
#pragma once

#include <opus/opus.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "bench/click_rig.h"

// Where a decoded onset sits in the stream: in the packet of `sequence`, at
// `frame` of its decoded audio.
struct OnsetPosition {
  uint32_t sequence;
  int frame;
};

class OnsetReceiver {
 public:
  OnsetReceiver(uint32_t rateCode, double rate);
  ~OnsetReceiver();
  OnsetReceiver(const OnsetReceiver&) = delete;
  OnsetReceiver& operator=(const OnsetReceiver&) = delete;

  // One audio packet (stream header and payload) that arrived at `now`
  // (CLOCK_MONOTONIC ms).
  void Take(const uint8_t* bytes, size_t size, double now);
  uint32_t rateCode() const { return rateCode_; }
  uint64_t packets() const { return arrivals_.size(); }
  // When each packet arrived, from the first one's sequence on (a packet
  // that never came takes the next one's time).
  uint32_t firstSequence() const { return firstSequence_.value_or(0); }
  const std::vector<double>& arrivals() const { return arrivals_; }
  // When the decoded onset arrived: in the packet that carries it after
  // decoding (what a listener can play first).
  const std::vector<double>& heard() const { return heard_; }
  // Where each heard onset is, by the same index.
  const std::vector<OnsetPosition>& positions() const { return positions_; }
  // When the packet that the encoder fed the onset into arrived; the same
  // as heard() for PCM.
  const std::vector<double>& carried() const { return carried_; }

 private:
  uint32_t rateCode_;
  OnsetDetector detector_;
  OpusDecoder* decoder_ = nullptr;
  opus_int32 lookahead_ = 0;
  std::optional<uint32_t> firstSequence_;
  std::vector<double> arrivals_;  // by sequence - first
  uint64_t decodedFrames_ = 0;
  std::vector<int16_t> pcm_;
  std::vector<double> heard_;
  std::vector<OnsetPosition> positions_;
  std::vector<double> carried_;
};
