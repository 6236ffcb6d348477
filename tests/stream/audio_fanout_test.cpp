/*
 * Feeds whole capture buffers to the stream server and checks what comes out: packets at ENet
 * clients, events at an audio listener, levels at the window's meter. The buffer's size picks the
 * path: the uncompressed size serves rate code 0, the compressed size the higher codes. A test
 * sets up what the server needs (encoders, an encode function, the 48 kHz setting), lets clients
 * connect and send their data requests, feeds buffers and then pumps until packets arrive. Tests
 * that expect Opus packets must create the rate encoders before feeding.
 */
#include <opus/opus.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "stream/stream_fixture.h"
#include "tests/support/tone_frequency.h"

namespace {

// One request and the packet it must yield. In the flags word 0x1 asks for reliable delivery, 0x2
// marks 48 kHz and bits 6 to 8 hold the rate code, so 0x140 is code 5 (5 << 6) in best-effort
// mode.
struct RequestCase {
  // Becomes the suffix of the generated test's name, so it must be unique in the suite and hold no
  // spaces or punctuation.
  const char* name;
  uint32_t requestFlags;
  bool is48kHz;
  bool compressedPath;     // which buffer the client is served from
  bool opus;               // an Opus packet rather than PCM
  uint32_t expectedFlags;  // flags word of every audio packet
};

// Adds the parameter through WithParamInterface, because StreamFixture already brings the
// ::testing::Test base and TestWithParam would add a second one.
class PacketsByRequest : public StreamFixture, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(PacketsByRequest, ClientReceivesOnePacketOfItsPathStampedWithItsChoice) {
  const RequestCase& c = GetParam();
  CreateRateEncoders(server_.rateEncoders);
  server_.is48kHz = c.is48kHz;
  TestClient& client = Connect();
  Request(client, c.requestFlags);

  // Both sizes are fed whatever the case, so a client served from the wrong path, or from both,
  // shows up in the packet count or the size.
  const std::vector<uint8_t> uncompressed = RampBuffer(kUncompressedBufferBytes);
  const std::vector<uint8_t> compressed = RampBuffer(kCompressedBufferBytes);
  Feed(uncompressed);
  Feed(compressed);
  ASSERT_TRUE(PumpUntil([&] { return !client.packets().empty(); }));
  // Waits the full 50 ms, because the predicate stays false; a surplus packet gets time to arrive
  // before the count is checked.
  PumpUntil([] { return false; }, 50);

  ASSERT_EQ(client.packets().size(), 1u);
  const ReceivedPacket& packet = client.packets()[0];
  const StreamHeader header = ReadStreamHeader(packet.bytes.data());
  EXPECT_EQ(header.messageId, 0u);
  // Each path numbers its own buffers, so this is 0 for the compressed buffer too, although it was
  // fed second.
  EXPECT_EQ(header.sequence, 0u);
  EXPECT_EQ(header.flags, c.expectedFlags);
  EXPECT_EQ(header.reserved, 0u);
  EXPECT_EQ(packet.reliable, (c.requestFlags & StreamFlagReliable) != 0);
  EXPECT_EQ(packet.channel, 0);

  const std::vector<uint8_t>& source = c.compressedPath ? compressed : uncompressed;
  // The length of an Opus packet depends on the signal, so just its bounds are checked; 17 is the
  // 16-byte header plus at least one byte of payload.
  if (c.opus) {
    EXPECT_GE(packet.bytes.size(), 17u);
    EXPECT_LE(packet.bytes.size(), 1368u);
  } else {
    // PCM goes out at the size of its source buffer. The comparison skips the header, whose fields
    // were checked one by one above.
    ASSERT_EQ(packet.bytes.size(), source.size());
    EXPECT_EQ(0, memcmp(packet.bytes.data() + kHeaderBytes, source.data() + kHeaderBytes,
                        source.size() - kHeaderBytes));
  }
}

// The 48 kHz bit comes from the server's setting and is added to the request's bits: 0x41 returns
// as 0x43. In 0xFFFF0E01 bits 6 to 8 are clear, so it is a code 0 request and just 0x1 survives.
// Codes 4, 6 and 7 get PCM, but from the compressed path and with their code left in the flags.
INSTANTIATE_TEST_SUITE_P(
    Requests, PacketsByRequest,
    ::testing::Values(RequestCase{"ReliablePcm", 0x1, false, false, false, 0x1},
                      RequestCase{"BestEffortPcm48k", 0x0, true, false, false, 0x2},
                      RequestCase{"OtherRequestBitsDropped", 0xFFFF0E01, false, false, false, 0x1},
                      RequestCase{"Opus64kReliable48k", 0x41, true, true, true, 0x43},
                      RequestCase{"Opus20kBestEffort", 0x140, false, true, true, 0x140},
                      RequestCase{"RateCode4IsPcm", 0x101, false, true, false, 0x101},
                      RequestCase{"RateCode6IsPcm", 0x180, true, true, false, 0x182},
                      RequestCase{"RateCode7IsPcm", 0x1C1, false, true, false, 0x1C1}),
    [](const auto& info) { return info.param.name; });

// Buffers count even when nobody is connected. Three uncompressed ones use up 0 to 2, so the PCM
// clients start at 3; two compressed ones use up 0 and 1, so the code 4 client starts at 2. No
// encoders are needed, as code 4 is sent as PCM.
TEST_F(StreamFixture, SequenceCountersAdvanceIndependentlyWithoutClients) {
  for (int i = 0; i < 3; ++i) Feed(RampBuffer(kUncompressedBufferBytes));
  for (int i = 0; i < 2; ++i) Feed(RampBuffer(kCompressedBufferBytes));
  TestClient& pcm1 = Connect();
  TestClient& pcm2 = Connect();
  TestClient& fallback = Connect();
  Request(pcm1, 0x1);
  Request(pcm2, 0x0);
  Request(fallback, 0x101);

  for (int i = 0; i < 2; ++i) {
    Feed(RampBuffer(kUncompressedBufferBytes));
    Feed(RampBuffer(kCompressedBufferBytes));
  }
  ASSERT_TRUE(PumpUntil([&] {
    return pcm1.packets().size() == 2 && pcm2.packets().size() == 2 &&
           fallback.packets().size() == 2;
  }));
  for (TestClient* client : {&pcm1, &pcm2}) {
    EXPECT_EQ(ReadStreamHeader(client->packets()[0].bytes.data()).sequence, 3u);
    EXPECT_EQ(ReadStreamHeader(client->packets()[1].bytes.data()).sequence, 4u);
  }
  EXPECT_EQ(ReadStreamHeader(fallback.packets()[0].bytes.data()).sequence, 2u);
  EXPECT_EQ(ReadStreamHeader(fallback.packets()[1].bytes.data()).sequence, 3u);
}

TEST_F(StreamFixture, ClientWithoutDataRequestHoldsSlotButGetsNoAudio) {
  TestClient& client = Connect();
  Feed(RampBuffer(kUncompressedBufferBytes));
  PumpUntil([] { return false; }, 100);
  EXPECT_NE(server_.clientSlots[0].peer, nullptr);
  EXPECT_TRUE(client.packets().empty());
}

TEST_F(StreamFixture, BufferShorterThanHeaderSendsNothingButStillServicesTheHost) {
  TestClient& client = Connect();
  Request(client, 0x1);
  // Built directly rather than through Connect(), so that the loop below, with its undersized
  // buffers, is what carries the handshake through on the server's side.
  clients_.push_back(std::make_unique<TestClient>(port_, kMultiClientV1));
  TestClient& late = *clients_.back();
  uint8_t tiny[8] = {};
  // Gives up after 200 rounds, so a server that did not service its host for short buffers fails
  // the checks below instead of hanging the test.
  for (int i = 0; i < 200 && !(late.connected() && server_.connectedClients == 2); ++i) {
    server_.ProcessAudioBuffer(tiny, sizeof tiny, 0);
    ServiceClients();
  }
  EXPECT_EQ(server_.connectedClients, 2);
  EXPECT_EQ(server_.uncompressedSequence, 0u);
  EXPECT_EQ(server_.compressedSequence, 0u);
  EXPECT_TRUE(client.packets().empty());
  EXPECT_TRUE(window_.levels().empty());
}

// Counts encodes per encoder; an encoder listed in failing_ fails.
struct EncodeSpy {
  // Static because Encode has no object to work on. The values outlive a test, so each test that
  // installs the spy clears calls first.
  static inline std::vector<OpusEncoder*> calls;
  static inline OpusEncoder* failing = nullptr;
  static opus_int32 Encode(OpusEncoder* encoder, const opus_int16* pcm, int frames,
                           unsigned char* data, opus_int32 maxBytes) {
    // Recorded before the failure check, so a failed attempt counts as a call too.
    calls.push_back(encoder);
    if (encoder == failing) return OPUS_INTERNAL_ERROR;
    return opus_encode(encoder, pcm, frames, data, maxBytes);
  }
};

TEST_F(StreamFixture, EncodesOncePerRateCodeInUseHoweverManyClients) {
  CreateRateEncoders(server_.rateEncoders);
  EncodeSpy::calls.clear();
  server_.encode = EncodeSpy::Encode;
  // Codes 2, 2, 2, 3, 0 and 4. Three clients share code 2 across both delivery modes, and codes 0
  // and 4 are PCM, so the compressed buffer costs two encodes and the uncompressed one none.
  const uint32_t requests[] = {0x80, 0x81, 0x80, 0xC1, 0x0, 0x101};
  for (uint32_t flags : requests) Request(Connect(), flags);

  Feed(RampBuffer(kCompressedBufferBytes));
  Feed(RampBuffer(kUncompressedBufferBytes));
  EXPECT_EQ(EncodeSpy::calls,
            (std::vector<OpusEncoder*>{server_.rateEncoders[2], server_.rateEncoders[3]}));
}

// A listener of the capture besides the ENet clients, as the browser listener is.
struct ListenerSpy final : AudioListener {
  uint32_t wanted = 0;
  std::vector<AudioBufferEvent> events;
  std::vector<std::vector<uint8_t>> opus;  // rate code 2's packet of each event
  uint32_t RateCodesWanted() const override { return wanted; }
  void OnAudioBuffer(const AudioBufferEvent& buffer) override {
    events.push_back(buffer);
    // The payload is copied here, during the callback; the stored events are later read for their
    // sizes and flags alone. When opusBytes[2] is 0 the range is empty, which keeps this list in
    // step with events.
    opus.emplace_back(buffer.opus[2], buffer.opus[2] + buffer.opusBytes[2]);
  }
};

TEST_F(StreamFixture, AListenersRateCodesAreEncodedOnceWithTheClientsAndHandedToIt) {
  CreateRateEncoders(server_.rateEncoders);
  EncodeSpy::calls.clear();
  server_.encode = EncodeSpy::Encode;
  ListenerSpy listener;
  // Bit n of the mask asks for rate code n. Code 2 is also the client's, code 5 is wanted by the
  // listener alone.
  listener.wanted = 1u << 2 | 1u << 5;
  server_.listener = &listener;
  server_.is48kHz = true;
  TestClient& client = Connect();
  Request(client, 0x81);  // rate code 2, as the listener

  Feed(RampBuffer(kCompressedBufferBytes));
  Feed(RampBuffer(kUncompressedBufferBytes));
  EXPECT_EQ(EncodeSpy::calls,
            (std::vector<OpusEncoder*>{server_.rateEncoders[2], server_.rateEncoders[5]}));
  ASSERT_TRUE(PumpUntil([&] { return !client.packets().empty(); }));
  ASSERT_EQ(listener.events.size(), 2u);
  const AudioBufferEvent& compressed = listener.events[0];
  EXPECT_TRUE(compressed.compressedPath);
  EXPECT_EQ(compressed.pcmBytes, kCompressedBufferBytes - kHeaderBytes);
  // Reliability and rate code belong to a single client's request, so the event carries just the
  // 48 kHz bit.
  EXPECT_EQ(compressed.flags, StreamFlag48kHz);
  EXPECT_GT(compressed.opusBytes[5], 0u);
  const std::vector<uint8_t>& sent = client.packets()[0].bytes;
  // Past the header the client's packet must match the listener's byte for byte: one encode served
  // both.
  EXPECT_EQ(listener.opus[0], std::vector<uint8_t>(sent.begin() + kHeaderBytes, sent.end()));
  const AudioBufferEvent& uncompressed = listener.events[1];
  EXPECT_FALSE(uncompressed.compressedPath);
  EXPECT_EQ(uncompressed.pcmBytes, kUncompressedBufferBytes - kHeaderBytes);
  EXPECT_EQ(uncompressed.sequence, 0u);
  EXPECT_EQ(uncompressed.opusBytes[2], 0u);
}

// A browser listens like a client: it keeps the capture going, in blocks of
// the shortest buffer it takes, with no ENet client at all.
TEST_F(StreamFixture, ListeningBrowsersKeepTheCaptureGoingAtTheirBuffer) {
  ListenerSpy listener;
  server_.listener = &listener;
  // Bit 0 stands for the uncompressed path. A mask of 0 keeps no capture going and yields size 0;
  // code 2 alone yields the compressed size; codes 0 and 2 together yield the uncompressed size,
  // the shorter of the two.
  const struct {
    uint32_t wanted;
    uint32_t shortest;
  } cases[] = {{0, 0}, {1u << 2, kCompressedBufferBytes}, {1u | 1u << 2, kUncompressedBufferBytes}};
  for (const auto& c : cases) {
    listener.wanted = c.wanted;
    EXPECT_EQ(server_.ShortestClientBuffer(), c.shortest) << c.wanted;
    EXPECT_EQ(server_.AudioKept(), c.wanted != 0) << c.wanted;
  }
}

TEST_F(StreamFixture, FailedOrMissingEncoderFallsBackToPcmForThatCodeOnly) {
  CreateRateEncoders(server_.rateEncoders);
  EncodeSpy::calls.clear();
  EncodeSpy::failing = server_.rateEncoders[2];
  server_.encode = EncodeSpy::Encode;
  // Code 1 now has no encoder at all, whereas code 2 keeps one whose encode call returns an error.
  // Code 3 is left intact to show that the trouble stays within its own code.
  opus_encoder_destroy(server_.rateEncoders[1]);
  server_.rateEncoders[1] = nullptr;
  TestClient& failed = Connect();
  TestClient& missing = Connect();
  TestClient& working = Connect();
  Request(failed, 0x81);
  Request(missing, 0x41);
  Request(working, 0xC1);

  Feed(RampBuffer(kCompressedBufferBytes));
  ASSERT_TRUE(PumpUntil([&] {
    return !failed.packets().empty() && !missing.packets().empty() && !working.packets().empty();
  }));
  EXPECT_EQ(failed.packets()[0].bytes.size(), kCompressedBufferBytes);
  // The flags still name code 2 although the payload is PCM; what differs is the packet's size,
  // that of the whole compressed-path buffer.
  EXPECT_EQ(ReadStreamHeader(failed.packets()[0].bytes.data()).flags, 0x81u);
  EXPECT_EQ(missing.packets()[0].bytes.size(), kCompressedBufferBytes);
  EXPECT_LT(working.packets()[0].bytes.size(), kCompressedBufferBytes);
  // Cleared because the pointer is static and would otherwise carry over into later tests.
  EncodeSpy::failing = nullptr;
}

// Clients of one rate code share a packet only with clients of the same
// delivery mode: each still receives its own flags, reliability and, with
// its mode's partners, the same bytes.
TEST_F(StreamFixture, ClientsOfOneCodeAndModeGetTheSameBytesAndOthersTheirOwn) {
  CreateRateEncoders(server_.rateEncoders);
  // Clients 0 and 2 share code 2 in reliable mode and client 1 has it in best-effort mode; 4, 5
  // and 6 repeat the pattern with code 4, which is PCM. The index here is also the index into
  // clients_, so the connect order matters.
  const uint32_t requests[] = {0x81, 0x80, 0x81, 0x41, 0x101, 0x100, 0x101};
  for (uint32_t flags : requests) Request(Connect(), flags);

  Feed(RampBuffer(kCompressedBufferBytes));
  ASSERT_TRUE(PumpUntil([&] {
    return std::all_of(clients_.begin(), clients_.end(),
                       [](const auto& client) { return !client->packets().empty(); });
  }));
  PumpUntil([] { return false; }, 50);

  for (size_t i = 0; i < clients_.size(); ++i) {
    ASSERT_EQ(clients_[i]->packets().size(), 1u) << "client " << i;
    const ReceivedPacket& packet = clients_[i]->packets()[0];
    EXPECT_EQ(ReadStreamHeader(packet.bytes.data()).flags, requests[i]) << "client " << i;
    EXPECT_EQ(packet.reliable, (requests[i] & StreamFlagReliable) != 0) << "client " << i;
  }
  // The reference return type is needed: with a returned copy, the begin() and end() calls below
  // would belong to two different temporary vectors.
  const auto bytes = [&](size_t client) -> const std::vector<uint8_t>& {
    return clients_[client]->packets()[0].bytes;
  };
  EXPECT_EQ(bytes(0), bytes(2));
  EXPECT_EQ(bytes(4), bytes(6));
  // The best-effort partner of a code carries the same payload.
  EXPECT_TRUE(std::equal(bytes(0).begin() + kHeaderBytes, bytes(0).end(),
                         bytes(1).begin() + kHeaderBytes, bytes(1).end()));
  EXPECT_EQ(bytes(4).size(), kCompressedBufferBytes);
}

// The parameter is a rate code, not a flags word; the test shifts it into place, so code 1 becomes
// 0x41 with the reliable bit.
class OpusRoundTrip : public StreamFixture, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(OpusRoundTrip, DecodesBackToTheToneThatWasFedIn) {
  constexpr double kTone = 440.0;
  constexpr int kRate = 48000;
  constexpr int kBuffers = 100;  // one second
  CreateRateEncoders(server_.rateEncoders);
  server_.is48kHz = true;
  TestClient& client = Connect();
  Request(client, GetParam() << kRateCodeShift | StreamFlagReliable);

  std::vector<uint8_t> buffer(kCompressedBufferBytes);
  for (int b = 0; b < kBuffers; ++b) {
    for (int f = 0; f < kOpusFrames; ++f) {
      // Time runs on across buffers, so the sine has no jump at their borders: with 480 frames per
      // buffer, frame 0 of buffer 1 is sample 480, at 0.01 s.
      const double t = (b * kOpusFrames + f) / static_cast<double>(kRate);
      const auto sample = static_cast<int16_t>(16000 * std::sin(2 * std::numbers::pi * kTone * t));
      for (int channel = 0; channel < 2; ++channel) {
        const size_t offset = kHeaderBytes + 4 * f + 2 * channel;
        // Samples are written low byte first, the same one to both channels: 16000 is 0x3E80 and
        // becomes 0x80, 0x3E.
        buffer[offset] = static_cast<uint8_t>(sample);
        buffer[offset + 1] = static_cast<uint8_t>(sample >> 8);
      }
    }
    Feed(buffer);
  }
  ASSERT_TRUE(PumpUntil([&] { return client.packets().size() == kBuffers; }));

  int error = 0;
  OpusDecoder* decoder = opus_decoder_create(kRate, 2, &error);
  ASSERT_EQ(error, OPUS_OK);
  std::vector<float> left;
  double energy = 0;
  // One decoder takes the packets in arrival order, because Opus carries state from packet to
  // packet; the reliable mode requested above keeps that order.
  for (const ReceivedPacket& packet : client.packets()) {
    ASSERT_LT(packet.bytes.size(), kCompressedBufferBytes);
    opus_int16 pcm[2 * kOpusFrames];
    const int frames = opus_decode(decoder, packet.bytes.data() + kHeaderBytes,
                                   static_cast<opus_int32>(packet.bytes.size() - kHeaderBytes), pcm,
                                   kOpusFrames, 0);
    ASSERT_EQ(frames, kOpusFrames);
    // The decoded output is interleaved, so even indexes are the left channel.
    for (int f = 0; f < frames; ++f) left.push_back(pcm[2 * f]);
  }
  opus_decoder_destroy(decoder);
  // Drops 4800 of the 48000 samples, a tenth of a second, before pitch and loudness are measured.
  left.erase(left.begin(), left.begin() + kRate / 10);  // the decoder's start-up
  for (float s : left) energy += s * s;
  EXPECT_NEAR(ToneFrequency(left, kRate), kTone, 3.0);
  // The RMS of a sine is its amplitude over the square root of 2, here about 11314; the tolerance
  // allows for lossy coding.
  EXPECT_NEAR(std::sqrt(energy / left.size()), 16000 / std::numbers::sqrt2, 2000);
}

// The codes that yield Opus; 4, 6 and 7 are sent as PCM and would fail the size check.
INSTANTIATE_TEST_SUITE_P(RateCodes, OpusRoundTrip, ::testing::Values(1u, 2u, 3u, 5u));

TEST(LevelFromSample, IsLinearBelowTheKneeAndLogarithmicAbove) {
  // Magnitudes are ints because that of the sample -32768 is 32768, one more than int16_t holds;
  // it gives the same level as 32767. Levels may pass the 16-bit range too, as 33250 does.
  const std::pair<int, int> cases[] = {{0, 0},         {1500, 1500},   {3000, 8636},
                                       {10000, 21031}, {32767, 33250}, {32768, 33250},
                                       {31268, 32768}};
  for (auto [magnitude, level] : cases) {
    EXPECT_EQ(LevelFromSample(magnitude), level) << magnitude;
  }
}

TEST_F(StreamFixture, MeterIsFedFromTheFirstFrameOfUncompressedBuffersOnly) {
  std::vector<uint8_t> buffer = RampBuffer(kUncompressedBufferBytes);
  // Low byte first, 0x00 0x80 reads as -32768, whose magnitude 32768 gives level 33250.
  buffer[16] = 0x00;  // left -32768
  buffer[17] = 0x80;
  buffer[18] = 0x00;  // right 0
  buffer[19] = 0x00;
  Feed(buffer);
  Feed(RampBuffer(kCompressedBufferBytes));
  // A buffer that is all header has no first frame to measure, so it must add no level.
  std::vector<uint8_t> headerOnly(kHeaderBytes);
  Feed(headerOnly);
  EXPECT_EQ(window_.levels(), (std::vector<std::array<int, 2>>{{33250, 0}}));
}

}  // namespace
