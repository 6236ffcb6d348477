/*
 * Feeds hand-built network packets to the stream decoder and checks the kind, frame count, rate
 * and samples that come out. PCM cases go through a table of flags and payload lengths, while Opus
 * cases encode a real 1 kHz tone and measure its frequency after decoding. Both routes write the
 * same header, with sequence 41 unless a test passes its own. The encoder and the decoder carry
 * state from one block to the next, so the loss test has to feed its blocks in order.
 */
#include "listen/stream_decoder.h"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "tests/support/tone_frequency.h"

namespace {

// Moves a rate code to its place in the flags word, so that it can be combined by OR with flags
// such as StreamFlag48kHz.
constexpr uint32_t Code(uint32_t rateCode) {
  return rateCode << kRateCodeShift;
}

// A packet whose payload is `payloadBytes` of PCM sample values 7 * i - 3000.
std::vector<uint8_t> Packet(uint32_t messageId, uint32_t flags, size_t payloadBytes) {
  std::vector<uint8_t> bytes(kHeaderBytes + payloadBytes);
  WriteStreamHeader(bytes.data(), {messageId, 41, flags, 0});
  for (size_t i = 0; 2 * i + 1 < payloadBytes; ++i) {
    // The subtraction wraps in size_t for small i, and the narrowing casts bring the negative
    // value back: i = 0 gives -3000, stored low byte first as 0x48, 0xF4. The largest payload
    // used, 1924 bytes, stays well inside 16 bits.
    const auto value = static_cast<uint16_t>(static_cast<int16_t>(7 * i - 3000));
    bytes[kHeaderBytes + 2 * i] = static_cast<uint8_t>(value);
    bytes[kHeaderBytes + 2 * i + 1] = static_cast<uint8_t>(value >> 8);
  }
  return bytes;
}

std::vector<uint8_t> WithPayload(uint32_t flags, const std::vector<uint8_t>& payload,
                                 uint32_t sequence = 41) {
  std::vector<uint8_t> bytes(kHeaderBytes + payload.size());
  WriteStreamHeader(bytes.data(), {AudioData, sequence, flags, 0});
  std::copy(payload.begin(), payload.end(), bytes.begin() + kHeaderBytes);
  return bytes;
}

struct PacketCase {
  const char* name;
  std::vector<uint8_t> bytes;
  PacketKind kind;
  int frames;
  int rate;
};

// GoogleTest finds this overload by argument lookup and prints the name on a failure instead of
// dumping the packet's bytes.
void PrintTo(const PacketCase& c, std::ostream* out) {
  *out << c.name;
}

class PacketTest : public ::testing::TestWithParam<PacketCase> {};

TEST_P(PacketTest, IsClassifiedByRateCodeAndLength) {
  const PacketCase& c = GetParam();
  StreamDecoder decoder;
  DecodedAudio audio;
  ASSERT_EQ(decoder.Decode(c.bytes.data(), c.bytes.size(), &audio), c.kind);
  // For kinds without audio the table's frame count and rate are not compared.
  if (!IsAudio(c.kind)) return;
  EXPECT_EQ(audio.frames, c.frames);
  EXPECT_EQ(audio.rate, c.rate);
  EXPECT_EQ(audio.header.sequence, 41u);
  for (int i = 0; i < 2 * audio.frames; ++i) ASSERT_EQ(audio.samples[i], 7 * i - 3000) << i;
}

// A stereo 16-bit frame takes 4 bytes, so 1352 bytes make 338 frames and 1920 make 480. At 1920
// bytes the length decides even under code 2, but code 0 does not accept it. The request has the
// same flags and length as a fallback packet, so only its message id keeps it from being audio.
INSTANTIATE_TEST_SUITE_P(
    Packets, PacketTest,
    ::testing::Values(
        PacketCase{"Pcm44k", Packet(AudioData, StreamFlagReliable, 1352), PacketKind::Pcm, 338,
                   44100},
        PacketCase{"Pcm48k", Packet(AudioData, StreamFlag48kHz, 1352), PacketKind::Pcm, 338, 48000},
        PacketCase{"FallbackCode4", Packet(AudioData, Code(4) | StreamFlag48kHz, 1920),
                   PacketKind::Fallback, 480, 48000},
        PacketCase{"FallbackOnAnOpusCode", Packet(AudioData, Code(2), 1920), PacketKind::Fallback,
                   480, 44100},
        PacketCase{"ShorterThanAHeader", std::vector<uint8_t>(15), PacketKind::Short, 0, 0},
        PacketCase{"Request", Packet(DataRequest, Code(2), 1920), PacketKind::NotAudio, 0, 0},
        PacketCase{"FallbackLengthOnCode0", Packet(AudioData, 0, 1920), PacketKind::WrongLength, 0,
                   0},
        PacketCase{"HeaderOnlyOnCode0", Packet(AudioData, 0, 0), PacketKind::WrongLength, 0, 0},
        PacketCase{"HeaderOnlyOnCode2", Packet(AudioData, Code(2), 0), PacketKind::WrongLength, 0,
                   0},
        PacketCase{"BetweenOpusAndFallback", Packet(AudioData, Code(2), 1400),
                   PacketKind::WrongLength, 0, 0},
        PacketCase{"LongerThanFallback", Packet(AudioData, Code(4), 1924), PacketKind::WrongLength,
                   0, 0},
        // Frame count code 3 announcing no frames.
        PacketCase{"InvalidOpus", WithPayload(Code(2), {0xFF, 0x00}), PacketKind::BadOpus, 0, 0}),
    [](const auto& info) { return info.param.name; });

class OpusStream : public ::testing::Test {
 protected:
  void SetUp() override {
    int error = 0;
    encoder_ = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &error);
    ASSERT_EQ(error, OPUS_OK);
    opus_encoder_ctl(encoder_, OPUS_SET_BITRATE(128000));
  }
  void TearDown() override { opus_encoder_destroy(encoder_); }

  // One packet of `frames` frames of a 1 kHz tone at 48 kHz, from frame `start`.
  std::vector<uint8_t> Encode(int start, int frames, uint32_t sequence = 41) {
    std::vector<int16_t> pcm(2 * frames);
    for (int i = 0; i < frames; ++i) {
      pcm[2 * i] = pcm[2 * i + 1] =
          static_cast<int16_t>(16000 * std::sin(2 * std::numbers::pi * 1000 * (start + i) / 48000));
    }
    std::vector<uint8_t> payload(kMaxOpusBytes);
    const int bytes = opus_encode(encoder_, pcm.data(), frames, payload.data(), kMaxOpusBytes);
    // opus_encode returns a negative code on failure; the payload then becomes empty, so the
    // test's check of the packet kind fails.
    payload.resize(bytes > 0 ? bytes : 0);
    return WithPayload(Code(2) | StreamFlag48kHz, payload, sequence);
  }

  OpusEncoder* encoder_ = nullptr;
};

TEST_F(OpusStream, DecodesBlocksToTheTone) {
  StreamDecoder decoder;
  std::vector<float> left;
  for (int block = 0; block < 40; ++block) {
    // These packets share sequence 41, and the frame check below shows that a repeated number
    // brings no concealment.
    const std::vector<uint8_t> packet = Encode(block * kOpusFrames, kOpusFrames);
    DecodedAudio audio;
    ASSERT_EQ(decoder.Decode(packet.data(), packet.size(), &audio), PacketKind::Opus);
    ASSERT_EQ(audio.frames, kOpusFrames);
    EXPECT_EQ(audio.rate, 48000);
    // Past the encoder's start-up.
    if (block < 5) continue;
    for (int i = 0; i < audio.frames; ++i) left.push_back(audio.samples[2 * i]);
  }
  EXPECT_NEAR(ToneFrequency(left, 48000), 1000, 2);
}

// Blocks 10 and 11 are lost: the next packet brings Opus's concealment of
// them first, so the tone goes on in time; after a break of a second the
// stream just goes on.
TEST_F(OpusStream, ConcealsAShortLossButNotALongBreak) {
  StreamDecoder decoder;
  std::vector<float> left;
  DecodedAudio audio;
  for (uint32_t block = 0; block < 40; ++block) {
    // Lost blocks are encoded too, because the encoder's state must advance as it would at a
    // sender unaware of the loss.
    const std::vector<uint8_t> packet = Encode(block * kOpusFrames, kOpusFrames, block);
    if (block == 10 || block == 11) continue;
    ASSERT_EQ(decoder.Decode(packet.data(), packet.size(), &audio), PacketKind::Opus);
    // Concealed frames are part of `frames`: with 480 to a block, block 12 returns 960 concealed
    // and 480 decoded, 1440 together.
    const int concealed = block == 12 ? 2 * kOpusFrames : 0;
    ASSERT_EQ(audio.concealedFrames, concealed) << block;
    ASSERT_EQ(audio.frames, concealed + kOpusFrames) << block;
    if (block < 5) continue;
    for (int i = 0; i < audio.frames; ++i) left.push_back(audio.samples[2 * i]);
  }
  // Blocks 5 to 39 are 35 blocks of time: 33 arrived and 2 were concealed, so nothing is missing
  // or doubled.
  ASSERT_EQ(left.size(), 35u * kOpusFrames);
  EXPECT_NEAR(ToneFrequency(left, 48000), 1000, 2);

  // The last sequence was 39, so 40 to 139 are absent: 100 blocks of 10 ms.
  const std::vector<uint8_t> late = Encode(140 * kOpusFrames, kOpusFrames, 140);
  ASSERT_EQ(decoder.Decode(late.data(), late.size(), &audio), PacketKind::Opus);
  EXPECT_EQ(audio.concealedFrames, 0);
  EXPECT_EQ(audio.frames, kOpusFrames);
}

// Valid Opus, but 20 ms: more than one block of the stream.
TEST_F(OpusStream, APacketLongerThanABlockIsBad) {
  const std::vector<uint8_t> packet = Encode(0, 2 * kOpusFrames);
  StreamDecoder decoder;
  DecodedAudio audio;
  EXPECT_EQ(decoder.Decode(packet.data(), packet.size(), &audio), PacketKind::BadOpus);
}

TEST(SequenceTracker, CountsBreaksAcrossTheWrapButNotAcrossAReset) {
  SequenceTracker tracker;
  for (uint32_t sequence : {5u, 6u, 8u, 9u, 0xFFFFFFFFu, 0u, 1u}) tracker.Next(sequence);
  EXPECT_EQ(tracker.gaps(), 2u);  // 6 -> 8 and 9 -> 0xFFFFFFFF
  // Reset forgets the last sequence but keeps the count: 500 has no predecessor to be compared
  // with, and 502 then raises the total from 2 to 3.
  tracker.Reset();
  EXPECT_FALSE(tracker.Next(500));
  EXPECT_TRUE(tracker.Next(502));
  EXPECT_EQ(tracker.gaps(), 3u);
}

}  // namespace
