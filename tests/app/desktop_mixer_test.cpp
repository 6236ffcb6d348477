// The main window's volume area and global hotkeys as a user meets them: the
// window in this process on a real X server (Xvfb with openbox), bound to a
// private PulseAudio daemon through the PulseAudio device volumes, with its
// hotkeys grabbed through xcb. Input comes from xdotool, with another X
// client focused for the hotkeys; pactl changes and reads the devices. Each
// test process runs its own display; each test its own daemon.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QtGui/qguiapplication_platform.h>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QMessageBox>
#include <QSlider>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTest>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "app/dialog_builder.h"
#include "app/echoplume_server_dlg.h"
#include "app/hotkeys/xcb_hotkeys.h"
#include "capture/endpoints.h"
#include "capture/pulse/pulse_platform.h"
#include "pulse/pulse_device_volumes.h"
#include "settings/settings.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/server_process.h"
#include "tests/support/test_display.h"

namespace {

// "out" is the output; changes of "marker" tell when the daemon's earlier
// events have all been reported; "mic" is an input whose name is longer than
// a mixer's device name.
constexpr char kDevices[] = R"(
load-module module-null-sink sink_name=out rate=44100 sink_properties=device.description=Speakers
load-module module-null-sink sink_name=marker rate=44100 sink_properties=device.description=Marker
load-module module-remap-source source_name=mic master=marker.monitor source_properties="device.description='Microphone Array (Realtek High Definition Audio)'"
set-default-sink out
)";
constexpr char kMicrophone[] = "Microphone Array (Realtek High Definition Audio)";
constexpr int kOutputLabel = 6000;
constexpr int kVolumeSlider = 6002;
constexpr int kMuteBox = 6003;
constexpr int kInputLabel = 6004;
constexpr int kInputVolumeSlider = 6006;
constexpr int kInputMuteBox = 6007;
constexpr int kWait = 10000;  // ms

// The PulseAudio device volumes, counting the writes that reach them: a write
// of an unchanged value changes nothing the daemon would report.
class CountingDeviceVolumes final : public DeviceVolumes, private DeviceVolumes::Listener {
 public:
  CountingDeviceVolumes() { pulse_.Listen(this); }
  ~CountingDeviceVolumes() override { pulse_.Unlisten(this); }

  bool Read(const std::string& id, DeviceVolume* device) override {
    return pulse_.Read(id, device);
  }
  std::string DefaultSink() override { return pulse_.DefaultSink(); }
  bool SetLevels(const std::string& id, const std::vector<uint32_t>& levels) override {
    ++writes_;
    return pulse_.SetLevels(id, levels);
  }
  bool SetMute(const std::string& id, bool mute) override {
    ++writes_;
    return pulse_.SetMute(id, mute);
  }
  bool SetPort(const std::string& id, const std::string& port) override {
    ++writes_;
    return pulse_.SetPort(id, port);
  }
  int writes() const { return writes_; }

 private:
  void DeviceChanged(const DeviceVolume& device) override { TellDeviceChanged(device); }
  void DevicesChanged() override { TellDevicesChanged(); }

  PulseDeviceVolumes pulse_;
  std::atomic<int> writes_{0};
};

int Xdotool(const std::vector<std::string>& arguments, std::string* output = nullptr) {
  return TestDisplay::Tool("xdotool", arguments, output);
}

class DesktopMixer : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    daemon_ = PulseDaemon::Start(kDevices, &error);
    ASSERT_TRUE(daemon_) << error;
    volumes_ = std::make_unique<CountingDeviceVolumes>();
    SetDeviceVolumes(volumes_.get());
    auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    ASSERT_NE(x11, nullptr);
    hotkeys_ = std::make_unique<XcbHotkeyPlatform>(x11->connection());
    SetHotkeyPlatform(hotkeys_.get());
    audio_ = std::make_unique<PulsePlatform>();
    SetAudioPlatform(audio_.get());
    ResetEndpoints();
    Settings::loadSettings();
    Settings::setEnableHotkeys(true);
  }

  void TearDown() override {
    window_.reset();
    SetHotkeyPlatform(nullptr);
    hotkeys_.reset();
    SetDeviceVolumes(nullptr);
    volumes_.reset();
    ResetEndpoints();
    SetAudioPlatform(nullptr);
    audio_.reset();
    others_.clear();
    daemon_.reset();
  }

  CEchoplumeServerDlg& Open() {
    const auto started = [](auto...) { return true; };
    window_ = std::make_unique<CEchoplumeServerDlg>(0, WorkerThreads{started, started, started});
    window_->OnInitDialog();
    window_->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    return *window_;
  }

  QSlider* VolumeSlider() const { return ControlById<QSlider>(window_.get(), kVolumeSlider); }
  QCheckBox* MuteBox() const { return ControlById<QCheckBox>(window_.get(), kMuteBox); }
  // The volume the slider shows, 0 to 65535.
  int SliderLevel() const { return VolumeSlider()->maximum() - VolumeSlider()->value(); }

  // The front-left volume of `sink` as pactl reads it; 65536 is 100 %.
  int SinkVolume(const std::string& sink = "out") const {
    std::string text;
    daemon_->Pactl({"get-sink-volume", sink}, &text);
    std::smatch volume;
    return std::regex_search(text, volume, std::regex(R"(front-left: (\d+))"))
               ? std::stoi(volume[1])
               : -1;
  }
  bool SinkMuted() const {
    std::string text;
    daemon_->Pactl({"get-sink-mute", "out"}, &text);
    return text.find("yes") != std::string::npos;
  }
  // The same of a source.
  int SourceVolume(const std::string& source) const {
    std::string text;
    daemon_->Pactl({"get-source-volume", source}, &text);
    std::smatch volume;
    return std::regex_search(text, volume, std::regex(R"(front-left: (\d+))"))
               ? std::stoi(volume[1])
               : -1;
  }
  bool SourceMuted(const std::string& source) const {
    std::string text;
    daemon_->Pactl({"get-source-mute", source}, &text);
    return text.find("yes") != std::string::npos;
  }
  // The caption of the output column, or "(none)" when it has none.
  std::string OutputCaption() const {
    auto* label = ControlById<QLabel>(window_.get(), kOutputLabel);
    return label ? label->text().toStdString() : "(none)";
  }
  void SetSinkVolume(int volume) const {
    ASSERT_EQ(daemon_->Pactl({"set-sink-volume", "out", std::to_string(volume)}), 0);
  }
  // The mixer maps the sink's volume linearly onto 0..65535 (65535 at 100 %).
  static bool SameLevel(int sinkVolume, int level) { return std::abs(sinkVolume - level) <= 1; }

  // Waits while the window's thread handles its events.
  template <class Condition>
  static bool Eventually(Condition condition, int timeout = kWait) {
    return QTest::qWaitFor(condition, timeout);
  }

  // An xdotool drag of `slider`'s handle a third of its height down.
  static void DragDownAThird(QSlider* slider) {
    QStyleOptionSlider option;
    option.initFrom(slider);
    option.orientation = slider->orientation();
    option.minimum = slider->minimum();
    option.maximum = slider->maximum();
    option.sliderPosition = slider->sliderPosition();
    option.sliderValue = slider->value();
    option.upsideDown = slider->invertedAppearance() != (slider->orientation() == Qt::Vertical);
    const QRect handle = slider->style()->subControlRect(QStyle::CC_Slider, &option,
                                                         QStyle::SC_SliderHandle, slider);
    const QPoint grip = slider->mapToGlobal(handle.center());
    const QPoint lower = grip + QPoint(0, slider->height() / 3);
    Xdotool({"mousemove", "--sync", std::to_string(grip.x()), std::to_string(grip.y()), "mousedown",
             "1", "mousemove", "--sync", std::to_string(lower.x()), std::to_string(lower.y()),
             "mouseup", "1"});
  }

  // Another program's window with the keyboard focus.
  void FocusAnotherProgram() {
    others_.push_back(std::make_unique<ServerProcess>(
        "/usr/bin/xmessage", std::vector<std::string>{"-geometry", "+700+500", "another program"}));
    std::string found;
    ASSERT_TRUE(Eventually([&] {
      found.clear();
      return Xdotool({"search", "--onlyvisible", "--class", "^Xmessage$"}, &found) == 0 &&
             !found.empty();
    }));
    const std::string other = found.substr(0, found.find('\n'));
    Xdotool({"windowactivate", "--sync", other});
    ASSERT_TRUE(Eventually([&] {
      std::string active;
      Xdotool({"getactivewindow"}, &active);
      return active.substr(0, active.find('\n')) == other;
    }));
  }

  // Another program grabbing Alt+`letter`: true when it got it.
  bool HoldElsewhere(char letter) {
    others_.push_back(std::make_unique<ServerProcess>(
        BuiltProgram("tests/app/x_probe"), std::vector<std::string>{"holdkey", {letter}}));
    ServerProcess& holder = *others_.back();
    EXPECT_TRUE(Eventually([&] {
      const std::string output = holder.Output();
      return output.find("held") != std::string::npos ||
             output.find("refused") != std::string::npos;
    }));
    return holder.Output().find("held") != std::string::npos;
  }

  // Counts the daemon's change events of sink "out" from now on.
  class SinkEvents {
   public:
    explicit SinkEvents(const PulseDaemon& daemon) {
      std::string sinks;
      daemon.Pactl({"list", "short", "sinks"}, &sinks);
      std::smatch index;
      std::regex_search(sinks, index, std::regex(R"((\d+)\s+out\s)"));
      out_ = "Event 'change' on sink #" + index[1].str() + "\n";
      std::regex_search(sinks, index, std::regex(R"((\d+)\s+marker\s)"));
      marker_ = "Event 'change' on sink #" + index[1].str() + "\n";
      // Line by line, as a file takes pactl's output in blocks otherwise.
      subscriber_ = std::make_unique<ServerProcess>(
          "/usr/bin/stdbuf", std::vector<std::string>{"-oL", "pactl", "subscribe"});
      // Listening once the first marker shows.
      EXPECT_TRUE(Eventually([&] {
        Mark(daemon);
        return Occurrences(marker_) > 0;
      }));
      markers_ = Occurrences(marker_);
    }
    // Every event before this call, once the daemon has reported them.
    int Count(const PulseDaemon& daemon) {
      Mark(daemon);
      const int expected = ++markers_;
      EXPECT_TRUE(Eventually([&] { return Occurrences(marker_) >= expected; }));
      return Occurrences(out_);
    }

   private:
    // A change of the marker sink: a new volume each time.
    void Mark(const PulseDaemon& daemon) {
      daemon.Pactl({"set-sink-volume", "marker", std::to_string(1000 + ++marks_)});
    }
    int Occurrences(const std::string& line) const {
      const std::string output = subscriber_->Output();
      int count = 0;
      for (size_t at = output.find(line); at != std::string::npos; at = output.find(line, at + 1)) {
        ++count;
      }
      return count;
    }
    std::string out_;
    std::string marker_;
    int markers_ = 0;  // marker changes reported
    int marks_ = 0;    // marker changes made
    std::unique_ptr<ServerProcess> subscriber_;
  };

  std::unique_ptr<PulseDaemon> daemon_;
  std::unique_ptr<CountingDeviceVolumes> volumes_;
  std::unique_ptr<XcbHotkeyPlatform> hotkeys_;
  std::unique_ptr<PulsePlatform> audio_;
  std::unique_ptr<CEchoplumeServerDlg> window_;
  std::vector<std::unique_ptr<ServerProcess>> others_;
};

TEST_F(DesktopMixer, DraggingTheOutputSliderSetsTheSinkVolume) {
  Open();
  QSlider* slider = VolumeSlider();
  ASSERT_NE(slider, nullptr);
  ASSERT_TRUE(Eventually([&] { return SliderLevel() == 65535; }));
  DragDownAThird(slider);
  ASSERT_TRUE(Eventually([&] { return SliderLevel() < 65535 && !slider->isSliderDown(); }));
  EXPECT_TRUE(Eventually([&] { return SameLevel(SinkVolume(), SliderLevel()); }))
      << SinkVolume() << " for " << SliderLevel();
  EXPECT_LT(SliderLevel(), 65535 * 3 / 4);  // the handle went a third of the way down
}

TEST_F(DesktopMixer, ChangesByOtherProgramsMoveTheWindowAndAreNotWrittenBack) {
  Open();
  SinkEvents events(*daemon_);
  SetSinkVolume(20000);
  EXPECT_TRUE(Eventually([&] { return SliderLevel() == 20000; })) << SliderLevel();
  ASSERT_EQ(daemon_->Pactl({"set-sink-mute", "out", "1"}), 0);
  EXPECT_TRUE(Eventually([&] { return MuteBox()->isChecked(); }));
  // The two changes pactl made, and nothing from the window.
  EXPECT_EQ(events.Count(*daemon_), 2);
  EXPECT_EQ(volumes_->writes(), 0);
  EXPECT_EQ(SinkVolume(), 20000);
}

// The chosen input's PulseAudio source, whose name is longer than a wave
// mixer's device name: the input group shows and sets its volume.
TEST_F(DesktopMixer, TheChosenInputsMixerShowsAndSetsItsVolume) {
  CEchoplumeServerDlg& window = Open();
  auto* list = ControlById<QComboBox>(&window, kInputSelect);
  const int entry = list->findText(kMicrophone);
  ASSERT_GT(entry, 0);
  list->setCurrentIndex(entry);
  emit list->activated(entry);
  auto* label = ControlById<QLabel>(&window, kInputLabel);
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->text(), kMicrophone);
  EXPECT_EQ(ControlById<QComboBox>(&window, kSourceSelect)->currentText(), kMicrophone);
  auto* slider = ControlById<QSlider>(&window, kInputVolumeSlider);
  ASSERT_NE(slider, nullptr);

  ASSERT_EQ(daemon_->Pactl({"set-source-volume", "mic", "20000"}), 0);
  EXPECT_TRUE(Eventually([&] { return slider->maximum() - slider->value() == 20000; }));
  slider->triggerAction(QAbstractSlider::SliderPageStepSub);  // as Page Up does
  const int level = slider->maximum() - slider->value();
  EXPECT_GT(level, 20000);
  std::string text;
  daemon_->Pactl({"get-source-volume", "mic"}, &text);
  std::smatch volume;
  ASSERT_TRUE(std::regex_search(text, volume, std::regex(R"(front-left: (\d+))"))) << text;
  EXPECT_TRUE(SameLevel(std::stoi(volume[1]), level)) << text;
}

// With another program focused: Alt+K from 3000 gives 0, Alt+O near the top
// gives the whole range, and the slider follows the sink.
TEST_F(DesktopMixer, HotkeysStepTheSliderAndTheSinkTogether) {
  Open();
  FocusAnotherProgram();
  struct Row {
    int sinkVolume;
    std::vector<std::string> keys;
    int level;  // after the keys
  };
  const Row rows[] = {
      {3000, {"alt+k"}, 0},
      {64536, {"alt+o"}, 65535},
      {32768, {"alt+k"}, 32768 - 4096},
      {32768, {"alt+o"}, 32768 + 4096},
      // With a lock on, the same.
      {32768, {"Num_Lock", "alt+k", "Num_Lock"}, 32768 - 4096},
      {32768, {"Caps_Lock", "alt+o", "Caps_Lock"}, 32768 + 4096},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.sinkVolume);
    SetSinkVolume(row.sinkVolume);
    ASSERT_TRUE(Eventually([&] { return SameLevel(row.sinkVolume, SliderLevel()); }));
    std::vector<std::string> arguments{"key"};
    arguments.insert(arguments.end(), row.keys.begin(), row.keys.end());
    Xdotool(arguments);
    EXPECT_TRUE(Eventually([&] { return SliderLevel() == row.level; })) << SliderLevel();
    EXPECT_TRUE(Eventually([&] { return SameLevel(SinkVolume(), row.level); })) << SinkVolume();
  }
}

TEST_F(DesktopMixer, HoldingAltMTogglesOnceAndHoldingAltKRepeats) {
  Open();
  FocusAnotherProgram();
  SinkEvents events(*daemon_);
  Xdotool({"keydown", "alt+m"});
  EXPECT_TRUE(Eventually([&] { return SinkMuted(); }));
  QTest::qWait(1500);  // held past the server's auto-repeat delay (660 ms, then 25 a second)
  Xdotool({"keyup", "alt+m"});
  EXPECT_EQ(events.Count(*daemon_), 1);
  EXPECT_TRUE(MuteBox()->isChecked());
  EXPECT_TRUE(SinkMuted());

  Xdotool({"keydown", "alt+k"});
  QTest::qWait(1500);
  Xdotool({"keyup", "alt+k"});
  EXPECT_TRUE(Eventually([&] { return SliderLevel() <= 65535 - 4 * 4096; })) << SliderLevel();
  EXPECT_TRUE(Eventually([&] { return SameLevel(SinkVolume(), SliderLevel()); }));
}

// A combination another program holds does nothing here, shows no box, and
// leaves the other hotkeys working.
TEST_F(DesktopMixer, AHotkeyAnotherProgramHoldsIsIgnored) {
  ASSERT_TRUE(HoldElsewhere('k'));
  SetSinkVolume(32768);
  Open();
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  FocusAnotherProgram();
  ASSERT_TRUE(Eventually([&] { return SliderLevel() == 32768; }));
  // X delivers keys in order: had Alt+K come here, it would count before Alt+O.
  Xdotool({"key", "alt+k", "alt+o"});
  EXPECT_TRUE(Eventually([&] { return SliderLevel() == 32768 + 4096; })) << SliderLevel();
  EXPECT_TRUE(SameLevel(SinkVolume(), 32768 + 4096)) << SinkVolume();
  EXPECT_TRUE(others_.front()->running());
}

TEST_F(DesktopMixer, HotkeysSwitchedOffStayOffAfterARestart) {
  QAction* item = nullptr;
  const auto hotkeysItem = [&] {
    for (QAction* action : window_->contextMenu().actions()) {
      if (action->data().toInt() == 32) return action;
    }
    return static_cast<QAction*>(nullptr);
  };
  Open();
  ASSERT_NE(item = hotkeysItem(), nullptr);
  EXPECT_TRUE(item->isChecked());
  EXPECT_FALSE(HoldElsewhere('o'));
  item->trigger();
  EXPECT_FALSE(item->isChecked());
  others_.clear();

  window_.reset();
  Open();  // a new start
  ASSERT_NE(item = hotkeysItem(), nullptr);
  EXPECT_FALSE(window_->hotkeysEnabled());
  EXPECT_FALSE(item->isChecked());
  for (char letter : {'o', 'k', 'm'}) EXPECT_TRUE(HoldElsewhere(letter)) << letter;
  others_.clear();

  item->trigger();
  EXPECT_TRUE(item->isChecked());
  EXPECT_FALSE(HoldElsewhere('m'));
}

// Two sources with the same description and a third whose description starts
// with theirs: choosing each gives its own slider and mute, and leaves the
// others alone.
TEST_F(DesktopMixer, EachInputGetsTheControlsOfItsOwnSource) {
  const char* sources[] = {"usb1", "usb2", "usb3"};
  for (const char* source : sources) {
    const std::string description = source == std::string("usb3") ? "USB Audio 2" : "USB Audio";
    ASSERT_GE(daemon_->LoadModule("module-null-source", std::string("source_name=") + source +
                                                            " description='" + description + "'"),
              0);
  }
  CEchoplumeServerDlg& window = Open();
  auto* list = ControlById<QComboBox>(&window, kInputSelect);
  std::vector<int> entries;
  for (int i = 0; i < list->count(); ++i) {
    if (list->itemText(i).startsWith("USB Audio")) entries.push_back(i);
  }
  ASSERT_EQ(entries.size(), 3u);
  for (size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(sources[k]);
    std::vector<int> volumes;
    std::vector<bool> mutes;
    for (const char* source : sources) {
      volumes.push_back(SourceVolume(source));
      mutes.push_back(SourceMuted(source));
    }
    list->setCurrentIndex(entries[k]);
    emit list->activated(entries[k]);
    auto* slider = ControlById<QSlider>(&window, kInputVolumeSlider);
    auto* mute = ControlById<QCheckBox>(&window, kInputMuteBox);
    ASSERT_TRUE(slider && mute);
    slider->triggerAction(QAbstractSlider::SliderPageStepAdd);  // as Page Down does
    QTest::mouseClick(mute, Qt::LeftButton);
    const int level = slider->maximum() - slider->value();
    volumes[k] = level;
    mutes[k] = !mutes[k];
    for (size_t other = 0; other < 3; ++other) {
      EXPECT_TRUE(Eventually([&] {
        return SameLevel(SourceVolume(sources[other]), volumes[other]);
      })) << sources[other]
          << ": " << SourceVolume(sources[other]) << " for " << volumes[other];
      EXPECT_EQ(SourceMuted(sources[other]), mutes[other]) << sources[other];
    }
  }
}

// pactl set-default-sink: within a second the output column shows the new
// sink, and a drag and Alt+K change its volume alone. The bound sink
// unloaded, the last one: no crash, no write, nothing bound; a new sink made
// default: bound again.
TEST_F(DesktopMixer, TheOutputColumnAndTheHotkeysFollowTheDefaultSink) {
  const int headphones = daemon_->LoadModule(
      "module-null-sink", "sink_name=hp sink_properties=device.description=Headphones");
  ASSERT_GE(headphones, 0);
  Open();
  ASSERT_EQ(OutputCaption(), "Speakers");
  FocusAnotherProgram();

  ASSERT_TRUE(daemon_->SetDefaultSink("hp"));
  EXPECT_TRUE(Eventually([&] { return OutputCaption() == "Headphones"; }, 1000)) << OutputCaption();
  ASSERT_TRUE(Eventually([&] { return SliderLevel() == 65535; }));
  DragDownAThird(VolumeSlider());
  EXPECT_TRUE(Eventually([&] { return SinkVolume("hp") < 65536 * 3 / 4; })) << SinkVolume("hp");
  EXPECT_TRUE(Eventually([&] { return SameLevel(SinkVolume("hp"), SliderLevel()); }));
  const int dragged = SinkVolume("hp");
  Xdotool({"key", "alt+k"});
  EXPECT_TRUE(Eventually([&] { return SameLevel(SinkVolume("hp"), dragged - 4096); }))
      << SinkVolume("hp") << " after " << dragged;
  EXPECT_EQ(SinkVolume("out"), 65536);

  // Every other sink goes, then the bound one.
  std::string modules;
  daemon_->Pactl({"list", "short", "modules"}, &modules);
  for (const char* sink : {"out", "marker"}) {
    std::smatch module;
    ASSERT_TRUE(std::regex_search(
        modules, module,
        std::regex(std::string(R"((\d+)\s+module-null-sink\s+sink_name=)") + sink)));
    ASSERT_TRUE(daemon_->UnloadModule(std::stoi(module[1])));
  }
  const int writes = volumes_->writes();
  ASSERT_TRUE(daemon_->UnloadModule(headphones));
  EXPECT_TRUE(Eventually([&] { return OutputCaption() == "(none)"; })) << OutputCaption();
  EXPECT_EQ(VolumeSlider(), nullptr);
  Xdotool({"key", "alt+k", "alt+m"});
  QTest::qWait(300);  // time for presses that would write
  EXPECT_EQ(volumes_->writes(), writes);

  ASSERT_GE(daemon_->LoadModule("module-null-sink",
                                "sink_name=studio sink_properties=device.description=Studio"),
            0);
  ASSERT_TRUE(daemon_->SetDefaultSink("studio"));
  ASSERT_TRUE(Eventually([&] { return OutputCaption() == "Studio"; })) << OutputCaption();
  Xdotool({"key", "alt+k"});
  EXPECT_TRUE(Eventually([&] { return SinkVolume("studio") == 65536 - 4096; }))
      << SinkVolume("studio");
}

}  // namespace

// The display (and the application on it) lives for the whole test process;
// listing the tests needs neither.
int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  std::string error;
  std::unique_ptr<TestDisplay> display = TestDisplay::Start({.trayHost = false}, &error);
  if (!display) {
    fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  unsetenv("WAYLAND_DISPLAY");
  const std::filesystem::path config =
      std::filesystem::temp_directory_path() / ("echoplume-mixer-" + std::to_string(getpid()));
  std::filesystem::create_directories(config);
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  PrepareQtEnvironment();
  int result = 1;
  {
    QApplication application(argc, argv);
    result = RUN_ALL_TESTS();
  }
  std::filesystem::remove_all(config);
  return result;
}
