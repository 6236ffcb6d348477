// The capture thread: sample conversion, the split of packets into the two
// buffers, channel pairs, gaps and silence, and the thread's start-up.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include "capture/capture_loop.h"
#include "tests/capture/capture_fixture.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

namespace {
constexpr size_t kUncompressedFrames = 338;
constexpr size_t kCompressedFrames = 480;

std::pair<int16_t, int16_t> Frame(int left, int right) {
  return {static_cast<int16_t>(left), static_cast<int16_t>(right)};
}

// The first `count` buffers; later ones may still be arriving.
std::vector<HandedBuffer> First(std::vector<HandedBuffer> buffers, size_t count) {
  buffers.resize(count);
  return buffers;
}

std::vector<size_t> Lengths(const std::vector<HandedBuffer>& buffers) {
  std::vector<size_t> lengths;
  for (const HandedBuffer& buffer : buffers) lengths.push_back(buffer.bytes.size());
  return lengths;
}

// A stereo packet whose frame i carries left + i and right + i.
SimRead Ramp(uint32_t frames, int left, int right) {
  return SimRead::Packet(Samples(frames, 2, [&](uint32_t frame, uint32_t channel) {
    return Pcm((channel == 0 ? left : right) + static_cast<int>(frame));
  }));
}
}  // namespace

TEST(RoundHalfAwayTest, RoundsHalvesAwayFromZero) {
  const struct {
    float value;
    int32_t rounded;
  } cases[] = {{0.0f, 0},   {2.5f, 3},         {-2.5f, -3},         {0.49f, 0},
               {-0.49f, 0}, {16383.5f, 16384}, {-16383.5f, -16384}, {7.6f, 8}};
  for (const auto& c : cases) EXPECT_EQ(RoundHalfAway(c.value), c.rounded) << c.value;
}

using CaptureLoopTest = CaptureTest;

// Full scale is 32767 either way; beyond it the samples saturate.
TEST_F(CaptureLoopTest, ConvertsFloatSamplesTo16Bit) {
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    float sample;
    int16_t pcm;
  } cases[] = {{0.5f, 16384}, {-0.5f, -16384}, {1.0f, 32767}, {-1.0f, -32767}, {0.0f, 0},
               {1.5f, 32767}, {-1.5f, -32768}, {1e9f, 32767}, {-inf, -32768},  {std::nanf(""), 0}};
  const size_t count = std::size(cases);
  sim_.Script("spk", {SimRead::Packet(Samples(kCompressedFrames, 2, [&](uint32_t frame, uint32_t) {
                return frame < count ? cases[frame].sample : 0.0f;
              }))});
  ASSERT_EQ(Open(1), 0);
  ASSERT_TRUE(WaitForBuffers(2));

  const std::vector<HandedBuffer> buffers = Buffers();
  ASSERT_THAT(Lengths(buffers), ElementsAre(1368, 1936));
  for (const HandedBuffer& buffer : buffers) {
    for (size_t i = 0; i < count; ++i) {
      EXPECT_EQ(buffer.frame(i), Frame(cases[i].pcm, cases[i].pcm)) << cases[i].sample;
    }
  }
}

// 500 frames into empty buffers: one 338-frame buffer with 162 frames left
// over, one 480-frame buffer with 20 left over; the next packet completes both.
TEST_F(CaptureLoopTest, SplitsPacketsAcrossBothBuffersAndKeepsTheRest) {
  sim_.Script("spk", {Ramp(500, 0, 1000), SimRead::Empty(), Ramp(460, 2000, 3000)});
  ASSERT_EQ(Open(1), 0);
  ASSERT_TRUE(WaitForBuffers(4));

  const std::vector<HandedBuffer> b = Buffers();
  ASSERT_THAT(Lengths(b), ElementsAre(1368, 1936, 1368, 1936));
  EXPECT_EQ(b[0].frame(0), Frame(0, 1000));
  EXPECT_EQ(b[0].frame(337), Frame(337, 1337));
  EXPECT_EQ(b[1].frame(479), Frame(479, 1479));
  // 162 frames kept in the uncompressed buffer, 20 in the compressed one.
  EXPECT_EQ(b[2].frame(0), Frame(338, 1338));
  EXPECT_EQ(b[2].frame(161), Frame(499, 1499));
  EXPECT_EQ(b[2].frame(162), Frame(2000, 3000));
  EXPECT_EQ(b[2].frame(337), Frame(2175, 3175));
  EXPECT_EQ(b[3].frame(0), Frame(480, 1480));
  EXPECT_EQ(b[3].frame(19), Frame(499, 1499));
  EXPECT_EQ(b[3].frame(20), Frame(2000, 3000));
  EXPECT_EQ(b[3].frame(479), Frame(2459, 3459));
}

TEST_F(CaptureLoopTest, SilentPacketWritesZerosAndAdvances) {
  const auto constant = [](float value) {
    return Samples(300, 2, [=](uint32_t, uint32_t) { return value; });
  };
  sim_.Script("spk", {SimRead::Packet(constant(0.5f), true), SimRead::Packet(constant(0.25f))});
  ASSERT_EQ(Open(1), 0);
  ASSERT_TRUE(WaitForBuffers(2));

  const std::vector<HandedBuffer> b = Buffers();
  ASSERT_THAT(Lengths(b), ElementsAre(1368, 1936));
  for (const HandedBuffer& buffer : b) {
    EXPECT_EQ(buffer.frame(0), Frame(0, 0));
    EXPECT_EQ(buffer.frame(299), Frame(0, 0));
    EXPECT_EQ(buffer.frame(300), Frame(8192, 8192));
  }
}

struct PairCase {
  uint16_t channels;
  int32_t pair;
  int left;  // channel captured on each side
  int right;
};

void PrintTo(const PairCase& c, std::ostream* os) {
  *os << c.channels << " channels, pair " << c.pair;
}

class ChannelPairTest : public CaptureTest, public ::testing::WithParamInterface<PairCase> {};

// Frame i of channel c carries 100 c + i.
TEST_P(ChannelPairTest, CapturesTheChosenPairOfMultichannelMixes) {
  const PairCase& c = GetParam();
  sim_.SetFormat("spk", FloatFormat(44100, c.channels));
  sim_.Script("spk", {SimRead::Packet(Samples(kUncompressedFrames, c.channels,
                                              [](uint32_t frame, uint32_t channel) {
                                                return Pcm(static_cast<int>(100 * channel + frame));
                                              }))});
  channelPair = c.pair;
  ASSERT_EQ(Open(1), 0);
  EXPECT_EQ(mixChannelCount.load(), c.channels);
  ASSERT_TRUE(WaitForBuffers(1));

  const HandedBuffer buffer = Buffers()[0];
  for (size_t i = 0; i < kUncompressedFrames; ++i) {
    ASSERT_EQ(buffer.frame(i), Frame(100 * c.left + i, 100 * c.right + i)) << "frame " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, ChannelPairTest,
                         ::testing::Values(PairCase{2, 3, 0, 1}, PairCase{4, 1, 2, 3},
                                           PairCase{4, 2, 0, 1}, PairCase{6, 2, 4, 5},
                                           PairCase{6, 3, 0, 1},
                                           // One channel on both sides, nothing read beyond it.
                                           PairCase{1, 0, 0, 0}),
                         [](const auto& info) {
                           return std::to_string(info.param.channels) + "ChannelsPair" +
                                  std::to_string(info.param.pair);
                         });

// Silence goes out every ninth empty read; with no audio yet there is no gap
// to report and no reset.
TEST_F(CaptureLoopTest, WithoutAudioHandsOverSilentPairsEveryNinthRead) {
  ASSERT_EQ(Open(1), 0);
  ASSERT_TRUE(WaitForBuffers(4));

  const std::vector<HandedBuffer> b = First(Buffers(), 4);
  EXPECT_THAT(Lengths(b), ElementsAre(1368, 1936, 1368, 1936));
  for (const HandedBuffer& buffer : b) EXPECT_TRUE(buffer.allZero());
  EXPECT_EQ(b[0].readsBefore, 9);
  EXPECT_EQ(b[2].readsBefore, 18);
  EXPECT_THAT(Out(), Not(HasSubstr("Gap")));
  EXPECT_EQ(sim_.Calls(SimStep::Activate), 1);
}

// The first gap after audio is reported and resets the stream; the silence
// replaces what the buffers held. Later gaps only send silence.
TEST_F(CaptureLoopTest, FirstGapAfterAudioResetsTheStream) {
  sim_.Script("spk", {Ramp(10, 100, 100)});
  ASSERT_EQ(Open(1), 0);
  ASSERT_TRUE(WaitForBuffers(4));

  const std::vector<HandedBuffer> b = First(Buffers(), 4);
  EXPECT_THAT(Lengths(b), ElementsAre(1368, 1936, 1368, 1936));
  for (const HandedBuffer& buffer : b) EXPECT_TRUE(buffer.allZero());
  EXPECT_EQ(Occurrences("Gap or error in audio data stream (hr = 0x0)\n"), 1u);
  EXPECT_THAT(sim_.Log("Activate"), ElementsAre("Activate spk", "Activate spk"));
  EXPECT_THAT(sim_.Log("St"), ElementsAre("Start spk", "Stop spk", "Start spk"));
}

struct GapCodeCase {
  const char* name;
  SimRead read;
  const char* line;
};

class GapCodeTest : public CaptureTest, public ::testing::WithParamInterface<GapCodeCase> {};

// Failed reads count as empty; the gap report carries the code of the last.
TEST_P(GapCodeTest, ReportsTheCodeOfTheNinthRead) {
  std::vector<SimRead> script = {Ramp(10, 0, 0), SimRead::Empty()};
  script.insert(script.end(), 9, GetParam().read);
  sim_.Script("spk", script);
  ASSERT_EQ(Open(1), 0);
  ASSERT_TRUE(WaitUntil([&] { return Occurrences("Gap") > 0; }));
  EXPECT_THAT(Out(), HasSubstr(GetParam().line));
}

INSTANTIATE_TEST_SUITE_P(
    Reads, GapCodeTest,
    ::testing::Values(GapCodeCase{"Failed", SimRead::Fail(AUDCLNT_E_DEVICE_INVALIDATED),
                                  "Gap or error in audio data stream (hr = 0x88890004)\n"},
                      GapCodeCase{"Raised", SimRead::Throw(),
                                  "Gap or error in audio data stream (hr = 0xffffffff)\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CaptureLoopTest, FailedResetEndsCaptureWithoutSilence) {
  sim_.Script("spk", {Ramp(10, 0, 0)});
  sim_.Fail(SimStep::Activate, E_FAIL, 2);
  ASSERT_EQ(Open(1), 0);
  ASSERT_TRUE(WaitUntil(AudioInputEndedOnItsOwn));

  EXPECT_THAT(Out(), HasSubstr("Unable to activate audio device on the new endpoint: 0x80004005\n"
                               "Unable to reset audio stream after consecutive empty buf: "
                               "0x80004005\n"));
  EXPECT_THAT(Buffers(), IsEmpty());
  StopAudioInput();
  EXPECT_FALSE(AudioInputEndedOnItsOwn());
}

struct BurstErrorCase {
  const char* name;
  SimStep failing;
  int nthCall;
  const char* line;
};

class BurstErrorTest : public CaptureTest, public ::testing::WithParamInterface<BurstErrorCase> {};

// A failure while packets keep coming ends the burst; capture goes on at the
// next poll and the failure is no empty read.
TEST_P(BurstErrorTest, IsPrintedAndCaptureGoesOn) {
  const BurstErrorCase& c = GetParam();
  sim_.Fail(c.failing, AUDCLNT_E_DEVICE_INVALIDATED, c.nthCall);
  sim_.Script("spk", {Ramp(kUncompressedFrames, 1, 1), Ramp(kUncompressedFrames, 2, 2)});
  ASSERT_EQ(Open(1), 0);
  ASSERT_TRUE(WaitForBuffers(3));

  const std::vector<HandedBuffer> b = First(Buffers(), 3);
  EXPECT_THAT(Lengths(b), ElementsAre(1368, 1368, 1936));
  EXPECT_EQ(b[0].frame(0).first, 1);
  EXPECT_EQ(b[1].frame(0).first, 2);
  EXPECT_THAT(Out(), HasSubstr(c.line));
  EXPECT_THAT(Out(), Not(HasSubstr("Gap")));
}

// Read 1 gives the first packet; read 2 asks for more within the burst.
INSTANTIATE_TEST_SUITE_P(
    Failures, BurstErrorTest,
    ::testing::Values(BurstErrorCase{"Release", SimStep::CaptureReleaseBuffer, 1,
                                     "Error, unable to release capture buffer: 0x88890004\n"},
                      BurstErrorCase{"Read", SimStep::CaptureGetBuffer, 2,
                                     "Error, unable to obtain capture buffer: 0x88890004\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CaptureLoopTest, RunsInTheAudioClassAndGivesItBack) {
  ASSERT_EQ(Open(1), 0);
  ASSERT_TRUE(WaitForBuffers(2));
  StopAudioInput();
  EXPECT_THAT(sim_.Log("AvRevert").size(), 1u);
  const std::vector<std::string> log = sim_.Log();
  const auto at = [&](const char* entry) { return std::find(log.begin(), log.end(), entry); };
  EXPECT_LT(at("AvSetMmThreadCharacteristics Audio"), at("AvRevertMmThreadCharacteristics"));
  EXPECT_LT(at("AvRevertMmThreadCharacteristics"), log.end());
  EXPECT_EQ(sim_.Log("CoUninitialize").size(), 1u);
}

struct StartUpCase {
  const char* name;
  SimStep refused;
  HRESULT code;
  const char* line;
  bool captures;
};

class ThreadStartUpTest : public CaptureTest, public ::testing::WithParamInterface<StartUpCase> {};

TEST_P(ThreadStartUpTest, RefusedServicesAreReported) {
  const StartUpCase& c = GetParam();
  // The open's own platform start-up is call 1.
  sim_.Fail(c.refused, c.code, c.refused == SimStep::CoInitialize ? 2 : 1);
  sim_.Script("spk", {Ramp(kUncompressedFrames, 0, 0)});
  ASSERT_EQ(Open(1), 0);
  if (c.captures) {
    ASSERT_TRUE(WaitForBuffers(1));
  } else {
    ASSERT_TRUE(WaitUntil(AudioInputEndedOnItsOwn));
    EXPECT_THAT(Buffers(), IsEmpty());
  }
  EXPECT_THAT(Out(), HasSubstr(c.line));
}

INSTANTIATE_TEST_SUITE_P(
    Services, ThreadStartUpTest,
    ::testing::Values(
        StartUpCase{"Priority", SimStep::RaisePriority, 1,
                    "Warning, could not set thread priority\n", true},
        StartUpCase{"AudioClass", SimStep::Mmcss, 1,  // EPERM
                    "Unable to enable real-time scheduling on capture thread: 1\n", true},
        StartUpCase{"Platform", SimStep::CoInitialize, E_FAIL,
                    "Unable to initialize the audio platform in render thread: 0x80004005\n",
                    false}),
    [](const auto& info) { return std::string(info.param.name); });

namespace {
// What the test says uses the audio, and a pipe standing for the network.
struct UseScript {
  static inline std::atomic<AudioUse> use{AudioUse{AudioUse::kNone}};
  static inline int network[2] = {-1, -1};
  static inline std::atomic<int> services{0};

  static AudioUse Use() { return use.load(); }
  static int Socket() { return network[0]; }
  static void Service() {
    char byte;
    if (read(network[0], &byte, 1) == 1) ++services;
  }
};
constexpr AudioUseHooks kScriptedUse{UseScript::Use, UseScript::Socket, UseScript::Service};

class CaptureUseTest : public CaptureTest {
 protected:
  void SetUp() override {
    CaptureTest::SetUp();
    ASSERT_EQ(pipe(UseScript::network), 0);
    UseScript::use = AudioUse{AudioUse::kNone};
    UseScript::services = 0;
    SetAudioUseHooks(&kScriptedUse);
  }
  void TearDown() override {
    CaptureTest::TearDown();
    SetAudioUseHooks(nullptr);
    close(UseScript::network[0]);
    close(UseScript::network[1]);
  }
  size_t BufferCount() const { return Buffers().size(); }
};
}  // namespace

// Audio only shown comes in the stream's own period; after a while of no use
// the stream asks for its longest period and stops, nothing is read, no
// silence is handed over, and the network wakes the thread; a listener
// starts the stream again in blocks of an uncompressed buffer.
TEST_F(CaptureUseTest, NobodyListeningPausesTheStreamAndTheNetworkWakesTheThread) {
  ASSERT_EQ(Open(1), 0);
  ASSERT_TRUE(WaitUntil([&] { return !sim_.Log("Stop spk").empty(); }));
  EXPECT_THAT(sim_.Log("Period"), ElementsAre("Period spk 500 ms"));
  const int reads = sim_.Calls(SimStep::CaptureGetBuffer);
  const size_t buffers = BufferCount();
  EXPECT_GT(buffers, 0u) << "silence while only shown";

  ASSERT_EQ(write(UseScript::network[1], "x", 1), 1);
  ASSERT_TRUE(WaitUntil([] { return UseScript::services == 1; }));
  EXPECT_EQ(sim_.Calls(SimStep::CaptureGetBuffer), reads);
  EXPECT_EQ(BufferCount(), buffers);

  UseScript::use = AudioUse{AudioUse::kStreamed, 1368};
  ASSERT_EQ(write(UseScript::network[1], "x", 1), 1);
  ASSERT_TRUE(WaitUntil([&] { return BufferCount() > buffers; }));
  EXPECT_THAT(sim_.Log("St"), ElementsAre("Start spk", "Stop spk", "Start spk"));
  // A block a little longer than an uncompressed buffer: 338 + 42 frames at 44100 Hz.
  EXPECT_THAT(sim_.Log("Period"), ElementsAre("Period spk 500 ms", "Period spk 8 ms"));
}

// While streaming, the thread asks the stream to signal once the rest of the
// nearer of its two buffers (338 and 480 frames) has arrived, counted from
// what it has taken; only shown, it asks for nothing.
TEST_F(CaptureUseTest, StreamingAsksToBeWokenAsTheNextBufferCompletes) {
  UseScript::use = AudioUse{AudioUse::kStreamed, 1368};
  sim_.Script("spk", {Ramp(500, 0, 0), Ramp(100, 0, 0), Ramp(300, 0, 0)});
  ASSERT_EQ(Open(1), 0);
  ASSERT_TRUE(WaitUntil([&] { return sim_.Log("Wake").size() == 3; }));
  // 500: 162 frames kept of an uncompressed buffer, 20 of a compressed one;
  // 600: 262 and 120; 900: 224 and 420.
  EXPECT_THAT(sim_.Log("Wake"),
              ElementsAre("Wake spk 500 176", "Wake spk 600 76", "Wake spk 900 60"));
}
