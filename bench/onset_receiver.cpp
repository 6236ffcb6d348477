/*
 * Turns a client's audio packets into click arrival times. Take files each packet's time by
 * sequence, decodes or copies its payload into pcm_ and feeds the detector frame by frame. Each
 * onset found adds one entry to heard_, positions_ and carried_, so the three share an index.
 */
#include "bench/onset_receiver.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "stream/protocol.h"

OnsetReceiver::OnsetReceiver(uint32_t rateCode, double rate)
    : rateCode_(rateCode), detector_(rate) {
  int error = OPUS_OK;
  if (rateCode != 0) decoder_ = opus_decoder_create(48000, 2, &error);
  // The decoded audio trails the encoder's input by its look-ahead.
  OpusEncoder* encoder = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &error);
  // This encoder never encodes; it lives only to be asked its look-ahead.
  opus_encoder_ctl(encoder, OPUS_GET_LOOKAHEAD(&lookahead_));
  opus_encoder_destroy(encoder);
}

OnsetReceiver::~OnsetReceiver() {
  if (decoder_) opus_decoder_destroy(decoder_);
}

void OnsetReceiver::Take(const uint8_t* bytes, size_t size, double now) {
  if (size < kHeaderBytes) return;
  const StreamHeader header = ReadStreamHeader(bytes);
  if (!firstSequence_) firstSequence_ = header.sequence;
  // A jump from sequence 10 to 12 adds two entries, both set to now.
  arrivals_.resize(header.sequence - *firstSequence_ + 1, now);
  arrivals_.back() = now;

  const uint8_t* payload = bytes + kHeaderBytes;
  const auto payloadBytes = static_cast<int>(size - kHeaderBytes);
  int frames = 0;
  if (decoder_) {
    pcm_.resize(2 * kOpusFrames);
    frames = opus_decode(decoder_, payload, payloadBytes, pcm_.data(), kOpusFrames, 0);
    if (frames < 0) frames = 0;
  } else {
    frames = payloadBytes / static_cast<int>(kBytesPerFrame);
    pcm_.resize(2 * static_cast<size_t>(frames));
    memcpy(pcm_.data(), payload, static_cast<size_t>(frames) * kBytesPerFrame);
  }
  const uint64_t delay = decoder_ ? static_cast<uint64_t>(lookahead_) : 0;
  for (int f = 0; f < frames; ++f) {
    // The louder channel decides, so a click on one side counts; -32768 becomes 1.0.
    const int loudest = std::max(std::abs(int{pcm_[2 * f]}), std::abs(int{pcm_[2 * f + 1]}));
    if (!detector_.Feed(static_cast<float>(loudest) / 32768.0f)) continue;
    heard_.push_back(now);
    positions_.push_back({header.sequence, f});
    const uint64_t position = decodedFrames_ + static_cast<uint64_t>(f);
    // With a look-ahead of 312 and 480 frames per packet, an onset at position 500 stems from
    // input frame 188: packet 0 carried it, packet 1 made it audible.
    const uint64_t source = position >= delay ? position - delay : 0;
    const uint64_t perPacket = decoder_ ? kOpusFrames : static_cast<uint64_t>(frames);
    const uint64_t carrier = source / perPacket;
    carried_.push_back(carrier < arrivals_.size() ? arrivals_[carrier] : now);
  }
  decodedFrames_ += static_cast<uint64_t>(frames);
}
