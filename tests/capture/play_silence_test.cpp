// The PlaySilence thread routine, run on the test thread: it keeps the
// default render endpoint's queue full of silence, opens again on a new
// default and after the sound server's routine events, and ends when another
// step fails.
#include "capture/play_silence.h"
#include "tests/capture/capture_fixture.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;

namespace {
constexpr char kDied[] =
    "PlaySilence thread has died. Echoplume Server may continue to work, please restart the "
    "server if you experience audio problems.";
}

// wakePeriodMs is half the time the buffer lasts: 48480 frames at 48000 Hz play for 1010 ms, so
// the wake comes after 505. padding is what is still queued at that wake and must not exceed
// bufferFrames, since the free space is their unsigned difference.
struct PeriodCase {
  uint32_t rate;
  uint32_t bufferFrames;
  uint32_t padding;
  int wakePeriodMs;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in PeriodCase's namespace;
// otherwise a failing case prints as raw bytes.
void PrintTo(const PeriodCase& c, std::ostream* os) {
  *os << c.bufferFrames << " frames at " << c.rate << " Hz";
}

class SilencePeriodTest : public CaptureTest, public ::testing::WithParamInterface<PeriodCase> {};

// Half the engine buffer between top-ups; each top-up fills what was played.
TEST_P(SilencePeriodTest, TopsUpEveryHalfBuffer) {
  const PeriodCase& c = GetParam();
  sim_.AddEndpoint({"out", eRender, "Out", std::nullopt, DEVICE_STATE_ACTIVE, FloatFormat(c.rate),
                    c.bufferFrames, c.padding});
  sim_.SetDefault(eRender, "out");
  // The first release belongs to the fill of the whole buffer, the second to the first top-up.
  // Failing that one ends the otherwise endless loop after a single wake, which is why exactly two
  // sleeps and four render calls can be expected.
  sim_.Fail(SimStep::RenderReleaseBuffer, E_FAIL, 2);

  EXPECT_EQ(PlaySilence(nullptr), E_FAIL);
  EXPECT_THAT(sim_.Sleeps(), ElementsAre(1000, c.wakePeriodMs));
  const std::string whole = std::to_string(c.bufferFrames);
  // With 12000 of 48480 frames still queued the top-up asks for 36480; asking for the whole buffer
  // again would exceed the free space, which WASAPI refuses.
  const std::string free = std::to_string(c.bufferFrames - c.padding);
  // Role 0 is eConsole. The duration counts units of 100 ns, so 10000000 asks for a buffer of one
  // second.
  EXPECT_THAT(sim_.Log(), IsSupersetOf({"GetDefaultAudioEndpoint render 0",
                                        "Initialize out flags=0x0 duration=10000000"}));
  // Flag 0x2 is AUDCLNT_BUFFERFLAGS_SILENT, which makes the engine treat the frames as silence
  // whatever the buffer holds, so nothing has to be written into it.
  EXPECT_THAT(
      sim_.Log("Render"),
      ElementsAre("Render GetBuffer " + whole, "Render ReleaseBuffer " + whole + " flags=0x2",
                  "Render GetBuffer " + free, "Render ReleaseBuffer " + free + " flags=0x2"));
  EXPECT_THAT(Out(), HasSubstr("PlaySilence thread started\n"
                               "PlaySilence: Error from second ReleaseBuffer(): 0x80004005\n"));
}

INSTANTIATE_TEST_SUITE_P(Buffers, SilencePeriodTest,
                         ::testing::Values(PeriodCase{48000, 48000, 0, 500},
                                           PeriodCase{48000, 48480, 12000, 505},
                                           PeriodCase{44100, 22050, 100, 250}),
                         [](const auto& info) {
                           return std::to_string(info.param.bufferFrames) + "FramesAt" +
                                  std::to_string(info.param.rate);
                         });

struct SilenceFailure {
  SimStep failing;
  // Counts from 1. GetBuffer and ReleaseBuffer are each called once for the initial fill and again
  // for the top-up, so 2 picks the top-up's call.
  int nthCall;
  const char* name;  // the failing step's text
};

class SilenceFailureTest : public CaptureTest,
                           public ::testing::WithParamInterface<SilenceFailure> {};

TEST_P(SilenceFailureTest, ReportsTheStepShowsTheBoxAndReleasesEverything) {
  const SilenceFailure& c = GetParam();
  // No endpoint is added here, so the later steps are reached only because the fixture brings a
  // default output. E_FAIL does not lead to another opening, so the failure ends the run.
  sim_.Fail(c.failing, E_FAIL, c.nthCall);

  EXPECT_EQ(PlaySilence(nullptr), E_FAIL);
  EXPECT_THAT(Out(), HasSubstr(std::string("PlaySilence: ") + c.name + ": 0x80004005\n"));
  EXPECT_THAT(Boxes(), ElementsAre(kDied));
  EXPECT_EQ(sim_.LiveObjects(), 0);
  // CoUninitialize must balance only a CoInitializeEx that succeeded, so a failure of that first
  // step has to leave the log without one.
  const bool platformStarted = c.failing != SimStep::CoInitialize;
  EXPECT_EQ(sim_.Log("CoUninitialize").size(), platformStarted ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, SilenceFailureTest,
    ::testing::Values(
        SilenceFailure{SimStep::CoInitialize, 1, "Error from CoInitializeEx()"},
        SilenceFailure{SimStep::CreateEnumerator, 1, "Error from CoCreateInstance()"},
        SilenceFailure{SimStep::DefaultEndpoint, 1, "Error from GetDefaultAudioEndpoint()"},
        SilenceFailure{SimStep::Activate, 1, "Error from Activate()"},
        SilenceFailure{SimStep::GetMixFormat, 1, "Error from GetMixFormat()"},
        SilenceFailure{SimStep::InitializePlain, 1, "Error from Initialize()"},
        SilenceFailure{SimStep::GetBufferSize, 1, "Error from GetBufferSize()"},
        SilenceFailure{SimStep::GetRenderService, 1, "Error from GetService()"},
        SilenceFailure{SimStep::RenderGetBuffer, 1, "Error from GetBuffer()"},
        SilenceFailure{SimStep::RenderReleaseBuffer, 1, "Error from ReleaseBuffer()"},
        SilenceFailure{SimStep::Start, 1, "Error from Start()"},
        SilenceFailure{SimStep::GetCurrentPadding, 1, "Error from GetCurrentPadding()"},
        SilenceFailure{SimStep::RenderGetBuffer, 2, "Error from second GetBuffer()"},
        SilenceFailure{SimStep::RenderReleaseBuffer, 2, "Error from second ReleaseBuffer()"}),
    [](const auto& info) { return "Step" + std::to_string(info.index); });

// The server and default-output cases fail before any stream exists, so the reopened stream makes
// Start call 1. OutputGone strikes after the first stream has started, so its reopening makes call
// 2.
struct RoutineFailure {
  const char* name;
  SimStep failing;
  HRESULT code;
  const char* line;  // what it prints, or nullptr
  int reopenStart;   // the Start call of the stream opened again
};

class SilenceRoutineTest : public CaptureTest,
                           public ::testing::WithParamInterface<RoutineFailure> {};

// No sound server, no default output, the output gone: what a desktop's sound
// server does by itself. The stream opens again after a pause, with no box
// (the sound server missing is not even a line: the network thread tells of
// it); the box comes only for the failure that ends the test.
TEST_P(SilenceRoutineTest, OpensAgainWithoutABox) {
  const RoutineFailure& c = GetParam();
  sim_.AddEndpoint({.id = "out", .friendlyName = "Out"});
  sim_.SetDefault(eRender, "out");
  sim_.Fail(c.failing, c.code, 1);
  // The reopened stream would play on without end, so its Start fails with E_FAIL, a code that
  // does end the thread.
  sim_.Fail(SimStep::Start, E_FAIL, c.reopenStart);

  EXPECT_EQ(PlaySilence(nullptr), E_FAIL);
  EXPECT_THAT(Boxes(), ElementsAre(kDied));
  EXPECT_THAT(sim_.Sleeps(), ::testing::Contains(2000));
  EXPECT_EQ(sim_.Calls(SimStep::InitializePlain), c.reopenStart);
  if (c.line) {
    EXPECT_THAT(Out(), HasSubstr(c.line));
  } else {
    // This is AUDCLNT_E_SERVICE_NOT_RUNNING as an error line would print it.
    EXPECT_THAT(Out(), ::testing::Not(HasSubstr("0x88890010")));
  }
  EXPECT_EQ(sim_.LiveObjects(), 0);
  EXPECT_EQ(sim_.Registrations(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Events, SilenceRoutineTest,
    ::testing::Values(
        RoutineFailure{"NoSoundServer", SimStep::CreateEnumerator, AUDCLNT_E_SERVICE_NOT_RUNNING,
                       nullptr, 1},
        RoutineFailure{"NoDefaultOutput", SimStep::DefaultEndpoint, E_NOTFOUND,
                       "PlaySilence: Error from GetDefaultAudioEndpoint(): 0x80070490; opening "
                       "the default output again\n",
                       1},
        RoutineFailure{"OutputGone", SimStep::GetCurrentPadding, AUDCLNT_E_DEVICE_INVALIDATED,
                       "PlaySilence: Error from GetCurrentPadding(): 0x88890004; opening the "
                       "default output again\n",
                       2}),
    [](const auto& info) { return std::string(info.param.name); });

// A new default output: the stream moves to it, saying nothing.
TEST_F(CaptureTest, PlaySilenceFollowsANewDefaultOutput) {
  sim_.AddEndpoint({.id = "out", .friendlyName = "Out"});
  sim_.AddEndpoint({.id = "phones", .friendlyName = "Phones"});
  sim_.SetDefault(eRender, "out");
  // The hook runs inside the first top-up, after "out" has started, so the Start that fails below
  // is that of "phones". The default is changed before the notice goes out, so a lookup made in
  // answer to it already finds the new endpoint.
  sim_.When(SimStep::GetCurrentPadding, 1, [&] {
    sim_.SetDefault(eRender, "phones");
    sim_.NotifyDefaultDeviceChanged(eRender, eConsole);
  });
  sim_.Fail(SimStep::Start, E_FAIL, 2);

  EXPECT_EQ(PlaySilence(nullptr), E_FAIL);
  EXPECT_THAT(sim_.Log("Initialize"), ElementsAre("Initialize out flags=0x0 duration=10000000",
                                                  "Initialize phones flags=0x0 duration=10000000"));
  EXPECT_THAT(Out(), ::testing::Not(HasSubstr("opening the default output again")));
  EXPECT_EQ(sim_.LiveObjects(), 0);
}
