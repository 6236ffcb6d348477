// The mixer-bound controls on the sim device volumes, on Qt's offscreen
// platform: the slider and balance arithmetic, the layout of the columns from
// the templates, the ids, user actions that write the mixer and mixer changes
// that only move the windows.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QSlider>
#include <QTest>
#include <QWheelEvent>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mixer/controls/control_group.h"
#include "mixer/mixer.h"
#include "pulse/sim/sim_device_volumes.h"
#include "resources/desktop/dialogs.h"
#include "tests/mixer/sim_devices.h"
#include "tests/support/stdout_capture.h"

namespace {

constexpr int kColumnWidth = 120;
// Where the templates sit in the test's dialog.
const QRect kLabelRect(22, 198, 122, 15);
const QRect kBalanceRect(52, 172, 62, 28);
const QRect kVolumeRect(58, 208, 54, 118);
const QRect kMuteRect(58, 330, 66, 19);

// Speakers at 65535 left, 32767 right, not muted.
DeviceVolume Speakers() {
  return SimSink("speakers", "Speakers", {65535, 32767});
}

// A stereo recorder whose ports are a microphone (in use), a line in and a
// CD, muted at 30000; and a mono line input.
DeviceVolume Recorder() {
  DeviceVolume recorder =
      SimSource("recorder", "Recorder", {30000, 30000},
                {{"mic", "Microphone"}, {"line", "Line In"}, {"cd", "CD"}}, "mic");
  recorder.mute = true;
  return recorder;
}
DeviceVolume MonoLine() {
  return SimSource("mono", "Line In", {20000});
}

class ControlGroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The main dialog's hidden templates, as the groups find them.
    const auto place = [&](QWidget* widget, int id, const QRect& rect) {
      widget->setObjectName(QString::number(id));
      widget->setGeometry(rect);
      widget->hide();
    };
    auto* label = new QLabel(QStringLiteral("Label"), &dialog_);
    label->setAlignment(Qt::AlignHCenter);
    place(label, kLabelTemplate, kLabelRect);
    place(new QSlider(Qt::Horizontal, &dialog_), kBalanceTemplate, kBalanceRect);
    auto* volume = new QSlider(Qt::Vertical, &dialog_);
    volume->setTickPosition(QSlider::TicksBothSides);
    place(volume, kVolumeTemplate, kVolumeRect);
    place(new QCheckBox(QStringLiteral("Mute"), &dialog_), kMuteTemplate, kMuteRect);
    dialog_.resize(640, 400);
    dialog_.show();
  }
  void TearDown() override {
    outputMixer_.reset();
    inputMixer_.reset();
    SetDeviceVolumes(nullptr);
  }

  void Install(std::vector<DeviceVolume> devices) {
    outputMixer_.reset();
    inputMixer_.reset();
    sim_ = std::make_unique<SimDeviceVolumes>(std::move(devices));
    SetDeviceVolumes(sim_.get());
  }

  // A group for the device with that id, with its mixer.
  std::unique_ptr<CControlGroup> Open(const std::string& id, bool input, int x = 0,
                                      int firstId = 6000) {
    auto& mixer = input ? inputMixer_ : outputMixer_;
    mixer = std::make_unique<CMixer>();
    EXPECT_EQ(mixer->Open(id, &messages_, input), 0);
    auto group = std::make_unique<CControlGroup>();
    next_ = group->Build(mixer.get(), mixer->chosenDestination, &dialog_, x, kColumnWidth, firstId,
                         input);
    return group;
  }
  std::unique_ptr<CControlGroup> Open(bool input) {
    return Open(input ? "source:recorder" : "sink:speakers", input);
  }

  // A change of a device made elsewhere: its new levels and mute.
  void ChangeElsewhere(const std::string& id, std::vector<uint32_t> levels, bool mute = false) {
    DeviceVolume device = sim_->Device(id);
    device.levels = std::move(levels);
    device.mute = mute;
    sim_->Change(device);
  }

  // The value of a sink's volume control, and of its mute control, as the
  // device holds them now.
  std::vector<uint32_t> Levels(const std::string& id = "sink:speakers") const {
    return sim_->Device(id).levels;
  }
  std::vector<uint32_t> MuteItems(const std::string& id = "sink:speakers") const {
    const DeviceVolume device = sim_->Device(id);
    return std::vector<uint32_t>(device.levels.size(), device.mute ? 1 : 0);
  }

  // Hands the mixer's change messages to the groups, as the window does.
  void Deliver(std::initializer_list<CControlGroup*> groups) {
    for (uint32_t id : messages_.TakeChanges()) {
      for (CControlGroup* group : groups) group->OnMixerControlChanged(id);
    }
  }

  template <class T = QWidget>
  T* Window(int id) const {
    return dialog_.findChild<T*>(QString::number(id), Qt::FindDirectChildrenOnly);
  }

  struct Column {
    CMixerSliderCtrl* volume = nullptr;
    CMixerSliderHorz* balance = nullptr;
    CMixerCheckBoxMute* mute = nullptr;
  };
  static Column ColumnOf(const CControlGroup& group, int column) {
    Column c;
    group.FindColumnControls(column, &c.volume, &c.balance, &c.mute);
    return c;
  }

  QWidget dialog_;
  std::unique_ptr<SimDeviceVolumes> sim_;
  std::unique_ptr<CMixer> outputMixer_;
  std::unique_ptr<CMixer> inputMixer_;
  MessageQueue messages_;
  int next_ = 0;
  StdoutCapture stdout_;
};

// Bounds 0..65535: the volume slider shows the louder channel from the top,
// the balance slider the ratio around its middle (65535).
TEST_F(ControlGroupTest, StereoVolumeAndBalanceFromChannelValues) {
  struct Row {
    uint32_t left, right;
    int volumePosition, balancePosition;
  };
  const Row rows[] = {
      {65535, 32767, 0, 32767},  // 65535 - (65535 x 65535 - 32767 x 65535) / 65535
      {32767, 65535, 0, 98303},  // (65535 x 65535 - 32767 x 65535) / 65535 + 65535
      {65535, 65535, 0, 65535},  // equal levels: the middle
      {16384, 0, 49151, 4},      // far left
      {0, 0, 65535, 65535},      // silence: weights of 1 and 1
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.left << "/" << row.right);
    DeviceVolume speakers = Speakers();
    speakers.levels = {row.left, row.right};
    Install({speakers});
    auto group = Open(false);
    const Column c = ColumnOf(*group, 0);
    ASSERT_TRUE(c.volume && c.balance && c.mute);
    EXPECT_EQ(c.volume->value(), row.volumePosition);
    EXPECT_EQ(c.balance->value(), row.balancePosition);
    uint32_t volume = 0;
    uint32_t range = 0;
    EXPECT_EQ(c.volume->GetVolume(&volume, &range), 65535u - row.volumePosition);
    EXPECT_EQ(range, 65535u);
    EXPECT_EQ(sim_->WriteCount(), 0);  // building writes nothing
  }
}

TEST_F(ControlGroupTest, AUserMoveWritesBothChannelsThroughTheBalance) {
  Install({Speakers()});
  auto group = Open(false);
  const Column c = ColumnOf(*group, 0);
  ASSERT_EQ(c.balance->value(), 32767);

  // One step of a drag: the position leads, the write follows at once.
  c.volume->setSliderDown(true);
  c.volume->setSliderPosition(32768);
  EXPECT_EQ(Levels(), (std::vector<uint32_t>{32767, 16383}));
  EXPECT_EQ(sim_->WriteCount(), 1);
  c.volume->setSliderDown(false);

  // The mixer's change message sets the windows again and writes nothing back.
  Deliver({group.get()});
  EXPECT_EQ(c.volume->value(), 32768);
  EXPECT_EQ(c.balance->value(), 32767);
  EXPECT_EQ(sim_->WriteCount(), 1);

  // Keys act as moves do: Page Up raises by a fifth of the range.
  c.volume->setFocus();
  QTest::keyClick(c.volume, Qt::Key_PageUp);
  EXPECT_EQ(c.volume->value(), 32768 - 13107);
  EXPECT_EQ(Levels(), (std::vector<uint32_t>{45874, 22936}));
  EXPECT_EQ(sim_->WriteCount(), 2);
}

// An arrow key or a notch of the wheel: one step of the hotkeys (4096), up
// louder; Page Up and Down stay a fifth of the range.
TEST_F(ControlGroupTest, ArrowsAndWheelNotchesMoveTheVolumeByTheHotkeysStep) {
  DeviceVolume speakers = Speakers();
  speakers.levels = {32768, 32768};
  Install({speakers});
  auto group = Open(false);
  CMixerSliderCtrl* volume = ColumnOf(*group, 0).volume;
  volume->setFocus();
  const auto wheel = [&](int eighths) {
    const QPointF at = volume->rect().center();
    QWheelEvent event(at, volume->mapToGlobal(at), QPoint(), QPoint(0, eighths), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(volume, &event);
  };
  struct Step {
    const char* name;
    std::function<void()> act;
    uint32_t level;  // the sink's after it
  };
  const Step steps[] = {
      {"Up", [&] { QTest::keyClick(volume, Qt::Key_Up); }, 32768 + 4096},
      {"Down twice",
       [&] {
         QTest::keyClick(volume, Qt::Key_Down);
         QTest::keyClick(volume, Qt::Key_Down);
       },
       32768 - 4096},
      {"a notch up", [&] { wheel(120); }, 32768},
      {"two notches down", [&] { wheel(-240); }, 32768 - 2 * 4096},
      {"half notches, twice",
       [&] {
         wheel(60);
         wheel(60);
       },
       32768 - 4096},
      {"Page Down", [&] { QTest::keyClick(volume, Qt::Key_PageDown); }, 32768 - 4096 - 13107},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.act();
    EXPECT_EQ(Levels(), (std::vector<uint32_t>{step.level, step.level}));
    EXPECT_EQ(volume->value(), static_cast<int>(65535 - step.level));
  }
}

TEST_F(ControlGroupTest, ChangesOutsideMoveTheWindowsWithoutWritingBack) {
  Install({Speakers()});
  auto group = Open(false);
  const Column c = ColumnOf(*group, 0);

  ChangeElsewhere("sink:speakers", {20000, 20000}, true);
  Deliver({group.get()});
  EXPECT_EQ(c.volume->value(), 65535 - 20000);
  EXPECT_EQ(c.balance->value(), 65535);
  EXPECT_TRUE(c.mute->isChecked());

  // Levels of 15 and below keep the balance last shown.
  ChangeElsewhere("sink:speakers", {65535, 32767}, true);
  Deliver({group.get()});
  EXPECT_EQ(c.balance->value(), 32767);
  ChangeElsewhere("sink:speakers", {10, 3}, true);
  Deliver({group.get()});
  EXPECT_EQ(c.volume->value(), 65535 - 10);
  EXPECT_EQ(c.balance->value(), 32767);
  EXPECT_EQ(sim_->WriteCount(), 0);

  EXPECT_EQ(group->OnMixerControlChanged(99), -1);
  sim_->FailReads();
  ChangeElsewhere("sink:speakers", {65535, 65535}, true);
  EXPECT_EQ(group->OnMixerControlChanged(outputMixer_->lines()[0].controls[0].id), -1);
  EXPECT_EQ(c.volume->value(), 65535 - 10);
}

TEST_F(ControlGroupTest, MuteBoxClicksWriteOneOrZeroIntoBothItems) {
  Install({Speakers()});
  auto group = Open(false);
  const Column c = ColumnOf(*group, 0);
  ASSERT_FALSE(c.mute->isChecked());
  QTest::mouseClick(c.mute, Qt::LeftButton);
  EXPECT_EQ(MuteItems(), (std::vector<uint32_t>{1, 1}));
  QTest::mouseClick(c.mute, Qt::LeftButton);
  EXPECT_EQ(MuteItems(), (std::vector<uint32_t>{0, 0}));
  EXPECT_EQ(sim_->WriteCount(), 2);
  EXPECT_EQ(group->OnControlChanged(7000), -1);
}

// The speakers column sits at the templates' places; the input group's
// columns one column width to the right, on top of each other. Four ids a
// column, labels included, the input group's following the output group's.
TEST_F(ControlGroupTest, ColumnsFromTheTemplatesWithFourIdsEach) {
  Install({Speakers(), Recorder()});
  auto output = Open(false);
  EXPECT_EQ(next_, kColumnWidth);
  EXPECT_EQ(output->GetNextControlId(), 6004);
  auto input = Open("source:recorder", true, next_, output->GetNextControlId());
  EXPECT_EQ(next_, 2 * kColumnWidth);
  EXPECT_EQ(input->GetNextControlId(), 6016);

  struct Expected {
    int id;
    QRect rect;
    bool visible;
  };
  const QPoint inputShift(kColumnWidth, 0);
  const Expected windows[] = {
      {6000, kLabelRect, true},
      {6001, kBalanceRect, false},  // balance sliders always hidden
      {6002, kVolumeRect, true},
      {6003, kMuteRect, true},
      {6004, kLabelRect.translated(inputShift), true},
      {6006, kVolumeRect.translated(inputShift), true},
      {6007, kMuteRect.translated(inputShift), true},
      {6011, kMuteRect.translated(inputShift), true},  // line in's mute, same place
      {6015, kMuteRect.translated(inputShift), true},  // the CD's
  };
  for (const Expected& w : windows) {
    SCOPED_TRACE(w.id);
    QWidget* window = Window(w.id);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->geometry(), w.rect);
    EXPECT_EQ(window->isVisible(), w.visible);
  }
  EXPECT_EQ(Window<QLabel>(6000)->text(), "Speakers");
  EXPECT_EQ(Window<QLabel>(6000)->alignment(), Qt::AlignHCenter);
  EXPECT_EQ(Window<QSlider>(6002)->tickPosition(), QSlider::TicksBothSides);
  EXPECT_EQ(Window<QLabel>(6008)->text(), "Line In");
  EXPECT_EQ(Window<QLabel>(6012)->text(), "CD");

  // Only the chosen source's label and volume show.
  input->ShowSourceColumn(1);
  for (int id : {6004, 6006, 6012, 6014}) EXPECT_FALSE(Window(id)->isVisible()) << id;
  for (int id : {6008, 6010}) EXPECT_TRUE(Window(id)->isVisible()) << id;

  // Every column shows the recorder's values; there are three.
  const Column mic = ColumnOf(*input, 0);
  EXPECT_TRUE(mic.balance->isEnabled());
  EXPECT_EQ(mic.volume->value(), 65535 - 30000);
  EXPECT_TRUE(mic.mute->isChecked());
  EXPECT_TRUE(ColumnOf(*input, 2).mute->isChecked());
  EXPECT_EQ(ColumnOf(*input, 3).volume, nullptr);

  // Each group owns its ids only; the other's change messages pass it by.
  EXPECT_EQ(output->OnControlChanged(6006), -1);
  ChangeElsewhere("source:recorder", {40000, 40000}, true);
  Deliver({output.get(), input.get()});
  EXPECT_EQ(mic.volume->value(), 65535 - 40000);
  EXPECT_EQ(ColumnOf(*input, 2).volume->value(), 65535 - 40000);
  EXPECT_EQ(ColumnOf(*output, 0).volume->value(), 0);
  EXPECT_EQ(sim_->WriteCount(), 0);
}

// A mono line's balance slider is disabled (and hidden like every other).
TEST_F(ControlGroupTest, AMonoLinesBalanceIsDisabled) {
  Install({MonoLine()});
  auto input = Open("source:mono", true);
  const Column line = ColumnOf(*input, 0);
  ASSERT_TRUE(line.balance && line.volume);
  EXPECT_FALSE(line.balance->isEnabled());
  EXPECT_FALSE(line.balance->isVisible());
  EXPECT_EQ(line.volume->value(), 65535 - 20000);
  // A move writes the one channel.
  line.volume->triggerAction(QAbstractSlider::SliderPageStepSub);
  EXPECT_EQ(Levels("source:mono"), std::vector<uint32_t>{20000 + 13107});
}

// A closed mixer (no device bound) gives no windows, and the next group
// starts where it would have.
TEST_F(ControlGroupTest, AMixerWithoutDeviceGivesNoColumn) {
  Install({});
  CMixer unbound;
  CControlGroup group;
  EXPECT_EQ(
      group.Build(&unbound, unbound.chosenDestination, &dialog_, 0, kColumnWidth, 6000, false),
      kColumnWidth);
  EXPECT_EQ(group.GetNextControlId(), 6000);
  EXPECT_EQ(Window(6000), nullptr);
  CMixerSliderCtrl* volume = nullptr;
  CMixerSliderHorz* balance = nullptr;
  CMixerCheckBoxMute* mute = nullptr;
  EXPECT_EQ(group.FindColumnControls(0, &volume, &balance, &mute), 0);
}

// Channels beyond two are read and written whole: the windows show the first
// two, a write gives every channel the volume.
TEST_F(ControlGroupTest, SurroundControlsAreReadAndWrittenWhole) {
  Install({SimSink("surround", "Surround", {40000, 40000, 1000, 1000, 40000, 40000})});
  auto group = Open("sink:surround", false);
  const Column c = ColumnOf(*group, 0);
  EXPECT_EQ(c.volume->value(), 65535 - 40000);
  c.volume->setSliderPosition(65535 - 50000);
  EXPECT_EQ(Levels("sink:surround"), std::vector<uint32_t>(6, 50000));
  QTest::mouseClick(c.mute, Qt::LeftButton);
  EXPECT_EQ(MuteItems("sink:surround"), std::vector<uint32_t>(6, 1));
}

}  // namespace
