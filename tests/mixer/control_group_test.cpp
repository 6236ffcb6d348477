// The mixer-bound controls on the table-driven mixer layer, on Qt's offscreen
// platform: the slider and balance arithmetic, the layout of the columns from
// the templates, the ids, user actions that write the mixer and mixer changes
// that only move the windows.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QSlider>
#include <QTest>
#include <memory>
#include <string>
#include <vector>

#include "mixer/controls/control_group.h"
#include "mixer/mixer.h"
#include "mixer/sim/sim_mixer.h"
#include "resources/desktop/dialogs.h"
#include "tests/mixer/mixer_tables.h"
#include "tests/support/stdout_capture.h"

namespace {

constexpr uint32_t kSpeakers = MIXERLINE_COMPONENTTYPE_DST_SPEAKERS;
constexpr uint32_t kWaveIn = MIXERLINE_COMPONENTTYPE_DST_WAVEIN;
constexpr uint32_t kHeadphones = 5;
constexpr int kColumnWidth = 120;
// Where the templates sit in the test's dialog.
const QRect kLabelRect(22, 198, 122, 15);
const QRect kBalanceRect(52, 172, 62, 28);
const QRect kVolumeRect(58, 208, 54, 118);
const QRect kMuteRect(58, 330, 66, 19);

MixerTableLine Source(std::string name, std::vector<MixerTableControl> controls,
                      uint32_t channels = 2) {
  return Line(MIXERLINE_COMPONENTTYPE_SRC_UNDEFINED, std::move(name), std::move(controls), {},
              channels);
}

// Speakers with volume 1 (65535 left, 32767 right) and mute 2.
SimMixerDevice Speakers() {
  return {{"Speakers", {Line(kSpeakers, "Speakers", {Volume(1), Mute(2)})}},
          {{1, {65535, 32767}}, {2, {0, 0}}}};
}

// Wave in with a multiplexer over a microphone (volume and mute), a mono
// line in, and a CD line with neither.
SimMixerDevice Recorder() {
  return {
      {"Recorder",
       {Line(kWaveIn, "Recording", {Mux(10, {"Microphone", "Line In", "CD"})},
             {Source("Microphone", {Volume(11), Mute(12)}),
              Source("Line In", {Volume(21), Mute(22)}, 1), Source("CD", {Mux(31, {"Only"})})})}},
      {{10, {1, 0, 0}}, {11, {30000, 30000}}, {12, {1, 1}}, {21, {20000}}}};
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
    SetMixerPlatform(nullptr);
  }

  void Install(std::vector<SimMixerDevice> waveOut, std::vector<SimMixerDevice> waveIn) {
    outputMixer_.reset();
    inputMixer_.reset();
    sim_ = std::make_unique<SimMixerPlatform>(2, std::move(waveOut), std::move(waveIn));
    SetMixerPlatform(sim_.get());
  }

  // A group for output device 0 (or input device 0) with its mixer.
  std::unique_ptr<CControlGroup> Open(bool input, int x = 0, int firstId = 6000) {
    auto& mixer = input ? inputMixer_ : outputMixer_;
    mixer = std::make_unique<CMixer>();
    EXPECT_EQ(mixer->Open(0, &messages_, input), 0);
    auto group = std::make_unique<CControlGroup>();
    next_ = group->Build(mixer.get(), mixer->chosenDestination, &dialog_, x, kColumnWidth, 0,
                         firstId, input);
    return group;
  }

  // Hands the mixer's change messages to the groups, as the window does.
  void Deliver(std::initializer_list<CControlGroup*> groups) {
    messages_.Drain([&](const MixerMessageQueue::Message& message) {
      for (CControlGroup* group : groups) group->OnMixerControlChanged(message.id);
    });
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
  std::unique_ptr<SimMixerPlatform> sim_;
  std::unique_ptr<CMixer> outputMixer_;
  std::unique_ptr<CMixer> inputMixer_;
  MixerMessageQueue messages_;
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
    SimMixerDevice speakers = Speakers();
    speakers.values[1] = {row.left, row.right};
    Install({speakers}, {});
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
  Install({Speakers()}, {});
  auto group = Open(false);
  const Column c = ColumnOf(*group, 0);
  ASSERT_EQ(c.balance->value(), 32767);

  // One step of a drag: the position leads, the write follows at once.
  c.volume->setSliderDown(true);
  c.volume->setSliderPosition(32768);
  EXPECT_EQ(sim_->Value(false, 0, 1), (std::vector<uint32_t>{32767, 16383}));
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
  EXPECT_EQ(sim_->Value(false, 0, 1), (std::vector<uint32_t>{45874, 22936}));
  EXPECT_EQ(sim_->WriteCount(), 2);
}

TEST_F(ControlGroupTest, ChangesOutsideMoveTheWindowsWithoutWritingBack) {
  Install({Speakers()}, {});
  auto group = Open(false);
  const Column c = ColumnOf(*group, 0);

  sim_->SetValue(false, 0, 1, {20000, 20000});
  sim_->SetValue(false, 0, 2, {1, 1});
  Deliver({group.get()});
  EXPECT_EQ(c.volume->value(), 65535 - 20000);
  EXPECT_EQ(c.balance->value(), 65535);
  EXPECT_TRUE(c.mute->isChecked());

  // Levels of 15 and below keep the balance last shown.
  sim_->SetValue(false, 0, 1, {65535, 32767});
  Deliver({group.get()});
  EXPECT_EQ(c.balance->value(), 32767);
  sim_->SetValue(false, 0, 1, {10, 3});
  Deliver({group.get()});
  EXPECT_EQ(c.volume->value(), 65535 - 10);
  EXPECT_EQ(c.balance->value(), 32767);
  EXPECT_EQ(sim_->WriteCount(), 0);

  EXPECT_EQ(group->OnMixerControlChanged(99), -1);
  sim_->Fail(SimMixerCall::kGetControlDetails);
  sim_->SetValue(false, 0, 1, {65535, 65535});
  EXPECT_EQ(group->OnMixerControlChanged(1), -1);
  EXPECT_EQ(c.volume->value(), 65535 - 10);
}

TEST_F(ControlGroupTest, MuteBoxClicksWriteOneOrZeroIntoBothItems) {
  Install({Speakers()}, {});
  auto group = Open(false);
  const Column c = ColumnOf(*group, 0);
  ASSERT_FALSE(c.mute->isChecked());
  QTest::mouseClick(c.mute, Qt::LeftButton);
  EXPECT_EQ(sim_->Value(false, 0, 2), (std::vector<uint32_t>{1, 1}));
  QTest::mouseClick(c.mute, Qt::LeftButton);
  EXPECT_EQ(sim_->Value(false, 0, 2), (std::vector<uint32_t>{0, 0}));
  EXPECT_EQ(sim_->WriteCount(), 2);
  EXPECT_EQ(group->OnControlChanged(7000), -1);
}

// The speakers column sits at the templates' places; the input group's
// columns one column width to the right, on top of each other. Four ids a
// column, labels included, the input group's following the output group's.
TEST_F(ControlGroupTest, ColumnsFromTheTemplatesWithFourIdsEach) {
  Install({Speakers()}, {Recorder()});
  auto output = Open(false);
  EXPECT_EQ(next_, kColumnWidth);
  EXPECT_EQ(output->GetNextControlId(), 6004);
  auto input = Open(true, next_, output->GetNextControlId());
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
      {6011, kMuteRect.translated(inputShift), true},   // mono line in's mute, same place
      {6015, kMuteRect.translated(inputShift), false},  // CD: no mute control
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

  // A mono line's balance and a line without volume are disabled, the
  // microphone's windows show its values.
  const Column mic = ColumnOf(*input, 0);
  EXPECT_TRUE(mic.balance->isEnabled());
  EXPECT_EQ(mic.volume->value(), 65535 - 30000);
  EXPECT_TRUE(mic.mute->isChecked());
  EXPECT_FALSE(ColumnOf(*input, 1).balance->isEnabled());
  EXPECT_FALSE(ColumnOf(*input, 2).volume->isEnabled());
  EXPECT_FALSE(ColumnOf(*input, 2).mute->isEnabled());
  EXPECT_EQ(ColumnOf(*input, 3).volume, nullptr);

  // Each group owns its ids only; the other's change messages pass it by.
  EXPECT_EQ(output->OnControlChanged(6006), -1);
  sim_->SetValue(true, 0, 11, {40000, 40000});
  Deliver({output.get(), input.get()});
  EXPECT_EQ(mic.volume->value(), 65535 - 40000);
  EXPECT_EQ(ColumnOf(*output, 0).volume->value(), 0);
  EXPECT_EQ(sim_->WriteCount(), 0);
}

// An output destination other than speakers (no own controls kept) shows its
// one source column as "Master Volume", one column width in.
TEST_F(ControlGroupTest, OutputSourceColumnReadsMasterVolume) {
  Install({{{"Headset",
             {Line(kHeadphones, "Headphones", {Volume(1)},
                   {Source("Wave", {Volume(3), Mute(4)}), Source("Synth", {Volume(5)})})}},
            {}}},
          {});
  auto group = Open(false);
  EXPECT_EQ(next_, kColumnWidth);
  EXPECT_EQ(Window<QLabel>(6000)->text(), "Master Volume");
  EXPECT_EQ(Window(6000)->geometry(), kLabelRect);
  EXPECT_EQ(group->GetNextControlId(), 6004);  // the second source is not used
}

// Channels beyond two are read and written whole: the windows show the first
// two, a write gives every channel the volume.
TEST_F(ControlGroupTest, SurroundControlsAreReadAndWrittenWhole) {
  Install({{{"Surround", {Line(kSpeakers, "Surround", {Volume(1), Mute(2)}, {}, 6)}},
            {{1, {40000, 40000, 1000, 1000, 40000, 40000}}}}},
          {});
  auto group = Open(false);
  const Column c = ColumnOf(*group, 0);
  EXPECT_EQ(c.volume->value(), 65535 - 40000);
  c.volume->setSliderPosition(65535 - 50000);
  EXPECT_EQ(sim_->Value(false, 0, 1), std::vector<uint32_t>(6, 50000));
  QTest::mouseClick(c.mute, Qt::LeftButton);
  EXPECT_EQ(sim_->Value(false, 0, 2), std::vector<uint32_t>(6, 1));
}

}  // namespace
