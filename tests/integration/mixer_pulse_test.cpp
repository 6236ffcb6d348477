// The mixer model on the PulseAudio mixer layer, against a private daemon:
// values reach the server and come back, outside changes reach the callback
// window, input mixers line up with the capture layer's endpoints, and a
// device that goes away fails reads and writes until the mixer is reopened.
#include <gtest/gtest.h>
#include <strings.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "capture/pulse/pulse_platform.h"
#include "mixer/mixer.h"
#include "mixer/pulse/pulse_mixer.h"
#include "tests/support/pulse_daemon.h"

namespace {

using namespace std::chrono_literals;

// Null sources have no ports, so each input mixer has a single source line.
// The second source's description is longer than a mixer device name.
constexpr char kDevices[] = R"(
load-module module-null-sink sink_name=out channels=2 sink_properties=device.description=Speakers
load-module module-null-source source_name=mic channels=2 description=Mic
load-module module-null-source source_name=line channels=1 description=Line-Input-Of-The-Second-Sound-Card
set-default-sink out
)";

// Byte size of a two-channel control value, one 32-bit word per channel, so 2 * 4 = 8. The value
// calls take the size by pointer, which is why each test copies this into a variable first.
constexpr uint32_t kStereo = 2 * sizeof(uint32_t);

class MixerPulseTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    daemon_ = PulseDaemon::Start(kDevices, &error);
    ASSERT_TRUE(daemon_) << error;
    platform_ = std::make_unique<PulseMixerPlatform>();
    SetMixerPlatform(platform_.get());
  }
  // The mixer layer is handed a raw pointer, so it is cleared here, before the fixture's members
  // are destroyed. GoogleTest runs this even when SetUp failed half way.
  void TearDown() override { SetMixerPlatform(nullptr); }

  // A failing command is recorded but does not end the test, since ASSERT needs a void function.
  // The list must not be empty, because the failure text reads its first element.
  std::string Pactl(const std::vector<std::string>& arguments) {
    std::string output;
    EXPECT_EQ(daemon_->Pactl(arguments, &output), 0) << arguments.front();
    return output;
  }

  // Handles queued messages until a control change for `id` arrives.
  bool ChangeArrives(uint32_t id) {
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    bool seen = false;
    while (!seen && std::chrono::steady_clock::now() < deadline) {
      // Waiting in 100 ms slices lets the loop look at the 3 s deadline again even if no message
      // comes.
      window_.Wait(100ms);
      window_.Drain([&](const MixerMessageQueue::Message& message) {
        // Once true, the flag stays true: with changes for ids 5 and 6 in one drain, waiting for 5
        // must not be undone by 6.
        seen = seen || (message.message == MM_MIXM_CONTROL_CHANGE && message.id == id);
      });
    }
    return seen;
  }

  std::unique_ptr<PulseDaemon> daemon_;
  std::unique_ptr<PulseMixerPlatform> platform_;
  MixerMessageQueue window_;
};

TEST_F(MixerPulseTest, OutputVolumeRoundTripsThroughTheServer) {
  CMixer mixer;
  ASSERT_EQ(mixer.Open(0, &window_, false), 0);
  const int d = mixer.chosenDestination;
  MIXERCAPSA caps;
  // Success is 48 here, not 0 as with the other calls.
  ASSERT_EQ(mixer.GetCaps(&caps), 48);
  EXPECT_STREQ(caps.szPname, "Speakers");
  ASSERT_EQ(mixer.GetDestinationControlCount(d), 2);
  EXPECT_EQ(mixer.GetSourceCount(d), 0);

  uint32_t volume[2];
  uint32_t size = kStereo;
  ASSERT_EQ(mixer.GetDestinationControlValue(d, 0, volume, &size), 0);
  EXPECT_EQ(volume[0], 65535u);
  // Against a full scale of 65535 these are one half and one quarter. The two channels differ so
  // that a swap or an averaged volume would show.
  const uint32_t wanted[2] = {32768, 16384};
  ASSERT_EQ(mixer.SetDestinationControlValue(d, 0, wanted, &size), 0);

  const std::string reported = Pactl({"get-sink-volume", "out"});
  // The percentage is padded to three places, hence the two spaces before 50 and 25.
  EXPECT_NE(reported.find("/  50% /"), std::string::npos) << reported;
  EXPECT_NE(reported.find("/  25% /"), std::string::npos) << reported;
  ASSERT_EQ(mixer.GetDestinationControlValue(d, 0, volume, &size), 0);
  // The mixer's full scale is 65535 while PulseAudio's normal volume is 65536, so a value may move
  // by one when converted there and back.
  EXPECT_NEAR(volume[0], wanted[0], 1);
  EXPECT_NEAR(volume[1], wanted[1], 1);
}

TEST_F(MixerPulseTest, OutsideChangesReachTheWindowWithTheControlsId) {
  CMixer mixer;
  ASSERT_EQ(mixer.Open(0, &window_, false), 0);
  const int d = mixer.chosenDestination;
  const int64_t volumeId = mixer.GetDestinationControlId(d, 0);
  const int64_t muteId = mixer.GetDestinationControlId(d, 1);
  // Ids are read as int64_t so that a negative result stays apart from a valid 32-bit id. The
  // check has to come before the casts below.
  ASSERT_GE(muteId, 0);

  // The command runs as a separate client, so the mixer can learn of this change only from the
  // server.
  Pactl({"set-sink-mute", "out", "1"});
  EXPECT_TRUE(ChangeArrives(static_cast<uint32_t>(muteId)));
  uint32_t mute[2];
  uint32_t size = kStereo;
  ASSERT_EQ(mixer.GetControlValue(static_cast<uint32_t>(muteId), mute, &size), 0);
  EXPECT_EQ(mute[0], 1u);

  Pactl({"set-sink-volume", "out", "30%"});
  EXPECT_TRUE(ChangeArrives(static_cast<uint32_t>(volumeId)));
}

TEST_F(MixerPulseTest, InputMixersFollowTheCaptureEndpointsWithOneLineEach) {
  // The capture layer's capture endpoints, in its order.
  PulsePlatform capture;
  IMMDeviceEnumerator* enumerator = nullptr;
  ASSERT_EQ(capture.CreateDeviceEnumerator(&enumerator), S_OK);
  IMMDeviceCollection* endpoints = nullptr;
  ASSERT_EQ(enumerator->EnumAudioEndpoints(eCapture, DEVICE_STATE_ACTIVE, &endpoints), S_OK);
  uint32_t count = 0;
  endpoints->GetCount(&count);
  std::vector<std::string> names;
  for (uint32_t i = 0; i < count; ++i) {
    IMMDevice* device = nullptr;
    IPropertyStore* store = nullptr;
    PROPVARIANT name;
    endpoints->Item(i, &device);
    device->OpenPropertyStore(&store);
    store->GetValue(PropertyKey::PKEY_Device_FriendlyName, &name);
    // The text is copied before PropVariantClear releases the string it points to.
    names.emplace_back(name.pszVal);
    PropVariantClear(&name);
    store->Release();
    device->Release();
  }
  endpoints->Release();
  enumerator->Release();
  // Just mic and line: the monitor of the sink "out" must not be listed as an input.
  ASSERT_EQ(names.size(), 2u);

  // Runs one step past the last name on purpose: with two inputs, k = 2 must be refused with -1.
  for (uint32_t k = 0; k <= names.size(); ++k) {
    CMixer mixer;
    if (k == names.size()) {
      EXPECT_EQ(mixer.Open(k, &window_, true), -1);
      break;
    }
    ASSERT_EQ(mixer.Open(k, &window_, true), 0);
    MIXERCAPSA caps;
    mixer.GetCaps(&caps);
    // The name field keeps 31 characters and a terminator. "Mic" stays at 3, while the second
    // source's 35 characters are cut to 31.
    EXPECT_EQ(strlen(caps.szPname), std::min<size_t>(names[k].size(), 31));
    EXPECT_EQ(strncasecmp(caps.szPname, names[k].c_str(), strlen(caps.szPname)), 0);

    const int d = mixer.chosenDestination;
    ASSERT_EQ(mixer.GetSourceCount(d), 1);
    ASSERT_EQ(mixer.GetDestinationControlCount(d), 1);
    MIXERLINEA line;
    ASSERT_EQ(mixer.GetSourceLine(d, 0, &line), 0);
    char text[100];
    uint32_t size = sizeof text;
    ASSERT_EQ(mixer.GetDestinationControlValue(d, 0, text, &size), 0);
    // The multiplexer's value is text: the name of the selected source line. With one line per
    // mixer it can only be that line, and writing the same name back must be accepted.
    EXPECT_STREQ(text, line.szName);
    EXPECT_EQ(mixer.SetDestinationControlValue(d, 0, text, &size), 0);
  }
}

TEST_F(MixerPulseTest, SourceMuteIsTheSourceLinesMute) {
  CMixer mixer;
  ASSERT_EQ(mixer.Open(0, &window_, true), 0);
  const int d = mixer.chosenDestination;
  uint32_t mute[2];
  uint32_t size = kStereo;
  ASSERT_EQ(mixer.GetSourceControlValue(d, 0, 1, mute, &size), 0);
  const int64_t muteId = mixer.GetSourceControlId(d, 0, 1);
  // Both channels are set, as the server has one mute switch for the whole source.
  mute[0] = mute[1] = 1;
  ASSERT_EQ(mixer.SetControlValue(static_cast<uint32_t>(muteId), mute, &size), 0);
  EXPECT_EQ(Pactl({"get-source-mute", "mic"}), "Mute: yes\n");
  // The mixer's own write comes back as a control change too, not only changes made by other
  // programs.
  EXPECT_TRUE(ChangeArrives(static_cast<uint32_t>(muteId)));
}

TEST_F(MixerPulseTest, VanishedDeviceFailsReadsAndWritesUntilReopened) {
  const int module = daemon_->LoadModule("module-null-sink", "sink_name=gone");
  ASSERT_GE(module, 0);
  // Makes the new sink the one that output mixer 0 opens, so that unloading it hits the open
  // mixer.
  ASSERT_TRUE(daemon_->SetDefaultSink("gone"));
  CMixer mixer;
  ASSERT_EQ(mixer.Open(0, &window_, false), 0);
  const int d = mixer.chosenDestination;
  uint32_t volume[2];
  uint32_t size = kStereo;
  ASSERT_EQ(mixer.GetDestinationControlValue(d, 0, volume, &size), 0);

  ASSERT_TRUE(daemon_->UnloadModule(module));
  // Nothing waits between the unload and this read, so the very first call after the loss must
  // already fail.
  EXPECT_EQ(mixer.GetDestinationControlValue(d, 0, volume, &size), -1);
  EXPECT_EQ(mixer.SetDestinationControlValue(d, 0, volume, &size), -1);

  // The same CMixer is opened again without being closed, and lands on the remaining sink. The
  // destination is read afresh below because `d` belongs to the earlier open.
  ASSERT_EQ(mixer.Open(0, &window_, false), 0);
  MIXERCAPSA caps;
  mixer.GetCaps(&caps);
  EXPECT_STREQ(caps.szPname, "Speakers");
  EXPECT_EQ(mixer.GetDestinationControlValue(mixer.chosenDestination, 0, volume, &size), 0);
}

// Builds the table from a hand-made DeviceInfo and needs no daemon, which is how ports can be
// covered that null sources lack.
TEST(PulseMixerTableTest, SourcePortsBecomeMultiplexerItemsAndSourceLines) {
  DeviceInfo source;
  source.kind = DeviceKind::kSource;
  source.description = "Built-in Audio Analog Stereo";
  source.spec.channels = 2;
  source.ports = {{"analog-input-mic", "Microphone"}, {"analog-input-linein", "Line In"}};
  const MixerTableDevice table = PulseMixerTable(source, true, 0x30000);

  ASSERT_EQ(table.destinations.size(), 1u);
  const MixerTableLine& waveIn = table.destinations[0];
  EXPECT_EQ(waveIn.componentType, MIXERLINE_COMPONENTTYPE_DST_WAVEIN);
  ASSERT_EQ(waveIn.controls.size(), 1u);
  EXPECT_EQ(waveIn.controls[0].type, MIXERCONTROL_CONTROLTYPE_MUX);
  EXPECT_EQ(waveIn.controls[0].items, (std::vector<std::string>{"Microphone", "Line In"}));
  ASSERT_EQ(waveIn.sources.size(), 2u);
  std::vector<uint32_t> ids{waveIn.controls[0].id};
  for (const MixerTableLine& line : waveIn.sources) {
    EXPECT_EQ(line.channels, 2u);
    for (const MixerTableControl& control : line.controls) ids.push_back(control.id);
  }
  EXPECT_EQ(waveIn.sources[1].name, "Line In");
  // Ids count up from the base plus one: the multiplexer takes 0x30001, then the controls of the
  // two source lines follow in line order, 0x30002 to 0x30005.
  EXPECT_EQ(ids, (std::vector<uint32_t>{0x30001, 0x30002, 0x30003, 0x30004, 0x30005}));
}

}  // namespace
