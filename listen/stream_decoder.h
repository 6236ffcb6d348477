// Classifies the audio packets a server sends and turns them into PCM.
#pragma once

#include <opus/opus.h>

#include <cstddef>
#include <cstdint>
#include <optional>

#include "stream/protocol.h"

enum class PacketKind {
  Pcm,          // 338 frames on rate code 0 (1368 bytes)
  Fallback,     // 480 frames of PCM on the compressed path (1936 bytes)
  Opus,         // one Opus packet of 480 frames on the compressed path
  Short,        // shorter than a header
  NotAudio,     // a message id other than audio data
  WrongLength,  // a length no packet of its rate code has
  BadOpus,      // an Opus packet that does not decode to one 480-frame block
};

inline bool IsAudio(PacketKind kind) {
  return kind == PacketKind::Pcm || kind == PacketKind::Fallback || kind == PacketKind::Opus;
}

struct DecodedAudio {
  StreamHeader header;
  const int16_t* samples = nullptr;  // interleaved stereo, left first
  int frames = 0;                    // concealed frames first, then the packet's own
  int concealedFrames = 0;           // made up by Opus for packets lost just before this one
  int rate = 0;                      // 44100 or 48000 Hz, from the packet's rate flag
};

// Opus packets lost in a row that the decoder makes up for; after a longer
// break (100 ms and more) the stream simply goes on.
inline constexpr uint32_t kMaxConcealedPackets = 9;

class StreamDecoder {
 public:
  StreamDecoder();
  ~StreamDecoder();
  StreamDecoder(const StreamDecoder&) = delete;
  StreamDecoder& operator=(const StreamDecoder&) = delete;

  // Classifies one packet and, for audio, decodes it into *audio. An Opus
  // packet that follows lost ones of the compressed path comes after Opus's
  // concealment of them. The samples stay valid until the next call.
  PacketKind Decode(const uint8_t* data, size_t length, DecodedAudio* audio);
  // A new connection: forgets the Opus decoder's history.
  void Reset();

 private:
  // Conceals the compressed-path packets lost before `sequence` into the
  // start of samples_; returns the frames made up.
  int ConcealLostBefore(uint32_t sequence);

  OpusDecoder* opus_ = nullptr;
  std::optional<uint32_t> lastCompressed_;  // sequence of the last compressed-path audio
  int16_t samples_[2 * kOpusFrames * (kMaxConcealedPackets + 1)] = {};
};

// Counts breaks in the sequence numbers of one connection.
class SequenceTracker {
 public:
  void Reset() { started_ = false; }
  // Takes the next packet's number; true when it does not follow the last one.
  bool Next(uint32_t sequence);
  uint64_t gaps() const { return gaps_; }

 private:
  bool started_ = false;
  uint32_t last_ = 0;
  uint64_t gaps_ = 0;
};
