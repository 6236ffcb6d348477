// The mixer model on the sim device volumes: the lines a sink and a source
// give, values by control id with their result codes, the multiplexer by item
// text, devices of the other kind or gone, and which controls a change names.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "mixer/mixer.h"
#include "pulse/sim/sim_device_volumes.h"
#include "tests/mixer/sim_devices.h"
#include "tests/support/stdout_capture.h"

namespace {

// Pairs of port name and description. The name is what `activePort` holds; the description is the
// text shown as line name and multiplexer item.
const std::vector<DevicePort> kRecorderPorts = {
    {"analog-input-mic", "Microphone"}, {"analog-input-linein", "Line In"}, {"cd", "CD Audio"}};

// Each test gets a fresh set of two sinks and two sources with 2, 6, 2 and 1 channels, so writes,
// removals and forced failures in one test don't reach the next.
class MixerTest : public testing::Test {
 protected:
  void SetUp() override {
    sim_ = std::make_unique<SimDeviceVolumes>(
        std::vector<DeviceVolume>{
            SimSink("speakers", "Speakers (Sim Audio)", {65535, 32767}),
            SimSink("surround", "Surround", {40000, 40000, 1000, 1000, 40000, 40000}),
            SimSource("recorder", "Line In (Sim Audio)", {30000, 30000}, kRecorderPorts,
                      "analog-input-linein"),
            SimSource("mic", "USB Microphone", {20000})},
        "sink:speakers");
    // Only a raw pointer is handed over and `sim_` stays the owner, so TearDown has to take it
    // back before the fixture's members are destroyed.
    SetDeviceVolumes(sim_.get());
  }
  void TearDown() override { SetDeviceVolumes(nullptr); }

  static uint32_t ControlId(const CMixer& mixer, size_t line, size_t control) {
    return mixer.lines().at(line).controls.at(control).id;
  }

  std::unique_ptr<SimDeviceVolumes> sim_;
  StdoutCapture stdout_;
};

TEST_F(MixerTest, OutputIsOneSpeakersLineWithTheSinksVolumeAndMute) {
  CMixer mixer;
  ASSERT_EQ(mixer.Open("sink:speakers", nullptr, false), 0);
  EXPECT_EQ(mixer.chosenDestination, 0);
  // An open output counts 0 sources; -1 is kept for a mixer that is not open.
  EXPECT_EQ(mixer.GetSourceCount(0), 0);
  MixerLine line;
  ASSERT_EQ(mixer.GetDestinationLine(0, &line), 0);
  EXPECT_EQ(line.componentType, MIXERLINE_COMPONENTTYPE_DST_SPEAKERS);
  EXPECT_EQ(line.name, "Speakers (Sim Audio)");
  EXPECT_EQ(line.channels, 2u);
  ASSERT_EQ(line.controls.size(), 2u);
  EXPECT_EQ(line.controls[0].type, MIXERCONTROL_CONTROLTYPE_VOLUME);
  EXPECT_EQ(line.controls[0].maximum, 65535u);
  EXPECT_EQ(line.controls[1].type, MIXERCONTROL_CONTROLTYPE_MUTE);
  EXPECT_EQ(mixer.GetDestinationControlId(0, 1), line.controls[1].id);
  EXPECT_EQ(mixer.GetDestinationControlId(0, 2), -1);
  EXPECT_EQ(mixer.GetDestinationLine(1, &line), -1);

  std::vector<uint32_t> value;
  ASSERT_EQ(mixer.GetControlValue(ControlId(mixer, 0, 0), &value), 0);
  EXPECT_EQ(value, (std::vector<uint32_t>{65535, 32767}));
  ASSERT_EQ(mixer.GetControlValue(ControlId(mixer, 0, 1), &value), 0);
  // Mute is a single flag on the device but is read as one value per channel, hence two zeros for
  // this stereo sink.
  EXPECT_EQ(value, (std::vector<uint32_t>{0, 0}));
  EXPECT_EQ(stdout_.Text(),
            "GetDestinationDetails: Mixer name Speakers (Sim Audio)\n"
            "Mixer destination for output is SPEAKERS\n");

  // Opened again on an unchanged device: the same lines and ids, said once.
  const std::vector<MixerLine> before = mixer.lines();
  ASSERT_EQ(mixer.Open("sink:speakers", nullptr, false), 0);
  EXPECT_EQ(mixer.lines(), before);
  EXPECT_EQ(stdout_.Text(),
            "GetDestinationDetails: Mixer name Speakers (Sim Audio)\n"
            "Mixer destination for output is SPEAKERS\n");
  // Another mixer's change messages never name this one's controls.
  CMixer other;
  ASSERT_EQ(other.Open("sink:speakers", nullptr, false), 0);
  EXPECT_NE(ControlId(other, 0, 0), ControlId(mixer, 0, 0));
}

TEST_F(MixerTest, InputHasASourceLinePerPortAndTheMultiplexerSwitchesThePort) {
  CMixer mixer;
  ASSERT_EQ(mixer.Open("source:recorder", nullptr, true), 0);
  MixerLine line;
  ASSERT_EQ(mixer.GetDestinationLine(0, &line), 0);
  EXPECT_EQ(line.componentType, MIXERLINE_COMPONENTTYPE_DST_WAVEIN);
  // The input's destination line carries the multiplexer alone; volume and mute sit on the source
  // lines.
  ASSERT_EQ(line.controls.size(), 1u);
  EXPECT_EQ(line.controls[0].type, MIXERCONTROL_CONTROLTYPE_MUX);
  ASSERT_EQ(mixer.GetSourceCount(0), 3);
  std::vector<std::string> names;
  for (int s = 0; s < 3; ++s) {
    ASSERT_EQ(mixer.GetSourceLine(0, s, &line), 0);
    EXPECT_EQ(line.channels, 2u);
    EXPECT_EQ(line.controls.size(), 2u);
    names.push_back(line.name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Microphone", "Line In", "CD Audio"}));
  EXPECT_EQ(mixer.GetSourceLine(0, 3, &line), -1);

  std::string text;
  ASSERT_EQ(mixer.GetDestinationControlValue(0, 0, &text), 0);
  EXPECT_EQ(text, "Line In");
  // The item is given by its description and ends up on the device as the port's name:
  // "Microphone" becomes "analog-input-mic".
  EXPECT_EQ(mixer.SetDestinationControlValue(0, 0, "Microphone"), 0);
  EXPECT_EQ(sim_->Device("source:recorder").activePort, "analog-input-mic");
  // The port in use already, and an item no port has: nothing is written.
  const int writes = sim_->WriteCount();
  EXPECT_EQ(mixer.SetDestinationControlValue(0, 0, "Microphone"), 0);
  // Drops what opening printed, so that the comparison below sees the one message of the refused
  // item.
  stdout_.Clear();
  // An unknown item still returns 0; the printed message and the unchanged write count are what
  // tell it from a real switch.
  EXPECT_EQ(mixer.SetDestinationControlValue(0, 0, "Phone Line"), 0);
  EXPECT_EQ(stdout_.Text(), "Could not set input multiplexer source 'Phone Line', not found\n");
  EXPECT_EQ(sim_->WriteCount(), writes);

  // A source without ports is its own one line.
  ASSERT_EQ(mixer.Open("source:mic", nullptr, true), 0);
  // The line takes the device's own description and channel count, and the multiplexer has that
  // description as its item.
  ASSERT_EQ(mixer.GetSourceCount(0), 1);
  ASSERT_EQ(mixer.GetSourceLine(0, 0, &line), 0);
  EXPECT_EQ(line.name, "USB Microphone");
  EXPECT_EQ(line.channels, 1u);
  ASSERT_EQ(mixer.GetDestinationControlValue(0, 0, &text), 0);
  EXPECT_EQ(text, "USB Microphone");
  EXPECT_EQ(mixer.SetDestinationControlValue(0, 0, "USB Microphone"), 0);
  EXPECT_EQ(sim_->WriteCount(), writes);
}

TEST_F(MixerTest, ValuesByIdAndTheirResultCodes) {
  CMixer surround;
  ASSERT_EQ(surround.Open("sink:surround", nullptr, false), 0);
  const uint32_t volume = ControlId(surround, 0, 0);
  const uint32_t mute = ControlId(surround, 0, 1);
  // Two items for six channels: the others get the louder of the two.
  ASSERT_EQ(surround.SetControlValue(volume, {50000, 30000}), 0);
  // Channels 0 and 1 take their own items; channels 2 to 5 have none and take max(50000, 30000) =
  // 50000.
  EXPECT_EQ(sim_->Device("sink:surround").levels,
            (std::vector<uint32_t>{50000, 30000, 50000, 50000, 50000, 50000}));
  ASSERT_EQ(surround.SetControlValue(mute, {1, 1}), 0);
  EXPECT_TRUE(sim_->Device("sink:surround").mute);
  std::vector<uint32_t> value;
  ASSERT_EQ(surround.GetControlValue(mute, &value), 0);
  EXPECT_EQ(value, std::vector<uint32_t>(6, 1));

  // An id that no control of this mixer has gives -3, while a known control whose device or type
  // refuses the call gives -1.
  EXPECT_EQ(surround.GetControlValue(volume + 99, &value), -3);
  EXPECT_EQ(surround.SetControlValue(volume + 99, {1, 1}), -3);
  CMixer recorder;
  ASSERT_EQ(recorder.Open("source:recorder", nullptr, true), 0);
  EXPECT_EQ(recorder.SetControlValue(ControlId(recorder, 0, 0), {1}), -1);  // the multiplexer

  sim_->FailWrites();
  EXPECT_EQ(surround.SetControlValue(volume, {1, 1}), -1);
  sim_->FailWrites(false);
  // The open mixer keeps its lines after the device is gone, so the id is still found and the call
  // fails with -1. The failed Open below clears the lines, and the same id then gives -3.
  sim_->Remove("sink:surround");
  EXPECT_EQ(surround.GetControlValue(volume, &value), -1);
  EXPECT_EQ(surround.SetControlValue(volume, {1, 1}), -1);
  EXPECT_EQ(surround.Open("sink:surround", nullptr, false), -1);
  EXPECT_EQ(surround.chosenDestination, -1);
  EXPECT_TRUE(surround.lines().empty());
  EXPECT_EQ(surround.GetControlValue(volume, &value), -3);
}

TEST_F(MixerTest, DevicesOfTheOtherKindOrNoneDoNotOpen) {
  CMixer mixer;
  // The last argument asks for an input, so a source opened with false and a sink opened with true
  // are both of the wrong kind.
  EXPECT_EQ(mixer.Open("source:mic", nullptr, false), -1);
  EXPECT_EQ(mixer.Open("sink:speakers", nullptr, true), -1);
  EXPECT_EQ(mixer.Open("", nullptr, false), -1);
  EXPECT_EQ(mixer.chosenDestination, -1);
  EXPECT_EQ(mixer.GetSourceCount(0), -1);
  EXPECT_EQ(mixer.GetDestinationControlId(0, 0), -1);
}

// Levels name every line's volume, mute every line's mute, the port the
// multiplexer; another device's change names nothing, nor one after close.
TEST_F(MixerTest, ChangeMessagesNameTheControlsAChangeTouched) {
  // Declared before the mixer that is given its address, so it is destroyed after it.
  MessageQueue window;
  CMixer mixer;
  ASSERT_EQ(mixer.Open("source:recorder", &window, true), 0);
  // A local copy that is edited step by step. Each Change passes it with one more field altered,
  // so the messages of a step can be traced to that field.
  DeviceVolume device = sim_->Device("source:recorder");
  const auto ids = [&](size_t control) {
    std::vector<uint32_t> all;
    for (size_t line = 1; line < mixer.lines().size(); ++line) {
      all.push_back(ControlId(mixer, line, control));
    }
    return all;
  };

  device.levels = {10000, 10000};
  sim_->Change(device);
  // Taking the changes also empties the queue, so each step sees its own messages only.
  EXPECT_EQ(window.TakeChanges(), ids(0));
  device.mute = true;
  sim_->Change(device);
  EXPECT_EQ(window.TakeChanges(), ids(1));
  device.activePort = "cd";
  sim_->Change(device);
  EXPECT_EQ(window.TakeChanges(), std::vector<uint32_t>{ControlId(mixer, 0, 0)});
  sim_->Change(sim_->Device("source:mic"));
  EXPECT_TRUE(window.TakeChanges().empty());
  // The program's own write is reported as anyone's.
  ASSERT_EQ(mixer.SetControlValue(ids(1).front(), {0, 0}), 0);
  EXPECT_EQ(window.TakeChanges(), ids(1));

  ASSERT_EQ(mixer.Open("source:gone", &window, true), -1);
  // `device` still says muted while the write above unmuted the sim, so this is a real change; the
  // queue stays empty because the failed Open ended the reporting.
  sim_->Change(device);
  EXPECT_TRUE(window.TakeChanges().empty());
}

}  // namespace
