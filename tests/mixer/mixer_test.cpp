// The mixer model on the table-driven mixer layer: destination choice,
// loading, values by id with their result codes, the multiplexer by item
// text, and platform failures.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mixer/mixer.h"
#include "mixer/sim/sim_mixer.h"
#include "tests/mixer/mixer_tables.h"
#include "tests/support/recording_window.h"
#include "tests/support/stdout_capture.h"
#include "ui/main_window.h"

namespace {

constexpr uint32_t kSpeakers = MIXERLINE_COMPONENTTYPE_DST_SPEAKERS;
constexpr uint32_t kWaveIn = MIXERLINE_COMPONENTTYPE_DST_WAVEIN;
constexpr uint32_t kVoiceIn = MIXERLINE_COMPONENTTYPE_DST_VOICEIN;
constexpr uint32_t kHeadphones = 5;
constexpr uint32_t kPeakMeter = 0x10010001;

// Output device 0: speakers (volume 1, mute 2, and a source line the model
// must not load). Input device 0: wave in with a multiplexer (10) over
// three sources (volume 11/21/31, mute 12/22/32).
SimMixerDevice Speakers() {
  return {{"Speakers (Sim Audio)",
           {Line(kSpeakers, "Master Volume", {Volume(1), Mute(2)}, {Source("Wave", 3)})}},
          {{1, {65535, 32767}}}};
}

SimMixerDevice Recorder() {
  return {{"Line In (Sim Audio)",
           {Line(kWaveIn, "Recording Control", {Mux(10, {"Microphone", "Line In", "CD Audio"})},
                 {Source("Microphone", 11), Source("Line In", 21), Source("CD Audio", 31)})}},
          {{10, {0, 1, 0}}}};
}

class MixerTest : public testing::Test {
 protected:
  void Install(std::vector<SimMixerDevice> waveOut, std::vector<SimMixerDevice> waveIn,
               uint32_t deviceCount = 2) {
    sim_ = std::make_unique<SimMixerPlatform>(deviceCount, std::move(waveOut), std::move(waveIn));
    SetMixerPlatform(sim_.get());
    SetMessageBoxWindow(&window_);
  }
  void TearDown() override {
    SetMessageBoxWindow(nullptr);
    SetMixerPlatform(nullptr);
  }

  std::unique_ptr<SimMixerPlatform> sim_;
  RecordingWindow window_;
  StdoutCapture stdout_;
};

TEST_F(MixerTest, OutputChoosesSpeakersWithItsOwnControlsAndNoSources) {
  Install({Speakers()}, {});
  CMixer mixer;
  ASSERT_EQ(mixer.Open(0, nullptr, false), 0);

  EXPECT_EQ(mixer.chosenDestination, 0);
  EXPECT_EQ(mixer.GetSourceCount(0), 0);
  EXPECT_EQ(mixer.GetDestinationControlCount(0), 2);
  EXPECT_EQ(mixer.GetDestinationControlId(0, 0), 1);
  EXPECT_EQ(mixer.GetDestinationControlId(0, 1), 2);
  MIXERCONTROLA control;
  EXPECT_EQ(mixer.GetDestinationControl(0, 0, &control), 2);
  EXPECT_EQ(control.dwControlType, MIXERCONTROL_CONTROLTYPE_VOLUME);
  EXPECT_EQ(mixer.GetDestinationControl(0, 2, &control), -1);
  MIXERCAPSA caps;
  EXPECT_EQ(mixer.GetCaps(&caps), 48);
  EXPECT_STREQ(caps.szPname, "Speakers (Sim Audio)");

  uint32_t volume[2];
  uint32_t size = sizeof volume;
  EXPECT_EQ(mixer.GetDestinationControlValue(0, 0, volume, &size), 0);
  EXPECT_EQ(volume[0], 65535u);
  EXPECT_EQ(volume[1], 32767u);
  EXPECT_EQ(stdout_.Text(),
            "GetDestinationDetails: Mixer name Speakers (Sim Audio)\n"
            "  Mixer destination Master Volume (Master Volume)\n"
            "GetControlInfo: Mixer line Master Volume\n"
            "Mixer destination for output is SPEAKERS\n");
}

TEST_F(MixerTest, DestinationChoice) {
  struct Case {
    bool input;
    std::vector<uint32_t> types;
    int chosen;
    const char* line;
  };
  const Case cases[] = {
      {true, {kVoiceIn, kWaveIn}, 1, "Mixer destination for input is WAVEIN\n"},
      {true, {kSpeakers, kVoiceIn}, 1, "Mixer destination for input is VOICEIN\n"},
      {false, {kWaveIn, kSpeakers, kSpeakers}, 1, "Mixer destination for output is SPEAKERS\n"},
      {false, {kWaveIn, kVoiceIn}, 1, "Warning: No suitable mixer destination found for output\n"},
      {true,
       {kSpeakers, kHeadphones},
       1,
       "Warning: No suitable mixer destination found for input\n"},
  };
  for (const Case& c : cases) {
    SimMixerDevice device{{"Sim", {}}};
    uint32_t id = 1;
    for (uint32_t type : c.types) {
      device.table.destinations.push_back(Line(type, "Line", {Volume(id)}, {Source("In", id + 1)}));
      id += 10;
    }
    Install({device}, {device});
    CMixer mixer;
    stdout_.Clear();
    ASSERT_EQ(mixer.Open(0, nullptr, c.input), 0);
    EXPECT_EQ(mixer.chosenDestination, c.chosen) << c.line;
    EXPECT_NE(stdout_.Text().find(c.line), std::string::npos) << stdout_.Text();
  }
}

TEST_F(MixerTest, DestinationOfAnotherKindKeepsNoOwnControls) {
  SimMixerDevice device{{"Sim", {Line(kHeadphones, "Phones", {Volume(1)}, {Source("In", 2)})}}};
  Install({device}, {});
  CMixer mixer;
  ASSERT_EQ(mixer.Open(0, nullptr, false), 0);
  EXPECT_EQ(mixer.GetDestinationControlCount(0), 0);
  EXPECT_EQ(mixer.GetSourceCount(0), 1);
  EXPECT_EQ(mixer.GetSourceControlId(0, 0, 1), 3);
}

TEST_F(MixerTest, MultiplexerReadsTheSelectedItemAndIsWrittenByItemText) {
  Install({}, {Recorder()});
  CMixer mixer;
  ASSERT_EQ(mixer.Open(0, nullptr, true), 0);
  ASSERT_EQ(mixer.GetDestinationControlCount(0), 1);
  MIXERLINEA line;
  ASSERT_EQ(mixer.GetSourceLine(0, 2, &line), 0);
  EXPECT_STREQ(line.szName, "CD Audio");

  char text[100];
  uint32_t size = sizeof text;
  ASSERT_EQ(mixer.GetDestinationControlValue(0, 0, text, &size), 0);
  EXPECT_STREQ(text, "Line In");
  // With several selected the last one wins.
  sim_->SetValue(true, 0, 10, {1, 0, 1});
  ASSERT_EQ(mixer.GetDestinationControlValue(0, 0, text, &size), 0);
  EXPECT_STREQ(text, "CD Audio");

  const char microphone[100] = "Microphone";
  size = sizeof microphone;
  EXPECT_EQ(mixer.SetDestinationControlValue(0, 0, microphone, &size), 0);
  EXPECT_EQ(sim_->Value(true, 0, 10), (std::vector<uint32_t>{1, 0, 0}));

  const int writes = sim_->WriteCount();
  stdout_.Clear();
  const char unknown[100] = "Phone Line";
  EXPECT_EQ(mixer.SetDestinationControlValue(0, 0, unknown, &size), 0);
  EXPECT_EQ(stdout_.Text(), "Could not set input multiplexer source 'Phone Line', not found\n");
  EXPECT_EQ(sim_->WriteCount(), writes);
  EXPECT_EQ(sim_->Value(true, 0, 10), (std::vector<uint32_t>{1, 0, 0}));
}

TEST_F(MixerTest, ValueResultCodes) {
  Install({Speakers()}, {Recorder()});
  CMixer mixer;
  ASSERT_EQ(mixer.Open(0, nullptr, true), 0);
  uint32_t value[2] = {7, 7};

  // Never read: refused, and nothing reaches the device.
  uint32_t size = sizeof value;
  EXPECT_EQ(mixer.SetControlValue(21, value, &size), -1);
  EXPECT_EQ(sim_->WriteCount(), 0);

  size = 4;
  EXPECT_EQ(mixer.GetControlValue(21, value, &size), -2);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(mixer.SetControlValue(21, value, &size), -1);

  size = sizeof value;
  EXPECT_EQ(mixer.GetControlValue(99, value, &size), -3);
  EXPECT_EQ(size, 0u);

  // A source's control is found from the mixer; once read it can be written.
  size = sizeof value;
  ASSERT_EQ(mixer.GetControlValue(21, value, &size), 0);
  value[0] = 1000;
  value[1] = 2000;
  EXPECT_EQ(mixer.SetControlValue(21, value, &size), 0);
  EXPECT_EQ(sim_->Value(true, 0, 21), (std::vector<uint32_t>{1000, 2000}));
  size = 4;
  EXPECT_EQ(mixer.SetControlValue(21, value, &size), -2);
  EXPECT_EQ(size, 8u);

  EXPECT_EQ(mixer.GetSourceControlValue(0, 2, 1, value, &size), 0);
  EXPECT_EQ(mixer.GetSourceControlValue(0, 3, 0, value, &size), -1);
  EXPECT_EQ(mixer.GetDestinationControlValue(1, 0, value, &size), -1);
}

TEST_F(MixerTest, PlatformFailures) {
  struct Case {
    const char* name;
    SimMixerCall call;
  };
  const Case refusals[] = {
      {"open", SimMixerCall::kOpen},
      {"caps", SimMixerCall::kGetDevCaps},
      {"line", SimMixerCall::kGetLineInfo},
      {"controls", SimMixerCall::kGetLineControls},
  };
  for (const Case& c : refusals) {
    Install({}, {Recorder()});
    sim_->Fail(c.call);
    CMixer mixer;
    EXPECT_EQ(mixer.Open(0, nullptr, true), -1) << c.name;
    if (c.call == SimMixerCall::kGetLineInfo) {
      EXPECT_EQ(window_.boxes(), std::vector<std::string>{"mixerGetLineInfo call failed!"});
      EXPECT_EQ(window_.boxCaptions(), std::vector<std::string>{"Error"});
    }
    window_.ClearBoxes();
  }

  Install({}, {Recorder()});
  CMixer mixer;
  ASSERT_EQ(mixer.Open(0, nullptr, true), 0);
  char text[100];
  uint32_t size = sizeof text;
  sim_->Fail(SimMixerCall::kGetListText);
  EXPECT_EQ(mixer.GetDestinationControlValue(0, 0, text, &size), -1);
  sim_->Fail(SimMixerCall::kGetListText, false);
  ASSERT_EQ(mixer.GetDestinationControlValue(0, 0, text, &size), 0);
  sim_->Fail(SimMixerCall::kSetControlDetails);
  EXPECT_EQ(mixer.SetDestinationControlValue(0, 0, text, &size), -1);
}

TEST_F(MixerTest, DevicesThatCannotBeModelled) {
  Install({{{"Empty", {}}}, {{"Meter", {Line(kSpeakers, "Out", {{.id = 1, .type = kPeakMeter}})}}}},
          {}, 2);
  CMixer empty;
  EXPECT_EQ(empty.Open(0, nullptr, false), -1);
  EXPECT_EQ(window_.boxes(), std::vector<std::string>{"Mixer has no destinations!"});
  EXPECT_EQ(window_.boxCaptions(), std::vector<std::string>{"Error"});
  CMixer meter;
  EXPECT_EQ(meter.Open(1, nullptr, false), -1);
  EXPECT_EQ(meter.Open(2, nullptr, false), -1);

  Install({Speakers()}, {}, 0);
  CMixer none;
  MIXERCAPSA caps;
  EXPECT_EQ(none.Open(0, nullptr, false), -1);
  EXPECT_EQ(none.GetCaps(&caps), -1);
}

TEST_F(MixerTest, VanishedDeviceFailsReadsAndWrites) {
  Install({Speakers()}, {});
  CMixer mixer;
  ASSERT_EQ(mixer.Open(0, nullptr, false), 0);
  uint32_t value[2];
  uint32_t size = sizeof value;
  ASSERT_EQ(mixer.GetControlValue(1, value, &size), 0);
  sim_->Remove(false, 0);
  EXPECT_EQ(mixer.GetControlValue(1, value, &size), -1);
  EXPECT_EQ(mixer.SetControlValue(1, value, &size), -1);
  EXPECT_EQ(mixer.Open(0, nullptr, false), -1);
  EXPECT_EQ(mixer.chosenDestination, -1);
}

}  // namespace
