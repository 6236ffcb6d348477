#include "listen/stream_decoder.h"

namespace {
constexpr int kOpusRate = 48000;
constexpr int kChannels = 2;
constexpr size_t kMinOpusBytes = kHeaderBytes + 1;
constexpr size_t kMaxOpusPacketBytes = kHeaderBytes + kMaxOpusBytes;

void ReadPcm(const uint8_t* bytes, int frames, int16_t* samples) {
  for (int i = 0; i < kChannels * frames; ++i) {
    samples[i] = static_cast<int16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
  }
}
}  // namespace

StreamDecoder::StreamDecoder() {
  int error = OPUS_OK;
  opus_ = opus_decoder_create(kOpusRate, kChannels, &error);
  if (error != OPUS_OK) opus_ = nullptr;
}

StreamDecoder::~StreamDecoder() {
  if (opus_) opus_decoder_destroy(opus_);
}

void StreamDecoder::Reset() {
  if (opus_) opus_decoder_ctl(opus_, OPUS_RESET_STATE);
}

PacketKind StreamDecoder::Decode(const uint8_t* data, size_t length, DecodedAudio* audio) {
  if (length < kHeaderBytes) return PacketKind::Short;
  const StreamHeader header = ReadStreamHeader(data);
  if (header.messageId != AudioData) return PacketKind::NotAudio;
  audio->header = header;
  audio->samples = samples_;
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
    return PacketKind::Fallback;
  }
  if (length < kMinOpusBytes || length > kMaxOpusPacketBytes) return PacketKind::WrongLength;
  if (!opus_) return PacketKind::BadOpus;
  const int frames = opus_decode(opus_, payload, static_cast<opus_int32>(length - kHeaderBytes),
                                 samples_, kOpusFrames, 0);
  if (frames != kOpusFrames) return PacketKind::BadOpus;
  audio->frames = frames;
  return PacketKind::Opus;
}

bool SequenceTracker::Next(uint32_t sequence) {
  const bool gap = started_ && sequence != last_ + 1;
  if (gap) ++gaps_;
  started_ = true;
  last_ = sequence;
  return gap;
}
