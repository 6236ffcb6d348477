// A stream on the default device follows default-device changes and device
// loss; the platform's notifications are raised from within the capture
// thread's own calls, so each one lands at a known point of the stream.
#include <algorithm>

#include "tests/capture/capture_fixture.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {
constexpr uint32_t kUncompressedFrames = 338;

// A stereo packet of `frames` frames that all carry `pcm` on both sides.
SimRead Constant(uint32_t frames, int pcm) {
  return SimRead::Packet(Samples(frames, 2, [=](uint32_t, uint32_t) { return Pcm(pcm); }));
}

::testing::AssertionResult InOrder(const std::vector<std::string>& log,
                                   const std::vector<std::string>& expected) {
  auto at = log.begin();
  for (const std::string& entry : expected) {
    at = std::find(at, log.end(), entry);
    if (at == log.end())
      return ::testing::AssertionFailure() << "missing or out of order: " << entry;
    ++at;
  }
  return ::testing::AssertionSuccess();
}
}  // namespace

class StreamSwitchTest : public CaptureTest {
 protected:
  void SetUp() override {
    CaptureTest::SetUp();
    sim_.AddEndpoint(
        {"hdmi", eRender, "HDMI (Sim)", "Digital Output", DEVICE_STATE_ACTIVE, FloatFormat(44100)});
  }

  // Runs `action` when the capture thread releases its `nth` packet.
  void AfterPacket(int nth, std::function<void()> action) {
    sim_.When(SimStep::CaptureReleaseBuffer, nth, std::move(action));
  }
  // Every switch looks the default endpoint up again; resets do not.
  size_t SwitchesMade() const { return sim_.Log("GetDefaultAudioEndpoint").size() - 1; }
  void MakeDefault(const char* id) {
    sim_.SetDefault(eRender, id);
    sim_.NotifyDefaultDeviceChanged(eRender, eMultimedia);
  }
};

// The new endpoint's audio completes the buffers the old one began.
TEST_F(StreamSwitchTest, FollowsTheNewDefaultAndKeepsPartialBuffers) {
  sim_.Script("spk", {Constant(100, 1)});
  sim_.Script("hdmi", {Constant(400, 2)});
  AfterPacket(1, [&] { MakeDefault("hdmi"); });
  ASSERT_EQ(Open(0), 0);
  ASSERT_TRUE(WaitForBuffers(2));

  const std::vector<HandedBuffer> b = Buffers();
  EXPECT_EQ(b[0].bytes.size(), 1368u);
  EXPECT_EQ(b[1].bytes.size(), 1936u);
  for (const HandedBuffer& buffer : {b[0], b[1]}) {
    EXPECT_EQ(buffer.frame(99).first, 1);
    EXPECT_EQ(buffer.frame(100).first, 2);
  }
  EXPECT_TRUE(InOrder(sim_.Log(), {"Stop spk", "UnregisterAudioSessionNotification spk",
                                   "GetDefaultAudioEndpoint render 1", "Activate hdmi",
                                   "Initialize hdmi flags=0xa0000 duration=160000",
                                   "RegisterAudioSessionNotification hdmi", "Start hdmi"}));
  EXPECT_FALSE(AudioInputEndedOnItsOwn());
}

// A new stream that has not delivered yet gets silence handed over in its
// place, but no reset: its first packet comes at its device's next block.
TEST_F(StreamSwitchTest, WaitsForTheFirstPacketOfTheNewStreamWithoutAReset) {
  sim_.Script("spk", {Constant(10, 1)});
  std::vector<SimRead> script(20, SimRead::Empty());
  script.insert(script.end(), 200, Constant(10, 2));  // one a read: no gap for a while
  sim_.Script("hdmi", script);
  AfterPacket(1, [&] { MakeDefault("hdmi"); });
  ASSERT_EQ(Open(0), 0);
  ASSERT_TRUE(WaitUntil([&] {
    const std::vector<HandedBuffer> b = Buffers();
    return std::any_of(b.begin(), b.end(), [](const HandedBuffer& buffer) {
      return buffer.frame(kUncompressedFrames - 1).first == 2;
    });
  }));

  EXPECT_THAT(Out(), Not(HasSubstr("Gap or error")));
  EXPECT_EQ(sim_.Log("Activate hdmi").size(), 1u);
  const std::vector<HandedBuffer> b = Buffers();
  EXPECT_GE(std::count_if(b.begin(), b.end(),
                          [](const HandedBuffer& buffer) { return buffer.allZero(); }),
            4);  // two silent pairs while it waited
}

// Nothing marks the new default as known after the first switch, so a second
// device loss without a default-device change waits and gives up.
TEST_F(StreamSwitchTest, FirstSwitchGoesAheadALaterOneTimesOut) {
  sim_.Script("spk", {Constant(10, 1), SimRead::Empty(), Constant(10, 1)});
  AfterPacket(1, [&] { sim_.DisconnectSessions(DisconnectReasonDeviceRemoval); });
  AfterPacket(2, [&] { sim_.DisconnectSessions(DisconnectReasonDeviceRemoval); });
  ASSERT_EQ(Open(0), 0);
  ASSERT_TRUE(WaitUntil(AudioInputEndedOnItsOwn));

  EXPECT_EQ(Occurrences("Stream switch timeout - aborting...\n"), 1u);
  EXPECT_THAT(sim_.Log("Start"), ElementsAre("Start spk", "Start spk"));
}

TEST_F(StreamSwitchTest, FormatChangeToADifferentFormatEndsCapture) {
  sim_.Script("spk", {Constant(10, 1)});
  AfterPacket(1, [&] {
    sim_.SetFormat("spk", FloatFormat(48000));
    sim_.DisconnectSessions(DisconnectReasonFormatChanged);
  });
  ASSERT_EQ(Open(0), 0);
  ASSERT_TRUE(WaitUntil(AudioInputEndedOnItsOwn));

  EXPECT_THAT(Out(), HasSubstr("New mix format doesn't match old mix format.  Aborting.\n"));
  EXPECT_THAT(Out(), Not(HasSubstr("timeout")));
}

// A device loss reported while a switch runs leaves a request behind that
// the finished switch has already served.
TEST_F(StreamSwitchTest, RequestLeftOverFromASwitchIsIgnored) {
  sim_.Script("spk", {Constant(10, 1)});
  sim_.Script("hdmi", {Constant(kUncompressedFrames, 2)});
  AfterPacket(1, [&] { MakeDefault("hdmi"); });
  sim_.When(SimStep::Stop, 1, [&] { sim_.DisconnectSessions(DisconnectReasonDeviceRemoval); });
  ASSERT_EQ(Open(0), 0);
  ASSERT_TRUE(WaitForBuffers(1));
  ASSERT_TRUE(WaitUntil([&] { return sim_.ReadsLeft("hdmi") == 0; }));

  EXPECT_EQ(Buffers()[0].frame(10).first, 2);
  EXPECT_EQ(SwitchesMade(), 1u);
  EXPECT_FALSE(AudioInputEndedOnItsOwn());
}

TEST_F(StreamSwitchTest, IgnoresOtherFlowsRolesAndReasons) {
  sim_.Script("spk", {Constant(10, 1), SimRead::Empty(), Constant(kUncompressedFrames, 1)});
  AfterPacket(1, [&] {
    sim_.SetDefault(eCapture, "mic");
    sim_.NotifyDefaultDeviceChanged(eCapture, eMultimedia);
    sim_.SetDefault(eRender, "hdmi");
    sim_.NotifyDefaultDeviceChanged(eRender, eConsole);
    sim_.DisconnectSessions(static_cast<AudioSessionDisconnectReason>(1));
  });
  ASSERT_EQ(Open(0), 0);
  ASSERT_TRUE(WaitForBuffers(1));

  EXPECT_EQ(SwitchesMade(), 0u);
}

// A reset after a gap re-opens the same endpoint and leaves the switch state
// alone: the first real switch afterwards still goes ahead without waiting.
TEST_F(StreamSwitchTest, ResetLeavesTheSwitchStateAlone) {
  std::vector<SimRead> script = {Constant(10, 1)};
  script.insert(script.end(), 10, SimRead::Empty());  // the first ends the burst
  script.push_back(Constant(10, 1));
  sim_.Script("spk", script);
  AfterPacket(2, [&] { sim_.DisconnectSessions(DisconnectReasonDeviceRemoval); });
  ASSERT_EQ(Open(0), 0);
  ASSERT_TRUE(WaitUntil([&] { return SwitchesMade() == 1 && sim_.Log("Start").size() >= 3; }));

  EXPECT_THAT(Out(), HasSubstr("Gap or error in audio data stream"));
  EXPECT_THAT(Out(), Not(HasSubstr("timeout")));
  EXPECT_FALSE(AudioInputEndedOnItsOwn());
}
