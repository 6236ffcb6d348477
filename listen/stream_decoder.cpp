/*
 * Turns audio packets into interleaved stereo samples, telling raw PCM from Opus by the rate code
 * and the length. Decode() fills samples_, which the caller reads through DecodedAudio, and
 * remembers the last compressed-path sequence number. ConcealLostBefore() uses that number to put
 * made-up audio ahead of a packet that follows a loss. The Opus decoder carries state between
 * packets, so concealment has to run before the decode.
 */
#include "listen/stream_decoder.h"

namespace {
constexpr int kOpusRate = 48000;
constexpr int kChannels = 2;
constexpr size_t kMinOpusBytes = kHeaderBytes + 1;
constexpr size_t kMaxOpusPacketBytes = kHeaderBytes + kMaxOpusBytes;

// Builds samples from little-endian bytes, whatever the host's byte order: 0x34 0x12 gives 0x1234,
// and 0xFF 0xFF gives -1.
void ReadPcm(const uint8_t* bytes, int frames, int16_t* samples) {
  for (int i = 0; i < kChannels * frames; ++i) {
    samples[i] = static_cast<int16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
  }
}
}  // namespace

StreamDecoder::StreamDecoder() {
  int error = OPUS_OK;
  opus_ = opus_decoder_create(kOpusRate, kChannels, &error);
  // Without a decoder PCM still works; Opus packets come back as BadOpus.
  if (error != OPUS_OK) opus_ = nullptr;
}

StreamDecoder::~StreamDecoder() {
  if (opus_) opus_decoder_destroy(opus_);
}

void StreamDecoder::Reset() {
  if (opus_) opus_decoder_ctl(opus_, OPUS_RESET_STATE);
  lastCompressed_.reset();
}

int StreamDecoder::ConcealLostBefore(uint32_t sequence) {
  if (!lastCompressed_) return 0;
  // Unsigned arithmetic survives wrap-around: 13 after 10 gives 2 lost, and 0 after 0xFFFFFFFF
  // gives none. A repeated number gives 0xFFFFFFFF, which the limit below rejects.
  const uint32_t lost = sequence - *lastCompressed_ - 1;
  if (lost == 0 || lost > kMaxConcealedPackets) return 0;
  int frames = 0;
  for (uint32_t i = 0; i < lost; ++i) {
    const int made = opus_decode(opus_, nullptr, 0, samples_ + kChannels * frames, kOpusFrames, 0);
    if (made != kOpusFrames) break;
    frames += made;
  }
  return frames;
}

PacketKind StreamDecoder::Decode(const uint8_t* data, size_t length, DecodedAudio* audio) {
  if (length < kHeaderBytes) return PacketKind::Short;
  const StreamHeader header = ReadStreamHeader(data);
  if (header.messageId != AudioData) return PacketKind::NotAudio;
  audio->header = header;
  audio->samples = samples_;
  audio->concealedFrames = 0;
  // The encoder is fed the captured frames as they are, whatever their rate,
  // so decoded Opus is at the capture rate too.
  audio->rate = header.flags & StreamFlag48kHz ? 48000 : 44100;
  const uint8_t* payload = data + kHeaderBytes;

  if (RateCodeOf(header.flags) == 0) {
    if (length != kUncompressedBufferBytes) return PacketKind::WrongLength;
    audio->frames = static_cast<int>((length - kHeaderBytes) / kBytesPerFrame);
    ReadPcm(payload, audio->frames, samples_);
    return PacketKind::Pcm;
  }
  if (length == kCompressedBufferBytes) {
    audio->frames = kOpusFrames;
    ReadPcm(payload, audio->frames, samples_);
    // The next Opus packet counts its losses from here.
    lastCompressed_ = header.sequence;
    return PacketKind::Fallback;
  }
  if (length < kMinOpusBytes || length > kMaxOpusPacketBytes) return PacketKind::WrongLength;
  const auto payloadBytes = static_cast<opus_int32>(length - kHeaderBytes);
  // Checked before concealment, so a packet of the wrong size does not advance the decoder's
  // state.
  if (!opus_ || opus_packet_get_nb_samples(payload, payloadBytes, kOpusRate) != kOpusFrames) {
    return PacketKind::BadOpus;
  }
  const int concealed = ConcealLostBefore(header.sequence);
  const int frames =
      opus_decode(opus_, payload, payloadBytes, samples_ + kChannels * concealed, kOpusFrames, 0);
  if (frames != kOpusFrames) return PacketKind::BadOpus;
  lastCompressed_ = header.sequence;
  audio->frames = concealed + frames;
  audio->concealedFrames = concealed;
  return PacketKind::Opus;
}

// The first packet after Reset() is no gap; a repeated number is one, and a longer break counts
// once.
bool SequenceTracker::Next(uint32_t sequence) {
  const bool gap = started_ && sequence != last_ + 1;
  if (gap) ++gaps_;
  started_ = true;
  last_ = sequence;
  return gap;
}
