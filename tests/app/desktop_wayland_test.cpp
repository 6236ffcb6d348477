// EchoplumeServer as a user runs it on a Wayland desktop: weston's headless
// back end, the program on Qt's Wayland platform, a private PulseAudio
// daemon, real ENet clients, and on a private session bus the stand-ins of
// the desktop portal (portal_standin.py) and of a tray (tray_standin.py,
// the StatusNotifierItem watcher with its host). What the tests see of the
// window they read off weston's screenshots; where they click and type,
// weston runs in a window of a private X display instead (its X11 back
// end), which passes xdotool's pointer and keys to its clients.
#include <enet/enet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QImage>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "stream/protocol.h"
#include "tests/app/window_pictures.h"
#include "tests/record/media_probe.h"
#include "tests/support/enet_test_client.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/server_process.h"
#include "tests/support/test_display.h"
#include "tests/support/test_session_bus.h"
#include "tests/support/test_wayland.h"
#include "tests/support/tone_frequency.h"
#include "tests/support/tone_players.h"

namespace {

using namespace std::chrono_literals;

constexpr char kDevices[] = R"(
load-module module-null-sink sink_name=out format=float32le rate=44100 sink_properties=device.description=Speakers
set-default-sink out
)";
constexpr QRgb kLitMeter = qRgb(0, 220, 0);
// Selected text, as Qt's style highlights it.
constexpr QRgb kSelectedText = qRgb(48, 140, 198);
constexpr int kFullVolume = 65536;
constexpr int kVolumeStep = 4096;
constexpr char kPortal[] = "org.freedesktop.portal.Desktop";
constexpr char kTray[] = "org.echoplume.test.Tray";
constexpr char kControl[] = "/org/echoplume/test";

bool Has(const QImage& image, QRgb color) {
  return CentreOf(image, color).has_value();
}

// Evidence for a reader: the screenshot under ECHOPLUME_TEST_SHOTS, when set.
void Keep(const QImage& shot, const std::string& name) {
  if (const char* folder = getenv("ECHOPLUME_TEST_SHOTS")) {
    shot.save(QString::fromStdString(std::string(folder) + "/" + name + ".png"));
  }
}

class WaylandDesktop : public ::testing::Test {
 protected:
  void SetUp() override { StartDesktop({}); }

  void StartDesktop(const TestWayland::Options& options) {
    std::string error;
    daemon_ = PulseDaemon::Start(kDevices, &error);
    ASSERT_TRUE(daemon_) << error;
    bus_ = TestSessionBus::Start(&error);
    ASSERT_TRUE(bus_) << error;
    wayland_ = TestWayland::Start(options, &error);
    ASSERT_TRUE(wayland_) << error;
    home_ = std::filesystem::temp_directory_path() /
            ("echoplume-wayland-home-" + std::to_string(getpid()));
    std::filesystem::create_directories(home_ / "config" / "Echoplume");
    port_ = PortForThisTest(60000, 250);
  }

  void TearDown() override {
    programs_.clear();
    standIns_.clear();
    wayland_.reset();
    bus_.reset();
    daemon_.reset();
    std::filesystem::remove_all(home_);
  }

  void Configure(const std::string& settings) {
    std::ofstream(home_ / "config" / "Echoplume" / "Server.conf") << "[General]\n" << settings;
  }

  ServerProcess& Launch(std::vector<std::string> environment = {}) {
    environment.push_back("ECHOPLUME_SERVER_PORT=" + std::to_string(port_));
    environment.push_back("XDG_CONFIG_HOME=" + (home_ / "config").string());
    programs_.push_back(std::make_unique<ServerProcess>(BuiltProgram("app/EchoplumeServer"),
                                                        std::vector<std::string>{}, environment));
    return *programs_.back();
  }

  bool StartStandIn(const std::string& script, const std::vector<std::string>& arguments = {}) {
    std::string error;
    auto standIn = bus_->StartStandIn(script, arguments, &error);
    EXPECT_TRUE(standIn) << error;
    if (!standIn) return false;
    standIns_.push_back(std::move(standIn));
    return true;
  }

  // Until a screenshot satisfies `condition`; the last one in *shot.
  template <class Condition>
  bool WaitForScreen(Condition condition, QImage* shot = nullptr,
                     std::chrono::milliseconds timeout = 20s) {
    QImage last;
    const bool met = WaitUntil(
        [&] {
          last = wayland_->Screenshot();
          return condition(last);
        },
        timeout);
    if (shot) *shot = last;
    return met;
  }
  // Weston fades windows in and out: only a window fully shown has the
  // record button's exact colour.
  bool WaitShown() {
    return WaitForScreen([](const QImage& shot) { return Has(shot, kRecordDisc); });
  }
  bool WaitHidden() {
    return WaitForScreen(
        [](const QImage& shot) { return !shot.isNull() && !Has(shot, kRecordDisc); });
  }

  int SinkVolume() const { return daemon_->SinkVolume("out"); }
  bool SinkMuted() const { return daemon_->SinkMuted("out"); }

  bool Fire(const char* method, const std::string& shortcut) const {
    return bus_->Call(kPortal, kControl, std::string("org.echoplume.test.Portal.") + method,
                      {"string:" + shortcut});
  }

  // The item the tray shows, once there is one.
  std::string TrayItem() const {
    std::string items;
    bus_->Call(kTray, kControl, "org.echoplume.test.Tray.Items", {}, &items);
    std::istringstream lines(items);
    std::string item;
    lines >> item;
    return item;
  }
  bool WaitTrayItem(std::string* item) const {
    return WaitUntil([&] { return !(*item = TrayItem()).empty(); });
  }
  TrayPicture TrayIconPicture(const std::string& item) const {
    const std::string file = (home_ / "icon.ppm").string();
    if (!bus_->Call(kTray, kControl, "org.echoplume.test.Tray.SaveIcon",
                    {"string:" + item, "string:" + file})) {
      return TrayPicture::kUnknown;
    }
    return PictureOf(QImage(QString::fromStdString(file)));
  }
  bool ClickTray(const std::string& item) const {
    return bus_->Call(kTray, kControl, "org.echoplume.test.Tray.Activate", {"string:" + item});
  }

  std::unique_ptr<TestClient> Connect(const std::string& description) {
    auto client = std::make_unique<TestClient>(port_, 1 | kConnectMultiClient);
    if (!WaitServicing({client.get()}, [&] { return client->connected(); })) return nullptr;
    client->SendRequest(DataRequest, 2u << kRateCodeShift | StreamFlagReliable, description);
    return client;
  }
  template <class Condition>
  static bool WaitServicing(std::vector<TestClient*> clients, Condition condition,
                            std::chrono::milliseconds timeout = 20s) {
    return WaitUntil(
        [&] {
          for (TestClient* client : clients) client->Service(5);
          return condition();
        },
        timeout);
  }

  std::unique_ptr<PulseDaemon> daemon_;
  std::unique_ptr<TestSessionBus> bus_;
  std::unique_ptr<TestWayland> wayland_;
  std::filesystem::path home_;
  uint16_t port_ = 0;
  std::vector<std::unique_ptr<ServerProcess>> standIns_;
  std::vector<std::unique_ptr<ServerProcess>> programs_;
};

// The window natively on the compositor: its status, a level meter that
// moves with the tone, the record buttons; a client's connect shows; SIGTERM
// ends it cleanly.
TEST_F(WaylandDesktop, TheWindowShowsStatusMeterAndControls) {
  constexpr Tone kTone[] = {{"out", 440, 44100}};
  std::vector<std::unique_ptr<ServerProcess>> players;
  std::string sinkInputs;
  ASSERT_TRUE(PlayTones(*daemon_, kTone, &players, &sinkInputs)) << sinkInputs;
  ServerProcess& program = Launch();
  QImage shot;
  ASSERT_TRUE(WaitForScreen(
      [](const QImage& s) {
        return Has(s, kRecordDisc) && Has(s, kStopSquare) && HasPixel(s, kDisconnected) &&
               Has(s, kLitMeter);
      },
      &shot))
      << program.Output();
  Keep(shot, "window");
  EXPECT_NE(program.Output().find("DPI = 96\n"), std::string::npos) << program.Output();

  auto phone = Connect("phone");
  ASSERT_TRUE(phone);
  EXPECT_TRUE(WaitServicing({phone.get()}, [&] {
    shot = wayland_->Screenshot();
    return HasPixel(shot, kConnected) && !HasPixel(shot, kDisconnected);
  }));
  Keep(shot, "window-connected");

  const int status = program.Signal(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(WaitHidden());
}

// The program's own start-up takes the portal on Wayland: Alt+K lowers the
// default sink by a step and repeats while held, Alt+M mutes once.
TEST_F(WaylandDesktop, PortalHotkeysReachTheDefaultSink) {
  ASSERT_TRUE(StartStandIn("portal_standin.py"));
  ServerProcess& program = Launch();
  ASSERT_TRUE(program.WaitForOutput("Global hotkeys from the desktop portal: ", 20s))
      << program.Output();
  ASSERT_TRUE(WaitShown()) << program.Output();
  ASSERT_EQ(SinkVolume(), kFullVolume);

  ASSERT_TRUE(Fire("Press", "lower-output-volume"));
  EXPECT_TRUE(WaitUntil([&] { return SinkVolume() <= kFullVolume - 3 * kVolumeStep; }))
      << SinkVolume();
  ASSERT_TRUE(Fire("Release", "lower-output-volume"));

  // Mute, pressed twice by a portal that repeats: once; after it has been
  // seen no volume step comes any more.
  ASSERT_TRUE(Fire("Press", "switch-output-mute"));
  ASSERT_TRUE(Fire("Press", "switch-output-mute"));
  ASSERT_TRUE(Fire("Release", "switch-output-mute"));
  ASSERT_TRUE(WaitUntil([&] { return SinkMuted(); }));
  const int released = SinkVolume();
  ASSERT_TRUE(Fire("Press", "switch-output-mute"));
  ASSERT_TRUE(Fire("Release", "switch-output-mute"));
  EXPECT_TRUE(WaitUntil([&] { return !SinkMuted(); }));
  EXPECT_EQ(SinkVolume(), released);
}

TEST_F(WaylandDesktop, APortalWithoutTheInterfaceSaysSoOnce) {
  ASSERT_TRUE(StartStandIn("portal_standin.py", {"--without-shortcuts"}));
  ServerProcess& program = Launch();
  ASSERT_TRUE(program.WaitForOutput("Global hotkeys are not available on this desktop\n", 20s))
      << program.Output();
  ASSERT_TRUE(WaitShown()) << program.Output();
  EXPECT_TRUE(program.running());
}

// "Tray": the icon stays in the tray while the program runs (the program is
// not told of the compositor's minimise), with its tool tip and the picture
// of the connection state; a click hides the window into it, the next
// brings it back.
TEST_F(WaylandDesktop, TheTrayIconFollowsTheStateAndAClickHidesAndShows) {
  ASSERT_TRUE(StartStandIn("tray_standin.py"));
  Configure("MinToTray=0\n");
  ServerProcess& program = Launch();
  std::string item;
  ASSERT_TRUE(WaitTrayItem(&item)) << program.Output();
  ASSERT_TRUE(WaitShown()) << program.Output();
  std::string tip;
  bus_->Call(kTray, kControl, "org.echoplume.test.Tray.ToolTip", {"string:" + item}, &tip);
  EXPECT_NE(tip.find("Open Echoplume Server"), std::string::npos) << tip;
  EXPECT_TRUE(WaitUntil([&] { return TrayIconPicture(item) == TrayPicture::kDisconnected; }));
  auto phone = Connect("phone");
  ASSERT_TRUE(phone);
  EXPECT_TRUE(WaitServicing({phone.get()},
                            [&] { return TrayIconPicture(item) == TrayPicture::kConnected; }));

  ASSERT_TRUE(ClickTray(item));
  EXPECT_TRUE(WaitHidden());
  ASSERT_TRUE(ClickTray(item));
  QImage shot;
  EXPECT_TRUE(WaitForScreen([](const QImage& s) { return Has(s, kRecordDisc); }, &shot));
  Keep(shot, "back-from-the-tray");
  EXPECT_EQ(TrayItem(), item);  // the icon stays
}

TEST_F(WaylandDesktop, TrayOnStartStartsWithOnlyTheIcon) {
  ASSERT_TRUE(StartStandIn("tray_standin.py"));
  Configure("MinToTray=1\n");
  ServerProcess& program = Launch();
  std::string item;
  ASSERT_TRUE(WaitTrayItem(&item)) << program.Output();
  ASSERT_TRUE(program.WaitForOutput("Mix format:", 20s)) << program.Output();
  EXPECT_FALSE(Has(wayland_->Screenshot(), kRecordDisc));
  ASSERT_TRUE(ClickTray(item));
  EXPECT_TRUE(WaitShown());
}

// A tray that starts after the program still gets the icon; a tray that
// goes away while the window is hidden in it gives the window back.
TEST_F(WaylandDesktop, ATrayThatComesLateGetsTheIconAndOneThatGoesGivesTheWindowBack) {
  Configure("MinToTray=1\n");
  ServerProcess& program = Launch();
  ASSERT_TRUE(WaitShown()) << program.Output();  // no tray: the window shows

  ASSERT_TRUE(StartStandIn("tray_standin.py"));
  std::string item;
  ASSERT_TRUE(WaitTrayItem(&item)) << program.Output();
  ASSERT_TRUE(ClickTray(item));
  ASSERT_TRUE(WaitHidden());
  standIns_.clear();
  EXPECT_TRUE(WaitShown());
}

// A pointer and a keyboard: weston's X11 back end in a window of a private
// X display without a window manager, whose input xdotool gives.
class WaylandDesktopWithInput : public WaylandDesktop {
 protected:
  void SetUp() override {
    std::string error;
    display_ = TestDisplay::Start({.dpi = 96, .trayHost = false, .windowManager = false}, &error);
    ASSERT_TRUE(display_) << error;
    StartDesktop({.input = true});
  }
  void TearDown() override {
    WaylandDesktop::TearDown();
    display_.reset();
  }

  // The buttons of the window's title bar (Qt's own decorations), from the
  // record button, whose place in the window the dialog template fixes.
  static QPoint MinimizeBox(QPoint recordButton) { return recordButton + QPoint(29, -218); }
  static QPoint CloseBox(QPoint recordButton) { return recordButton + QPoint(74, -218); }
  // The window's bare background, left of the volume area's heading.
  static constexpr QPoint kBackgroundFromRecordButton{-381, -84};

  std::unique_ptr<TestDisplay> display_;
};

// The record button opens the save dialog, which records into the file typed
// into it; the close box ends the program and finishes the recording.
TEST_F(WaylandDesktopWithInput, TheSaveDialogRecordsAndTheCloseBoxEndsTheProgram) {
  constexpr Tone kTone[] = {{"out", 440, 44100}};
  std::vector<std::unique_ptr<ServerProcess>> players;
  std::string sinkInputs;
  ASSERT_TRUE(PlayTones(*daemon_, kTone, &players, &sinkInputs)) << sinkInputs;
  Configure("FileDialogTypeMP3=false\n");
  ServerProcess& program = Launch();
  QImage shot;
  ASSERT_TRUE(WaitForScreen([](const QImage& s) { return Has(s, kRecordDisc); }, &shot))
      << program.Output();
  ASSERT_TRUE(program.WaitForOutput("Mix format:", 20s)) << program.Output();
  const QPoint record = *CentreOf(shot, kRecordDisc);

  wayland_->Click(record);
  // The dialog has the keyboard once its file name shows selected.
  ASSERT_TRUE(WaitForScreen([](const QImage& s) { return Has(s, kSelectedText); }, &shot))
      << program.Output();
  Keep(shot, "save-dialog");
  const std::filesystem::path wav = home_ / "take.wav";
  wayland_->Keys({"ctrl+a"});
  wayland_->Type((home_ / "take").string());
  wayland_->Keys({"Return"});
  const auto size = [&] {
    std::error_code error;
    const uintmax_t bytes = std::filesystem::file_size(wav, error);
    return error ? 0 : bytes;
  };
  ASSERT_TRUE(WaitUntil([&] { return size() > 44 + 44100 * 4; }, 20s)) << program.Output();
  ASSERT_TRUE(WaitForScreen([](const QImage& s) { return Has(s, kRecordDiscPressed); }, &shot));
  Keep(shot, "recording");

  wayland_->Click(CloseBox(record));
  const int status = program.Wait(20s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << program.Output();
  const std::vector<uint8_t> bytes = ReadFileBytes(wav.string());
  ASSERT_GT(bytes.size(), 44u);
  const auto word = [&](size_t at) {
    return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | uint32_t{bytes[at + 3]} << 24;
  };
  EXPECT_EQ(word(4), bytes.size() - 8);
  EXPECT_EQ(word(40), bytes.size() - 44);
  EXPECT_NEAR(ToneFrequency(DecodeLeft(wav.string()), 44100), 440, 3);
}

// The context menu's "Enable Global Hotkeys" ends the portal's session and,
// chosen again, binds a new one.
TEST_F(WaylandDesktopWithInput, TheMenuSwitchEndsAndStartsThePortalSession) {
  ASSERT_TRUE(StartStandIn("portal_standin.py"));
  ServerProcess& program = Launch();
  ASSERT_TRUE(program.WaitForOutput("Global hotkeys from the desktop portal: ", 20s))
      << program.Output();
  QImage shot;
  ASSERT_TRUE(WaitForScreen([](const QImage& s) { return Has(s, kRecordDisc); }, &shot));
  const QPoint background = *CentreOf(shot, kRecordDisc) + kBackgroundFromRecordButton;
  const auto chooseSwitch = [&] {
    const QImage before = wayland_->Screenshot();
    const QRect under(background, QSize(150, 90));  // where the menu opens
    wayland_->Click(background, 3);
    if (!WaitForScreen([&](const QImage& s) { return s.copy(under) != before.copy(under); })) {
      return false;
    }
    // The switch is the menu's second item, after "Listen in a Browser...".
    wayland_->Keys({"Down", "Down", "Return"});
    return true;
  };
  const auto log = [&] {
    std::string text;
    bus_->Call(kPortal, kControl, "org.echoplume.test.Portal.Log", {}, &text);
    return text;
  };

  ASSERT_TRUE(chooseSwitch());
  EXPECT_TRUE(WaitUntil([&] { return log().find("Close echoplume_session") != std::string::npos; }))
      << log();
  EXPECT_FALSE(Fire("Press", "lower-output-volume"));
  ASSERT_TRUE(chooseSwitch());
  EXPECT_TRUE(WaitUntil([&] {
    const std::string output = program.Output();
    return output.find("Global hotkeys from the desktop portal: ") !=
           output.rfind("Global hotkeys from the desktop portal: ");
  })) << program.Output();
}

// Where `shot` differs from `before` from row `top` down: the rectangle and
// how many pixels.
struct Difference {
  QRect area;
  int pixels = 0;
};
Difference DifferenceFrom(const QImage& before, const QImage& shot, int top) {
  Difference difference;
  if (shot.size() != before.size()) return {before.rect(), before.width() * before.height()};
  for (int y = top; y < shot.height(); ++y) {
    for (int x = 0; x < shot.width(); ++x) {
      if (shot.pixel(x, y) == before.pixel(x, y)) continue;
      difference.area |= QRect(x, y, 1, 1);
      ++difference.pixels;
    }
  }
  return difference;
}

// The About box, chosen from the context menu, opens and its OK button
// (the default one, by Return) closes it; Ctrl+D shows the console of
// ECHOPLUME_SERVER_CONSOLE, which takes the keyboard as a newly shown window
// does, and back in the main window Ctrl+D hides it again.
TEST_F(WaylandDesktopWithInput, TheAboutBoxAndTheConsoleOpenAndClose) {
  ServerProcess& program = Launch({"ECHOPLUME_SERVER_CONSOLE=1"});
  QImage shot;
  ASSERT_TRUE(WaitForScreen([](const QImage& s) { return Has(s, kRecordDisc); }, &shot))
      << program.Output();
  const QPoint record = *CentreOf(shot, kRecordDisc);
  const QPoint background = record + kBackgroundFromRecordButton;
  // The pointer rests on the window's background from here on.
  wayland_->Click(background);
  // The window as it rests: the same picture for longer than the window's
  // timer tick (the title changes at the first one).
  QImage before;
  auto since = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitForScreen([&](const QImage& s) {
    const auto now = std::chrono::steady_clock::now();
    if (s != before) {
      before = s;
      since = now;
    }
    return now - since > 4s;
  })) << program.Output();
  // What changes, read below the window's title bar, whose decoration
  // places the title anew as the window's focus comes and goes.
  const auto changes = [&](const QImage& s) {
    constexpr int kTitleBarFromRecordButton = -200;
    return DifferenceFrom(before, s, record.y() + kTitleBarFromRecordButton);
  };
  // A window of its own: wider than any menu of the program.
  const auto windowShown = [&](const std::string& name) {
    constexpr int kWiderThanMenus = 400;
    QImage shot;
    const bool shown = WaitForScreen(
        [&](const QImage& s) { return changes(s).area.width() > kWiderThanMenus; }, &shot);
    Keep(shot, name);
    return shown;
  };
  const auto backAtRest = [&] {
    return WaitForScreen([&](const QImage& s) { return changes(s).pixels == 0; });
  };

  wayland_->Click(background, 3);
  ASSERT_TRUE(WaitForScreen([&](const QImage& s) { return changes(s).pixels > 0; }));
  // "&About Echoplume Server..." is the menu's last item.
  wayland_->Keys({"Up", "Return"});
  ASSERT_TRUE(windowShown("about")) << program.Output();
  wayland_->Keys({"Return"});
  EXPECT_TRUE(backAtRest()) << program.Output();

  // The keyboard back to the main window, as a user's click gives it.
  wayland_->Click(background);
  wayland_->Keys({"ctrl+d"});
  ASSERT_TRUE(windowShown("console")) << program.Output();
  // Back into the main window by the compositor's window switch.
  wayland_->Keys({"super+Tab"});
  wayland_->Keys({"ctrl+d"});
  EXPECT_TRUE(backAtRest()) << program.Output();
  EXPECT_TRUE(program.running()) << program.Output();
}

// The minimise button of the window's own decorations, which Qt learns of,
// hides the window into the tray; the icon's click brings it back.
TEST_F(WaylandDesktopWithInput, TheMinimiseButtonHidesTheWindowIntoTheTray) {
  ASSERT_TRUE(StartStandIn("tray_standin.py"));
  Configure("MinToTray=0\n");
  ServerProcess& program = Launch();
  std::string item;
  ASSERT_TRUE(WaitTrayItem(&item)) << program.Output();
  QImage shot;
  ASSERT_TRUE(WaitForScreen([](const QImage& s) { return Has(s, kRecordDisc); }, &shot))
      << program.Output();
  wayland_->Click(MinimizeBox(*CentreOf(shot, kRecordDisc)));
  EXPECT_TRUE(WaitHidden());
  ASSERT_TRUE(ClickTray(item));
  EXPECT_TRUE(WaitShown());
}

// The dpi logic under the output's scale factor: Qt draws the window at the
// compositor's integer scale, so at 2 the window is twice as large as at 1,
// and sharp. (Fractional scales reach Qt 6.4 as the next integer, which
// the compositor scales down.)
TEST(WaylandScale, TheWindowFollowsTheOutputsScale) {
  std::string error;
  auto daemon = PulseDaemon::Start(kDevices, &error);
  ASSERT_TRUE(daemon) << error;
  auto bus = TestSessionBus::Start(&error);
  ASSERT_TRUE(bus) << error;
  const std::filesystem::path config = std::filesystem::temp_directory_path() /
                                       ("echoplume-wayland-scale-" + std::to_string(getpid()));
  int spacing[3] = {};
  for (int scale : {1, 2}) {
    SCOPED_TRACE(scale);
    auto wayland = TestWayland::Start({.scale = scale}, &error);
    ASSERT_TRUE(wayland) << error;
    ServerProcess program(BuiltProgram("app/EchoplumeServer"), {"-p", "60600"},
                          {"XDG_CONFIG_HOME=" + config.string()});
    QImage shot;
    ASSERT_TRUE(WaitUntil(
        [&] {
          shot = wayland->Screenshot();
          return Has(shot, kRecordDisc) && Has(shot, kStopSquare);
        },
        20s))
        << program.Output();
    Keep(shot, "scale-" + std::to_string(scale));
    spacing[scale] = CentreOf(shot, kRecordDisc)->x() - CentreOf(shot, kStopSquare)->x();
    EXPECT_NE(program.Output().find("DPI = 96\n"), std::string::npos) << program.Output();
  }
  std::filesystem::remove_all(config);
  EXPECT_GT(spacing[1], 0);
  EXPECT_NEAR(spacing[2], 2 * spacing[1], 2);
}

}  // namespace
