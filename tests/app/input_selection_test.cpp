// The main window's input and source selection and its global hotkeys, on
// Qt's offscreen platform with the scriptable audio, mixer and hotkey layers:
// the input list and the saved choice, the input mixers matched by name, the
// hidden source list and the multiplexer, the channel-pair radios, mixer
// changes carried to the window's thread, and what the hotkeys do.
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
#include "capture/audio_input.h"
#include "capture/endpoints.h"
#include "capture/sim/sim_platform.h"
#include "mixer/controls/control_group.h"
#include "mixer/sim/sim_mixer.h"
#include "settings/settings.h"
#include "tests/mixer/mixer_tables.h"
#include "tests/support/stdout_capture.h"

namespace {

constexpr uint32_t kSpeakers = MIXERLINE_COMPONENTTYPE_DST_SPEAKERS;
constexpr uint32_t kWaveIn = MIXERLINE_COMPONENTTYPE_DST_WAVEIN;
constexpr char kMicArray[] = "Microphone Array (Realtek High Definition Audio)";
constexpr uint32_t kOutputVolume = 1;
constexpr uint32_t kOutputMute = 2;
constexpr uint32_t kMux = 10;

SimEndpoint Endpoint(const std::string& name, const std::string& id = "") {
  return {.id = id.empty() ? name : id, .flow = eCapture, .friendlyName = name};
}

SimMixerDevice OutputMixer(uint32_t volume = 30000) {
  return {{"Speakers", {Line(kSpeakers, "Speakers", {Volume(kOutputVolume), Mute(kOutputMute)})}},
          {{kOutputVolume, {volume, volume}}}};
}

// A wave-in mixer whose multiplexer chooses among `sources`, the one at
// `current` chosen; source s has volume 11 + 10s and mute 12 + 10s.
SimMixerDevice InputMixer(const std::string& name, std::vector<std::string> sources,
                          uint32_t current = 0) {
  std::vector<MixerTableLine> lines;
  for (size_t s = 0; s < sources.size(); ++s) {
    lines.push_back(Source(sources[s], static_cast<uint32_t>(11 + 10 * s)));
  }
  std::vector<uint32_t> chosen(sources.size(), 0);
  chosen.at(current) = 1;
  return {{name, {Line(kWaveIn, "Recording", {Mux(kMux, sources)}, lines)}}, {{kMux, chosen}}};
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
    SetMixerPlatform(nullptr);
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

  void Mixers(std::vector<SimMixerDevice> waveIn) {
    const auto count = static_cast<uint32_t>(std::max<size_t>(waveIn.size(), 1));
    mixers_ =
        std::make_unique<SimMixerPlatform>(count, std::vector{OutputMixer()}, std::move(waveIn));
    SetMixerPlatform(mixers_.get());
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
  std::unique_ptr<SimMixerPlatform> mixers_;
  SimHotkeyPlatform hotkeys_;
  std::vector<std::unique_ptr<CEchoplumeServerDlg>> windows_;
};

TEST_F(InputSelectionTest, FirstRunChoosesTheDefaultDeviceAndSavesNothingUntilTheUserChooses) {
  Endpoints({Endpoint("Microphone")});
  Mixers({});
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
  Mixers({});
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
  Mixers({});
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
  Mixers({});
  auto* list = Control<QComboBox>(Open(), kInputSelect);
  ASSERT_EQ(list->count(), 50);
  EXPECT_EQ(list->itemText(1), "Speakers");
  EXPECT_EQ(list->itemText(49), "Input 48");
}

// Mixer device names hold 31 characters: the endpoint's name matches by the
// shorter length, case aside, and a later match wins.
TEST_F(InputSelectionTest, InputMixersMatchTheirEndpointsByNamePrefix) {
  Endpoints({Endpoint(kMicArray), Endpoint("Line In")});
  Mixers({InputMixer("Microphone", {"Front Mic"}),
          InputMixer("MICROPHONE ARRAY (REALTEK HIGH ", {"Mic", "Line"}, 1)});
  CEchoplumeServerDlg& window = Open();
  auto* list = Control<QComboBox>(window, kInputSelect);
  auto* sources = Control<QComboBox>(window, kSourceSelect);
  ASSERT_EQ(list->itemText(2), kMicArray);
  EXPECT_EQ(Label(window, 6000), "Speakers");  // the output group alone
  EXPECT_EQ(Control(window, 6004), nullptr);

  Choose(list, 2);
  EXPECT_EQ(Label(window, 6004), "Mic");
  EXPECT_EQ(Label(window, 6008), "Line");
  EXPECT_EQ(Items(sources), (QStringList{"Mic", "Line"}));
  EXPECT_EQ(sources->currentIndex(), 1);
  EXPECT_TRUE(sources->isHidden());
  EXPECT_TRUE(Control(window, 6008)->isVisibleTo(&window));
  EXPECT_FALSE(Control(window, 6004)->isVisibleTo(&window));

  // An input without a mixer, and the speakers (named like the output mixer,
  // which is not an input mixer): the output group alone, the source list as
  // it was.
  for (int entry : {3, 1}) {
    SCOPED_TRACE(entry);
    Choose(list, entry);
    EXPECT_EQ(Label(window, 6000), "Speakers");
    EXPECT_EQ(Control(window, 6004), nullptr);
    EXPECT_EQ(Items(sources), (QStringList{"Mic", "Line"}));
  }
}

TEST_F(InputSelectionTest, TheSourceListAndTheMultiplexerFollowEachOther) {
  Endpoints({Endpoint("Line In")});
  Mixers({InputMixer("Line In", {"Mic", "Line"}, 1)});
  StdoutCapture output;
  CEchoplumeServerDlg& window = Open();
  auto* sources = Control<QComboBox>(window, kSourceSelect);
  Choose(Control<QComboBox>(window, kInputSelect), 2);
  ASSERT_EQ(sources->currentIndex(), 1);

  Choose(sources, 0);
  EXPECT_EQ(mixers_->Value(true, 0, kMux), (std::vector<uint32_t>{1, 0}));
  EXPECT_TRUE(Control(window, 6004)->isVisibleTo(&window));
  EXPECT_FALSE(Control(window, 6008)->isVisibleTo(&window));

  // A change made elsewhere arrives on the window's thread.
  mixers_->SetValue(true, 0, kMux, {0, 1});
  EXPECT_TRUE(QTest::qWaitFor([&] { return sources->currentIndex() == 1; }, 5000));
  EXPECT_TRUE(Control(window, 6008)->isVisibleTo(&window));

  // Failures print, and reading one leaves the last source chosen.
  output.Clear();
  mixers_->Fail(SimMixerCall::kSetControlDetails);
  Choose(sources, 0);
  EXPECT_NE(output.Text().find(
                "Source select failed, could not set destination 0 control state to 'Mic'\n"),
            std::string::npos)
      << output.Text();
  mixers_->Fail(SimMixerCall::kSetControlDetails, false);
  mixers_->Fail(SimMixerCall::kGetListText);
  mixers_->SetValue(true, 0, kMux, {1, 0});
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        return output.Text().find(
                   "Source set-to-current failed, could not get destination 0 "
                   "control state\n") != std::string::npos;
      },
      5000));
  EXPECT_EQ(sources->currentIndex(), 1);
}

TEST_F(InputSelectionTest, MixerChangesMoveTheGroupsOnTheWindowsThreadWithoutWritingBack) {
  Endpoints({});
  Mixers({});
  CEchoplumeServerDlg& window = Open();
  auto* volume = Control<QSlider>(window, 6002);
  auto* mute = Control<QCheckBox>(window, 6003);
  ASSERT_TRUE(volume && mute);
  EXPECT_EQ(volume->value(), 65535 - 30000);
  mixers_->SetValue(false, 0, kOutputVolume, {50000, 50000});
  mixers_->SetValue(false, 0, kOutputMute, {1, 1});
  EXPECT_TRUE(QTest::qWaitFor([&] { return volume->value() == 65535 - 50000; }, 5000));
  EXPECT_TRUE(QTest::qWaitFor([&] { return mute->isChecked(); }, 5000));
  EXPECT_EQ(mixers_->WriteCount(), 0);
}

TEST_F(InputSelectionTest, ChannelPairRadiosFollowTheInputsChannelCount) {
  Endpoints({});
  Mixers({});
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
    mixers_ = std::make_unique<SimMixerPlatform>(1, std::vector{OutputMixer(row.volume)},
                                                 std::vector<SimMixerDevice>{});
    SetMixerPlatform(mixers_.get());
    CEchoplumeServerDlg& window = Open();
    ASSERT_TRUE(hotkeys_.Press(row.hotkey));
    EXPECT_EQ(mixers_->Value(false, 0, kOutputVolume),
              (std::vector<uint32_t>{row.written, row.written}));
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
  EXPECT_EQ(mixers_->Value(false, 0, kOutputMute), (std::vector<uint32_t>{1, 1}));
  ASSERT_TRUE(hotkeys_.Press(kHotkeyMute));
  EXPECT_EQ(mixers_->Value(false, 0, kOutputMute), (std::vector<uint32_t>{0, 0}));
}

TEST_F(InputSelectionTest, TheMenuSwitchesTheHotkeysForThisAndLaterRuns) {
  Endpoints({});
  Mixers({});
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
  Mixers({});
  hotkeys_.HoldElsewhere('K');
  CEchoplumeServerDlg& window = Open();
  EXPECT_FALSE(hotkeys_.Press(kHotkeyVolumeDown));
  ASSERT_TRUE(hotkeys_.Press(kHotkeyVolumeUp));
  EXPECT_EQ(Control<QSlider>(window, 6002)->value(), 65535 - 34096);
}

}  // namespace
