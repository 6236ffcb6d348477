// The main window's input and source selection and its global hotkeys, on
// Qt's offscreen platform with the scriptable audio platform, device volumes
// and hotkey layer: the input list and the saved choice, each input bound to
// the device it streams, the hidden source list and the multiplexer, the
// channel-pair radios, mixer changes carried to the window's thread, the
// output following the default sink, a sound server that comes late, and
// what the hotkeys do.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QComboBox>
#include <QLabel>
#include <QRadioButton>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/dialog_builder.h"
#include "app/echoplume_server_dlg.h"
#include "app/hotkeys/global_hotkeys.h"
#include "app/hotkeys/sim_hotkeys.h"
#include "app/input_selection.h"
#include "capture/audio_input.h"
#include "capture/endpoints.h"
#include "capture/sim/sim_platform.h"
#include "mixer/controls/control_group.h"
#include "pulse/sim/sim_device_volumes.h"
#include "settings/settings.h"
#include "tests/support/stdout_capture.h"

namespace {

constexpr char kMicArray[] = "Microphone Array (Realtek High Definition Audio)";
constexpr char kSpeakersId[] = "Speakers";
// The output group's controls, then the input group's.
constexpr int kOutputLabel = kFirstGroupControlId;
constexpr int kOutputVolume = kFirstGroupControlId + 2;
constexpr int kOutputMute = kFirstGroupControlId + 3;
constexpr int kInputLabel = kFirstGroupControlId + 4;
constexpr int kInputVolume = kFirstGroupControlId + 6;

SimEndpoint Endpoint(const std::string& name, const std::string& id = "") {
  return {.id = id.empty() ? name : id, .flow = eCapture, .friendlyName = name};
}

DeviceVolume Sink(const std::string& id, const std::string& description, uint32_t level = 30000) {
  return {
      .id = id, .kind = DeviceKind::kSink, .description = description, .levels = {level, level}};
}

// The source behind endpoint `id`, with its ports (name, description), the
// first of them in use.
DeviceVolume Source(const std::string& id, const std::string& description, uint32_t level,
                    std::vector<DevicePort> ports = {}) {
  const std::string active = ports.empty() ? "" : ports.front().name;
  return {.id = id,
          .kind = DeviceKind::kSource,
          .description = description,
          .levels = {level, level},
          .ports = std::move(ports),
          .activePort = active};
}

class InputSelectionTest : public ::testing::Test {
 protected:
  // QSettings finds its folder once a process.
  static void SetUpTestSuite() {
    std::filesystem::create_directories(Config());
    setenv("XDG_CONFIG_HOME", Config().c_str(), 1);
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(Config()); }
  static std::filesystem::path Config() {
    return std::filesystem::temp_directory_path() /
           ("echoplume-inputs-" + std::to_string(getpid()));
  }

  void SetUp() override {
    Settings::loadSettings();
    for (const char* suffix : {"", "59020"}) Settings::setInputSelect("", suffix);
    Settings::setEnableHotkeys(true);
    SetHotkeyPlatform(&hotkeys_);
    mixChannelCount = 2;
    channelPair = 0;
  }
  void TearDown() override {
    windows_.clear();
    SetHotkeyPlatform(nullptr);
    SetDeviceVolumes(nullptr);
    ResetEndpoints();
  }

  // The list: the default device, the speakers (the default render
  // endpoint), then `endpoints` in order.
  void Endpoints(const std::vector<SimEndpoint>& endpoints) {
    audio_ = std::make_unique<SimPlatform>();
    audio_->AddEndpoint({.id = "Speakers", .flow = eRender, .friendlyName = "Speakers"});
    audio_->SetDefault(eRender, "Speakers");
    for (const SimEndpoint& endpoint : endpoints) audio_->AddEndpoint(endpoint);
    SetAudioPlatform(audio_.get());
    ResetEndpoints();
  }

  // The device volumes: the speakers, the default sink, and `others`.
  void Devices(std::vector<DeviceVolume> others, uint32_t speakers = 30000) {
    others.push_back(Sink(kSpeakersId, "Speakers", speakers));
    volumes_ = std::make_unique<SimDeviceVolumes>(std::move(others), kSpeakersId);
    SetDeviceVolumes(volumes_.get());
  }
  std::vector<uint32_t> Levels(const std::string& id) const { return volumes_->Device(id).levels; }
  std::vector<uint32_t> MuteItems(const std::string& id) const {
    const DeviceVolume device = volumes_->Device(id);
    return std::vector<uint32_t>(device.levels.size(), device.mute ? 1 : 0);
  }
  // Another program's change of a device.
  void ChangeElsewhere(const std::string& id, uint32_t level, bool mute = false) {
    DeviceVolume device = volumes_->Device(id);
    device.levels.assign(device.levels.size(), level);
    device.mute = mute;
    volumes_->Change(device);
  }
  // The volume a slider of the window shows, or -1 when it has none.
  static int Shown(const CEchoplumeServerDlg& window, int id) {
    auto* slider = Control<QSlider>(window, id);
    return slider ? slider->maximum() - slider->value() : -1;
  }
  // Runs the window's queued tasks until `condition` holds.
  template <class Condition>
  static bool Eventually(Condition condition) {
    return QTest::qWaitFor(condition, 5000);
  }

  CEchoplumeServerDlg& Open(uint16_t port = 0) {
    const auto started = [](auto...) { return true; };
    windows_.push_back(
        std::make_unique<CEchoplumeServerDlg>(port, WorkerThreads{started, started, started}));
    windows_.back()->OnInitDialog();
    return *windows_.back();
  }
  // Forgets the windows, as a new start of the program does.
  void Close() { windows_.clear(); }

  template <class T = QWidget>
  static T* Control(const CEchoplumeServerDlg& window, int id) {
    return ControlById<T>(&window, id);
  }
  static QStringList Items(QComboBox* list) {
    QStringList items;
    for (int i = 0; i < list->count(); ++i) items << list->itemText(i);
    return items;
  }
  // The user picks entry `index` of a list.
  static void Choose(QComboBox* list, int index) {
    list->setCurrentIndex(index);
    emit list->activated(index);
  }
  static QString Label(const CEchoplumeServerDlg& window, int id) {
    auto* label = Control<QLabel>(window, id);
    return label ? label->text() : QStringLiteral("(none)");
  }
  static std::string SettingsFile() {
    std::ifstream file(Config() / "Echoplume" / "Server.conf");
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

  std::unique_ptr<SimPlatform> audio_;
  std::unique_ptr<SimDeviceVolumes> volumes_;
  SimHotkeyPlatform hotkeys_;
  std::vector<std::unique_ptr<CEchoplumeServerDlg>> windows_;
};

TEST_F(InputSelectionTest, FirstRunChoosesTheDefaultDeviceAndSavesNothingUntilTheUserChooses) {
  Endpoints({Endpoint("Microphone")});
  Devices({});
  CEchoplumeServerDlg& window = Open();
  auto* list = Control<QComboBox>(window, kInputSelect);
  EXPECT_EQ(Items(list), (QStringList{"Default multimedia device", "Speakers", "Microphone"}));
  EXPECT_EQ(list->currentIndex(), 0);
  int input = -1;
  EXPECT_TRUE(window.TakePendingInput(&input));
  EXPECT_EQ(input, 0);
  EXPECT_STREQ(Settings::getInputSelect(""), "");

  QTest::keyClick(list, Qt::Key_Down);
  QTest::keyClick(list, Qt::Key_Down);
  EXPECT_TRUE(window.TakePendingInput(&input));
  EXPECT_EQ(input, 2);
  EXPECT_STREQ(Settings::getInputSelect(""), "Microphone");
  // The same choice again: the network thread opens it again.
  EXPECT_FALSE(window.TakePendingInput(&input));
  Choose(list, 2);
  EXPECT_TRUE(window.TakePendingInput(&input));
  EXPECT_EQ(input, 2);
}

TEST_F(InputSelectionTest, SavedNameChoosesTheFirstExactMatchOfMoreThanOneCharacter) {
  struct Row {
    const char* saved;
    int chosen;
  };
  const Row rows[] = {{"", 0},           {"X", 0},    {"Microphone", 3},
                      {"microphone", 0}, {"Gone", 0}, {"Speakers", 1}};
  Endpoints({Endpoint("X"), Endpoint("Microphone", "mic-1"), Endpoint("Microphone", "mic-2")});
  Devices({});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.saved);
    Settings::setInputSelect(row.saved, "");
    CEchoplumeServerDlg& window = Open();
    EXPECT_EQ(Control<QComboBox>(window, kInputSelect)->currentIndex(), row.chosen);
    int input = -1;
    EXPECT_TRUE(window.TakePendingInput(&input));
    EXPECT_EQ(input, row.chosen);
    EXPECT_STREQ(Settings::getInputSelect(""), row.saved);  // kept until the user chooses
    Close();
  }
}

TEST_F(InputSelectionTest, TheCommandLinePortKeepsAChoiceOfItsOwn) {
  Endpoints({Endpoint("Microphone")});
  Devices({});
  Settings::setInputSelect("Speakers", "");
  Choose(Control<QComboBox>(Open(59020), kInputSelect), 2);
  Close();
  EXPECT_NE(SettingsFile().find("InputSelect59020=Microphone"), std::string::npos)
      << SettingsFile();
  EXPECT_EQ(Control<QComboBox>(Open(59020), kInputSelect)->currentIndex(), 2);
  EXPECT_EQ(Control<QComboBox>(Open(), kInputSelect)->currentIndex(), 1);
}

TEST_F(InputSelectionTest, SixtyEndpointsListTheDefaultAndTheFirstFortyNine) {
  std::vector<SimEndpoint> endpoints;
  for (int i = 1; i <= 59; ++i) endpoints.push_back(Endpoint("Input " + std::to_string(i)));
  Endpoints(endpoints);  // with the default speakers: 60 endpoints
  Devices({});
  auto* list = Control<QComboBox>(Open(), kInputSelect);
  ASSERT_EQ(list->count(), 50);
  EXPECT_EQ(list->itemText(1), "Speakers");
  EXPECT_EQ(list->itemText(49), "Input 48");
}

// Each entry gets the volume, mute and ports of the very device it streams,
// by the endpoint's id: two inputs of the same name, and one whose name starts
// with theirs, each show and set their own device.
TEST_F(InputSelectionTest, EachInputGetsTheControlsOfTheDeviceItStreams) {
  Endpoints({Endpoint("USB Audio", "usb-1"), Endpoint("USB Audio", "usb-2"),
             Endpoint("USB Audio 2", "usb-3"), Endpoint("Line In")});
  Devices({Source("usb-1", "USB Audio", 10000, {{"mic", "Mic"}, {"line", "Line"}}),
           Source("usb-2", "USB Audio", 20000), Source("usb-3", "USB Audio 2", 30000)});
  CEchoplumeServerDlg& window = Open();
  auto* list = Control<QComboBox>(window, kInputSelect);
  auto* sources = Control<QComboBox>(window, kSourceSelect);
  EXPECT_EQ(Label(window, kOutputLabel), "Speakers");  // the output group alone
  EXPECT_EQ(Control(window, kInputLabel), nullptr);

  struct Row {
    int entry;
    const char* id;
    QString label;  // of the column shown
    QStringList sources;
    uint32_t level;
  };
  const Row rows[] = {
      {2, "usb-1", "Mic", {"Mic", "Line"}, 10000},
      {3, "usb-2", "USB Audio", {"USB Audio"}, 20000},
      {4, "usb-3", "USB Audio 2", {"USB Audio 2"}, 30000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    Choose(list, row.entry);
    EXPECT_EQ(Label(window, kInputLabel), row.label);
    EXPECT_EQ(Items(sources), row.sources);
    EXPECT_EQ(Shown(window, kInputVolume), static_cast<int>(row.level));
    // A move of the input slider sets that device alone.
    Control<QSlider>(window, kInputVolume)->triggerAction(QAbstractSlider::SliderPageStepSub);
    for (const Row& other : rows) {
      const uint32_t expected = other.id == row.id ? row.level + 13107 : other.level;
      EXPECT_EQ(Levels(other.id), (std::vector<uint32_t>{expected, expected})) << other.id;
    }
    Choose(list, row.entry);  // the device's new level is shown, not written back
    EXPECT_EQ(Shown(window, kInputVolume), static_cast<int>(row.level + 13107));
    DeviceVolume reset = volumes_->Device(row.id);
    reset.levels = {row.level, row.level};
    volumes_->Change(reset);
  }
  EXPECT_TRUE(sources->isHidden());

  // The first device's line in taken into use elsewhere: that column shows.
  Choose(list, 2);
  DeviceVolume first = volumes_->Device("usb-1");
  first.activePort = "line";
  volumes_->Change(first);
  EXPECT_TRUE(Eventually([&] { return Control(window, 6008)->isVisibleTo(&window); }));
  EXPECT_EQ(Label(window, 6008), "Line");
  EXPECT_FALSE(Control(window, kInputLabel)->isVisibleTo(&window));

  // An input without a device of its own, and the speakers (an output, not an
  // input): the output group alone, the source list as it was.
  for (int entry : {5, 1}) {
    SCOPED_TRACE(entry);
    Choose(list, entry);
    EXPECT_EQ(Label(window, kOutputLabel), "Speakers");
    EXPECT_EQ(Control(window, kInputLabel), nullptr);
    EXPECT_EQ(Items(sources), (QStringList{"Mic", "Line"}));
  }
}

TEST_F(InputSelectionTest, TheSourceListAndTheMultiplexerFollowEachOther) {
  Endpoints({Endpoint("Line In")});
  Devices({Source("Line In", "Line In", 30000, {{"mic", "Mic"}, {"line", "Line"}})});
  DeviceVolume device = volumes_->Device("Line In");
  device.activePort = "line";
  volumes_->Change(device);
  StdoutCapture output;
  CEchoplumeServerDlg& window = Open();
  auto* sources = Control<QComboBox>(window, kSourceSelect);
  Choose(Control<QComboBox>(window, kInputSelect), 2);
  ASSERT_EQ(sources->currentIndex(), 1);

  Choose(sources, 0);
  EXPECT_EQ(volumes_->Device("Line In").activePort, "mic");
  EXPECT_TRUE(Control(window, 6004)->isVisibleTo(&window));
  EXPECT_FALSE(Control(window, 6008)->isVisibleTo(&window));

  // A change made elsewhere arrives on the window's thread.
  device.activePort = "line";
  volumes_->Change(device);
  EXPECT_TRUE(Eventually([&] { return sources->currentIndex() == 1; }));
  EXPECT_TRUE(Control(window, 6008)->isVisibleTo(&window));

  // Failures print, and reading one leaves the last source chosen.
  output.Clear();
  volumes_->FailWrites();
  Choose(sources, 0);
  EXPECT_NE(output.Text().find(
                "Source select failed, could not set destination 0 control state to 'Mic'\n"),
            std::string::npos)
      << output.Text();
  volumes_->FailWrites(false);
  volumes_->FailReads();
  device.activePort = "mic";
  volumes_->Change(device);
  EXPECT_TRUE(Eventually([&] {
    return output.Text().find(
               "Source set-to-current failed, could not get destination 0 control state\n") !=
           std::string::npos;
  }));
  EXPECT_EQ(sources->currentIndex(), 1);
}

TEST_F(InputSelectionTest, MixerChangesMoveTheGroupsOnTheWindowsThreadWithoutWritingBack) {
  Endpoints({});
  Devices({});
  CEchoplumeServerDlg& window = Open();
  auto* volume = Control<QSlider>(window, kOutputVolume);
  auto* mute = Control<QCheckBox>(window, kOutputMute);
  ASSERT_TRUE(volume && mute);
  EXPECT_EQ(volume->value(), 65535 - 30000);
  ChangeElsewhere(kSpeakersId, 50000, true);
  EXPECT_TRUE(Eventually([&] { return volume->value() == 65535 - 50000; }));
  EXPECT_TRUE(Eventually([&] { return mute->isChecked(); }));
  EXPECT_EQ(volumes_->WriteCount(), 0);
}

// The output column and the hotkeys go with the default sink: a new default
// is shown and set at once, a default that goes leaves the column empty and
// nothing written, and the next default is bound again.
TEST_F(InputSelectionTest, TheOutputFollowsTheDefaultSink) {
  Endpoints({});
  Devices({Sink("Headphones", "Headphones", 20000)});
  CEchoplumeServerDlg& window = Open();
  ASSERT_EQ(Label(window, kOutputLabel), "Speakers");

  volumes_->SetDefaultSink("Headphones");
  ASSERT_TRUE(Eventually([&] { return Label(window, kOutputLabel) == "Headphones"; }));
  EXPECT_EQ(Shown(window, kOutputVolume), 20000);
  ASSERT_TRUE(hotkeys_.Press(kHotkeyVolumeDown));
  EXPECT_EQ(Levels("Headphones"), (std::vector<uint32_t>{20000 - 4096, 20000 - 4096}));
  EXPECT_EQ(Levels(kSpeakersId), (std::vector<uint32_t>{30000, 30000}));

  volumes_->Remove("Headphones");
  ASSERT_TRUE(Eventually([&] { return Control(window, kOutputLabel) == nullptr; }));
  const int writes = volumes_->WriteCount();
  ASSERT_TRUE(hotkeys_.Press(kHotkeyVolumeUp));
  ASSERT_TRUE(hotkeys_.Press(kHotkeyMute));
  EXPECT_EQ(volumes_->WriteCount(), writes);

  volumes_->Add(Sink("Studio", "Studio", 40000));
  volumes_->SetDefaultSink("Studio");
  ASSERT_TRUE(Eventually([&] { return Label(window, kOutputLabel) == "Studio"; }));
  ASSERT_TRUE(hotkeys_.Press(kHotkeyMute));
  EXPECT_EQ(MuteItems("Studio"), (std::vector<uint32_t>{1, 1}));
}

// A sound server that starts after the program: the window waits with the
// default device alone, saying nothing, then lists the server's devices,
// chooses the saved input for the network thread and shows its controls.
TEST_F(InputSelectionTest, ASoundServerThatComesLateIsListedAndTheSavedInputChosen) {
  Settings::setInputSelect("Microphone", "");
  SimPlatform absent;
  absent.Fail(SimStep::CreateEnumerator, AUDCLNT_E_SERVICE_NOT_RUNNING);
  SetAudioPlatform(&absent);
  Devices({Source("Microphone", "Microphone", 25000)});
  volumes_->FailReads();
  StdoutCapture output;
  CEchoplumeServerDlg& window = Open();
  auto* list = Control<QComboBox>(window, kInputSelect);
  EXPECT_EQ(Items(list), QStringList{"Default multimedia device"});
  int input = -1;
  EXPECT_TRUE(window.TakePendingInput(&input));
  EXPECT_EQ(input, 0);
  EXPECT_EQ(Control(window, kOutputLabel), nullptr);
  EXPECT_EQ(output.Text().find("Unable"), std::string::npos) << output.Text();

  Endpoints({Endpoint("Microphone")});
  volumes_->FailReads(false);
  volumes_->SetDefaultSink(kSpeakersId);  // the news of the server
  ASSERT_TRUE(Eventually([&] { return list->count() == 3; }));
  EXPECT_EQ(list->currentIndex(), 2);
  EXPECT_TRUE(window.TakePendingInput(&input));
  EXPECT_EQ(input, 2);
  EXPECT_EQ(Label(window, kOutputLabel), "Speakers");
  EXPECT_EQ(Shown(window, kInputVolume), 25000);
  EXPECT_STREQ(Settings::getInputSelect(""), "Microphone");
}

TEST_F(InputSelectionTest, ChannelPairRadiosFollowTheInputsChannelCount) {
  Endpoints({});
  Devices({});
  CEchoplumeServerDlg& window = Open();
  QRadioButton* radios[4];
  for (int pair = 0; pair < 4; ++pair) {
    radios[pair] = Control<QRadioButton>(window, kChannelFront + pair);
  }
  struct Step {
    int channels;
    int click;  // the radio the user clicks afterwards, or -1
    std::vector<bool> shown;
    int pair;  // channelPair after the refresh (and the click)
  };
  const Step steps[] = {
      {4, 1, {true, true, false, false}, 1},
      {2, -1, {false, false, false, false}, 1},  // stereo leaves the choice
      {8, 3, {true, true, true, true}, 3},
      {6, -1, {true, true, true, false}, 0},  // "Back L/R" gone: "Front L/R"
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.channels);
    mixChannelCount = step.channels;
    window.PeriodicRefresh();
    if (step.click >= 0) radios[step.click]->click();
    for (int pair = 0; pair < 4; ++pair) EXPECT_EQ(!radios[pair]->isHidden(), step.shown[pair]);
    EXPECT_EQ(channelPair.load(), step.pair);
    EXPECT_TRUE(radios[step.pair]->isChecked());
  }
}

TEST_F(InputSelectionTest, HotkeysRegisterInOrderAndActOnTheOutputColumn) {
  Endpoints({});
  struct Row {
    uint32_t volume;
    int hotkey;
    uint32_t written;
  };
  const Row rows[] = {
      {3000, kHotkeyVolumeDown, 0},
      {30000, kHotkeyVolumeDown, 25904},
      {64535, kHotkeyVolumeUp, 65535},
      {30000, kHotkeyVolumeUp, 34096},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.volume << " " << row.hotkey);
    Devices({}, row.volume);
    CEchoplumeServerDlg& window = Open();
    ASSERT_TRUE(hotkeys_.Press(row.hotkey));
    EXPECT_EQ(Levels(kSpeakersId), (std::vector<uint32_t>{row.written, row.written}));
    EXPECT_EQ(Control<QSlider>(window, 6002)->value(), static_cast<int>(65535 - row.written));
    Close();
  }
  EXPECT_EQ(std::vector<std::string>(hotkeys_.log().begin(), hotkeys_.log().begin() + 3),
            (std::vector<std::string>{"register 77", "register 75", "register 79"}));
  EXPECT_EQ(hotkeys_.Modifiers(kHotkeyMute), MOD_ALT | MOD_NOREPEAT);
  EXPECT_EQ(hotkeys_.Modifiers(kHotkeyVolumeDown), MOD_ALT);

  CEchoplumeServerDlg& window = Open();
  auto* mute = Control<QCheckBox>(window, 6003);
  ASSERT_TRUE(hotkeys_.Press(kHotkeyMute));
  EXPECT_TRUE(mute->isChecked());
  EXPECT_EQ(MuteItems(kSpeakersId), (std::vector<uint32_t>{1, 1}));
  ASSERT_TRUE(hotkeys_.Press(kHotkeyMute));
  EXPECT_EQ(MuteItems(kSpeakersId), (std::vector<uint32_t>{0, 0}));
}

TEST_F(InputSelectionTest, TheMenuSwitchesTheHotkeysForThisAndLaterRuns) {
  Endpoints({});
  Devices({});
  Settings::setEnableHotkeys(true);
  Open().OnSysCommand(32);
  EXPECT_EQ(std::vector<std::string>(hotkeys_.log().begin() + 3, hotkeys_.log().end()),
            (std::vector<std::string>{"unregister 77", "unregister 75", "unregister 79"}));
  EXPECT_FALSE(hotkeys_.Press(kHotkeyVolumeDown));
  Close();

  CEchoplumeServerDlg& restarted = Open();
  EXPECT_FALSE(restarted.hotkeysEnabled());
  EXPECT_EQ(hotkeys_.log().size(), 6u);  // nothing registered
  restarted.OnSysCommand(32);
  EXPECT_TRUE(hotkeys_.Registered(kHotkeyVolumeUp));
  EXPECT_TRUE(Settings::getEnableHotkeys());
}

// A combination another program holds does nothing here, and says nothing.
TEST_F(InputSelectionTest, AHotkeyHeldElsewhereIsIgnored) {
  Endpoints({});
  Devices({});
  hotkeys_.HoldElsewhere('K');
  CEchoplumeServerDlg& window = Open();
  EXPECT_FALSE(hotkeys_.Press(kHotkeyVolumeDown));
  ASSERT_TRUE(hotkeys_.Press(kHotkeyVolumeUp));
  EXPECT_EQ(Control<QSlider>(window, 6002)->value(), 65535 - 34096);
}

}  // namespace
