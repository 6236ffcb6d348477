// EchoplumeServer as a user runs it, on a real X server: Xvfb with openbox
// and a tray host (trayer), a private PulseAudio daemon, real ENet clients.
// What only a real display shows: the window manager's minimise, the tray
// icon (X11's, and a D-Bus tray's with a stand-in watcher) and a click on
// it, the title over time, a second instance's box, the status line read
// from a screenshot, the input chosen in the list, and the global hotkeys
// as the program's start-up sets them up.
#include <enet/enet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QImage>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "app/version_text.h"
#include "stream/protocol.h"
#include "tests/app/window_pictures.h"
#include "tests/record/media_probe.h"
#include "tests/support/enet_test_client.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/server_process.h"
#include "tests/support/test_display.h"
#include "tests/support/test_session_bus.h"
#include "tests/support/tone_frequency.h"
#include "tests/support/tone_players.h"
#include "ui/main_window.h"

namespace {

using namespace std::chrono_literals;

constexpr char kDevices[] = R"(
load-module module-null-sink sink_name=out format=float32le rate=44100 sink_properties=device.description=Speakers
load-module module-null-sink sink_name=studio format=float32le rate=44100 sink_properties=device.description=Studio
set-default-sink out
)";
const std::regex kVersionTitle(R"(Echoplume Server v[0-9]+(\.[0-9]+)+ \(Linux\))");

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

std::string Xdotool(const std::vector<std::string>& arguments) {
  std::string output;
  TestDisplay::Tool("xdotool", arguments, &output);
  return output;
}

std::string WindowName(const std::string& window) {
  const std::vector<std::string> lines = Lines(Xdotool({"getwindowname", window}));
  return lines.empty() ? "" : lines[0];
}

bool IsViewable(const std::string& window) {
  std::string info;
  TestDisplay::Tool("xwininfo", {"-id", window}, &info);
  return info.find("Map State: IsViewable") != std::string::npos;
}

// Where the window's client area sits on the screen.
QPoint ScreenPosition(const std::string& window) {
  std::string info;
  TestDisplay::Tool("xwininfo", {"-id", window}, &info);
  std::smatch x;
  std::smatch y;
  if (!std::regex_search(info, x, std::regex(R"(Absolute upper-left X: +(-?\d+))")) ||
      !std::regex_search(info, y, std::regex(R"(Absolute upper-left Y: +(-?\d+))"))) {
    return {-1, -1};
  }
  return {std::stoi(x[1]), std::stoi(y[1])};
}

// Where the window stands in the window manager's stacking order, bottom
// first; -1 when it is not in it.
int StackingIndex(const std::string& window) {
  std::string list;
  TestDisplay::Tool("xprop", {"-root", "_NET_CLIENT_LIST_STACKING"}, &list);
  const unsigned long wanted = std::stoul(window);
  const std::regex hex("0x[0-9a-f]+");
  int index = 0;
  for (std::sregex_iterator id(list.begin(), list.end(), hex), end; id != end; ++id, ++index) {
    if (std::stoul(id->str(), nullptr, 16) == wanted) return index;
  }
  return -1;
}

// "Normal", "Iconic", or "" when the window manager has withdrawn it.
std::string WmState(const std::string& window) {
  std::string state;
  TestDisplay::Tool("xprop", {"-id", window, "WM_STATE"}, &state);
  const std::smatch match = [&] {
    std::smatch found;
    std::regex_search(state, found, std::regex("window state: (\\w+)"));
    return found;
  }();
  return match.empty() ? "" : match[1].str();
}

QImage Grab(const std::string& window) {
  const std::string file = std::filesystem::temp_directory_path() /
                           ("echoplume-grab-" + std::to_string(getpid()) + ".png");
  ServerProcess probe(BuiltProgram("tests/app/x_probe"), {"grab", window, file});
  QImage image;
  if (probe.Wait() == 0) image.load(QString::fromStdString(file));
  std::filesystem::remove(file);
  return image;
}

// The status line as the window draws it, and where it sits in the window.
struct StatusPicture {
  QImage image;
  QRect rect;
};

StatusPicture RenderStatus(const std::string& text, TextColor color) {
  const std::string file = std::filesystem::temp_directory_path() /
                           ("echoplume-status-" + std::to_string(getpid()) + ".png");
  ServerProcess probe(BuiltProgram("tests/app/x_probe"),
                      {"status", text, std::to_string(color.red), std::to_string(color.green),
                       std::to_string(color.blue), file});
  StatusPicture picture;
  if (probe.Wait() != 0) return picture;
  const std::string output = probe.Output();  // Qt's warnings may come first
  std::smatch rect;
  if (!std::regex_search(output, rect, std::regex(R"((\d+) (\d+) (\d+) (\d+)\n)"))) return picture;
  picture.rect =
      QRect(std::stoi(rect[1]), std::stoi(rect[2]), std::stoi(rect[3]), std::stoi(rect[4]));
  picture.image.load(QString::fromStdString(file));
  std::filesystem::remove(file);
  return picture;
}

uintmax_t FileSize(const std::filesystem::path& file);
std::string Listing(const std::filesystem::path& folder) {
  std::string names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names += entry.path().filename().string() + " " + std::to_string(FileSize(entry.path())) + "\n";
  return names;
}

uintmax_t FileSize(const std::filesystem::path& file) {
  std::error_code error;
  const uintmax_t size = std::filesystem::file_size(file, error);
  return error ? 0 : size;
}

class DesktopProgram : public ::testing::Test {
 protected:
  void SetUp() override { StartDisplay({}); }

  void StartDisplay(const TestDisplay::Options& options) {
    std::string error;
    daemon_ = PulseDaemon::Start(kDevices, &error);
    ASSERT_TRUE(daemon_) << error;
    display_ = TestDisplay::Start(options, &error);
    ASSERT_TRUE(display_) << error;
    home_ =
        std::filesystem::temp_directory_path() / ("echoplume-desktop-" + std::to_string(getpid()));
    std::filesystem::create_directories(home_ / "config" / "Echoplume");
    std::filesystem::create_directories(home_ / "runtime");
    std::filesystem::permissions(home_ / "runtime", std::filesystem::perms::owner_all);
    // Ports four apart: this test's pair, and the next pair for a second instance.
    port_ = static_cast<uint16_t>(52000 + 2 * PortForThisTest(0, 2000));
  }

  void TearDown() override {
    programs_.clear();
    display_.reset();
    daemon_.reset();
    std::filesystem::remove_all(home_);
  }

  // A stream port for a second instance beside the first (tests run side by side).
  std::string OtherPort() const { return std::to_string(port_ + 2); }

  void SetMinimizeOption(int option) {
    std::ofstream(home_ / "config" / "Echoplume" / "Server.conf")
        << "[General]\nMinToTray=" << option << "\n";
  }

  ServerProcess& Launch(const std::vector<std::string>& arguments = {},
                        const std::vector<std::string>& environment = {}) {
    std::vector<std::string> env{"ECHOPLUME_SERVER_PORT=" + std::to_string(port_),
                                 "XDG_CONFIG_HOME=" + (home_ / "config").string(),
                                 "XDG_RUNTIME_DIR=" + (home_ / "runtime").string()};
    env.insert(env.end(), environment.begin(), environment.end());
    programs_.push_back(
        std::make_unique<ServerProcess>(BuiltProgram("app/EchoplumeServer"), arguments, env));
    return *programs_.back();
  }

  // The visible windows of `program` whose title matches `name` (a regular
  // expression of xdotool).
  static std::vector<std::string> Windows(ServerProcess& program, const std::string& name) {
    return Lines(Xdotool({"search", "--all", "--onlyvisible", "--pid",
                          std::to_string(program.pid()), "--name", name}));
  }

  static std::string MainWindow(ServerProcess& program) {
    std::string window;
    WaitUntil([&] {
      const std::vector<std::string> found = Windows(program, "^Echoplume Server");
      if (!found.empty()) window = found[0];
      return !window.empty() || !program.running();
    });
    return window;
  }

  // Keys as the user presses them: into the window once it is the active
  // one, through the window manager (which closes a window on Alt+F4). A
  // window that comes to the front meanwhile may take the focus back, so the
  // window is activated again until it stays active.
  static void PressKeys(const std::string& window, const std::vector<std::string>& keys) {
    EXPECT_TRUE(WaitUntil([&] {
      if (Lines(Xdotool({"getactivewindow"})) == Lines(window)) return true;
      Xdotool({"windowactivate", window});
      return false;
    })) << "the active window is "
        << Xdotool({"getactivewindow"});
    std::vector<std::string> arguments{"key"};
    arguments.insert(arguments.end(), keys.begin(), keys.end());
    Xdotool(arguments);
  }

  // What the program shows: each visible window's name.
  static std::string Shown(ServerProcess& program) {
    std::string names;
    for (const std::string& window : Windows(program, "."))
      names += window + " " + WindowName(window) + "\n";
    return names;
  }

  // The program's window in the tray host, once there is one.
  static std::string TrayWindow(const std::string& mainWindow) {
    for (const std::string& window :
         Lines(Xdotool({"search", "--classname", "^EchoplumeServer$"}))) {
      if (window == mainWindow) continue;
      const std::string geometry = Xdotool({"getwindowgeometry", window});
      std::smatch size;
      if (!std::regex_search(geometry, size, std::regex("Geometry: (\\d+)x(\\d+)"))) continue;
      if (std::stoi(size[1]) <= 64 && std::stoi(size[2]) <= 64 && IsViewable(window)) return window;
    }
    return "";
  }

  static TrayPicture TrayIconPicture(const std::string& mainWindow) {
    const std::string tray = TrayWindow(mainWindow);
    return tray.empty() ? TrayPicture::kUnknown : PictureOf(Grab(tray));
  }

  static void Click(const std::string& window) {
    Xdotool({"mousemove", "--window", window, "8", "8", "click", "1"});
  }

  // The status line in a screenshot of the window looks exactly as the
  // window draws `text` in `color`, and shows that colour.
  bool StatusReads(const std::string& window, const std::string& text, TextColor color) {
    const std::string key = text + "/" + std::to_string(color.red);
    if (!references_.count(key)) references_[key] = RenderStatus(text, color);
    const StatusPicture& reference = references_[key];
    if (reference.image.isNull()) return false;
    const QImage shown = Grab(window).copy(reference.rect).convertToFormat(QImage::Format_RGB32);
    return shown == reference.image.convertToFormat(QImage::Format_RGB32) && HasPixel(shown, color);
  }

  // Services the clients while waiting, so that they stay connected.
  template <class Condition>
  bool WaitServicing(std::vector<TestClient*> clients, Condition condition,
                     std::chrono::milliseconds timeout = 15s) {
    return WaitUntil(
        [&] {
          for (TestClient* client : clients) client->Service(5);
          return condition();
        },
        timeout);
  }

  std::unique_ptr<TestClient> Connect(const std::string& description, uint32_t rateCode = 2) {
    auto client = std::make_unique<TestClient>(port_, 1 | kConnectMultiClient);
    if (!WaitServicing({client.get()}, [&] { return client->connected(); })) return nullptr;
    client->SendRequest(DataRequest, rateCode << kRateCodeShift | StreamFlagReliable, description);
    return client;
  }

  // The tone in the left channel of the uncompressed audio that arrives over
  // the next second.
  static double HeardTone(TestClient& client) {
    client.packets().clear();
    const auto end = std::chrono::steady_clock::now() + 1s;
    while (std::chrono::steady_clock::now() < end) client.Service(5);
    std::vector<float> left;
    for (const ReceivedPacket& packet : client.packets()) {
      if (packet.bytes.size() != kUncompressedBufferBytes) continue;
      for (size_t at = kHeaderBytes; at + kBytesPerFrame <= packet.bytes.size();
           at += kBytesPerFrame) {
        left.push_back(static_cast<int16_t>(packet.bytes[at] | packet.bytes[at + 1] << 8));
      }
    }
    return ToneFrequency(left, 44100);
  }

  // Another program's window, with the keyboard focus.
  std::unique_ptr<ServerProcess> FocusAnotherProgram() {
    auto other = std::make_unique<ServerProcess>(
        "/usr/bin/xmessage", std::vector<std::string>{"-geometry", "+700+500", "another program"});
    std::vector<std::string> found;
    WaitUntil([&] {
      return !(found = Lines(Xdotool({"search", "--onlyvisible", "--class", "^Xmessage$"})))
                  .empty();
    });
    if (found.empty()) return nullptr;
    Xdotool({"windowactivate", "--sync", found[0]});
    if (!WaitUntil([&] { return Lines(Xdotool({"getactivewindow"})) == found; })) return nullptr;
    return other;
  }

  // The front-left volume of sink "out" as pactl reads it; 65536 is 100 %.
  int SinkVolume() const { return daemon_->SinkVolume("out"); }

  static bool Leave(TestClient& client) {
    enet_peer_disconnect(client.peer(), 0);
    return WaitUntil([&] {
      client.Service(5);
      return client.disconnected();
    });
  }

  std::unique_ptr<PulseDaemon> daemon_;
  std::unique_ptr<TestDisplay> display_;
  std::filesystem::path home_;
  uint16_t port_ = 0;
  std::vector<std::unique_ptr<ServerProcess>> programs_;
  std::map<std::string, StatusPicture> references_;
};

class DesktopProgramWithoutTray : public DesktopProgram {
 protected:
  void SetUp() override { StartDisplay({.dpi = 96, .trayHost = false}); }
};

class DesktopProgramAt144Dpi : public DesktopProgram {
 protected:
  void SetUp() override { StartDisplay({.dpi = 144, .trayHost = true}); }
};

// Without a display at all: a window would fail to open.
TEST(DesktopStartUp, HelpAndVersionAnywherePrintAndOpenNoWindow) {
  struct Case {
    std::vector<std::string> line;
    std::string output;
  };
  const std::string usage = "Usage: EchoplumeServer [-p port] [-w port]\n";
  const Case cases[] = {
      {{"-h"}, usage},
      {{"/?"}, usage},
      {{"-help"}, usage},
      {{"--help"}, usage},
      {{"-p", "59020", "/help"}, usage},
      {{"/h", "-p", "59020"}, usage},
      {{"x", "-?"}, usage},
      {{"-session", "x", "--version"},
       "EchoplumeServer " + FormatVersionText(ProgramFileVersion()) + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.line));
    ServerProcess program(BuiltProgram("app/EchoplumeServer"), c.line,
                          {"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM=xcb"});
    const int status = program.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(program.Output(), c.output);
  }
}

TEST_F(DesktopProgram, TitleShowsTheVersionThenTheNameAndPort) {
  ServerProcess& plain = Launch();
  ServerProcess& withPort = Launch({"-p", OtherPort()});
  const std::string plainWindow = MainWindow(plain);
  const std::string portWindow = MainWindow(withPort);
  ASSERT_FALSE(plainWindow.empty()) << plain.Output();
  ASSERT_FALSE(portWindow.empty()) << withPort.Output();
  const auto shown = std::chrono::steady_clock::now();
  EXPECT_TRUE(std::regex_match(WindowName(plainWindow), kVersionTitle)) << WindowName(plainWindow);
  EXPECT_TRUE(std::regex_match(WindowName(portWindow), kVersionTitle)) << WindowName(portWindow);
  EXPECT_TRUE(WaitUntil([&] { return WindowName(plainWindow) == "Echoplume Server"; }));
  EXPECT_GT(std::chrono::steady_clock::now() - shown, 1500ms);
  EXPECT_TRUE(
      WaitUntil([&] { return WindowName(portWindow) == "Echoplume Server " + OtherPort(); }));
}

// The first instance's window comes to the front, out of the tray or from
// behind another program's window, while the second shows its box.
TEST_F(DesktopProgram, ASecondDefaultInstanceShowsTheBoxAndLeaves) {
  SetMinimizeOption(0);
  ServerProcess& first = Launch();
  const std::string firstWindow = MainWindow(first);
  ASSERT_FALSE(firstWindow.empty()) << first.Output();

  for (const bool inTray : {true, false}) {
    SCOPED_TRACE(inTray ? "in the tray" : "behind another window");
    if (inTray) {
      Xdotool({"windowminimize", firstWindow});
      ASSERT_TRUE(WaitUntil([&] { return !IsViewable(firstWindow); }));
    }
    auto other = FocusAnotherProgram();
    ASSERT_TRUE(other);
    const std::string otherWindow = Lines(Xdotool({"getactivewindow"}))[0];
    ASSERT_LT(StackingIndex(firstWindow), StackingIndex(otherWindow));

    ServerProcess& second = Launch();
    std::vector<std::string> box;
    ASSERT_TRUE(WaitUntil([&] { return !(box = Windows(second, "^Echoplume Server$")).empty(); }))
        << second.Output();
    EXPECT_TRUE(Windows(second, "Linux").empty());  // no main window
    EXPECT_TRUE(WaitUntil([&] {
      return IsViewable(firstWindow) && StackingIndex(firstWindow) > StackingIndex(otherWindow);
    })) << first.Output();
    PressKeys(box[0], {"Return"});
    const int status = second.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

  ServerProcess& withPort = Launch({"-p", OtherPort()});
  EXPECT_FALSE(MainWindow(withPort).empty()) << withPort.Output();
  EXPECT_TRUE(first.running());
  EXPECT_TRUE(IsViewable(firstWindow));
}

// The status line and the tray icon follow real clients.
TEST_F(DesktopProgram, StatusAndTrayIconFollowTheClients) {
  ServerProcess& program = Launch();
  const std::string window = MainWindow(program);
  ASSERT_FALSE(window.empty()) << program.Output();
  ASSERT_TRUE(program.WaitForOutput("Mix format:")) << program.Output();
  EXPECT_TRUE(WaitUntil([&] { return StatusReads(window, " Disconnected", kDisconnected); }));

  auto phone1 = Connect("phone-1");
  ASSERT_TRUE(phone1);
  EXPECT_TRUE(WaitServicing(
      {phone1.get()}, [&] { return StatusReads(window, " Connected to phone-1", kConnected); }));
  auto phone2 = Connect("phone-2");
  ASSERT_TRUE(phone2);
  EXPECT_TRUE(WaitServicing({phone1.get(), phone2.get()}, [&] {
    return StatusReads(window, " Connected to phone-2 (2)", kConnected);
  }));
  // The last to describe itself leaves: the line names the one still there.
  ASSERT_TRUE(Leave(*phone2));
  EXPECT_TRUE(WaitServicing(
      {phone1.get()}, [&] { return StatusReads(window, " Connected to phone-1", kConnected); }));
  ASSERT_TRUE(Leave(*phone1));
  EXPECT_TRUE(WaitUntil([&] { return StatusReads(window, " Disconnected", kDisconnected); }));

  // In the tray the icon shows the state: 140 disconnected, 128 connected.
  Xdotool({"windowminimize", window});
  ASSERT_TRUE(WaitUntil([&] { return TrayIconPicture(window) == TrayPicture::kDisconnected; }));
  auto phone3 = Connect("phone-3");
  ASSERT_TRUE(phone3);
  EXPECT_TRUE(WaitServicing({phone3.get()},
                            [&] { return TrayIconPicture(window) == TrayPicture::kConnected; }));
  ASSERT_TRUE(Leave(*phone3));
  EXPECT_TRUE(WaitUntil([&] { return TrayIconPicture(window) == TrayPicture::kDisconnected; }));
}

TEST_F(DesktopProgram, TrayMinimiseHidesTheWindowAndAClickBringsItBack) {
  SetMinimizeOption(0);
  ServerProcess& program = Launch();
  const std::string window = MainWindow(program);
  ASSERT_FALSE(window.empty()) << program.Output();
  EXPECT_TRUE(TrayWindow(window).empty());

  Xdotool({"windowminimize", window});
  std::string tray;
  ASSERT_TRUE(WaitUntil([&] { return !(tray = TrayWindow(window)).empty(); }));
  EXPECT_TRUE(WaitUntil([&] { return !IsViewable(window) && WmState(window).empty(); }));

  Click(tray);
  EXPECT_TRUE(WaitUntil([&] { return IsViewable(window) && WmState(window) == "Normal"; }));
  EXPECT_TRUE(WaitUntil([&] { return TrayWindow(window).empty(); }));
}

// The window comes back from the tray where it was, also after the user
// moved it, and the window manager offers no maximise for it.
TEST_F(DesktopProgram, ARestoreFromTheTrayKeepsThePosition) {
  SetMinimizeOption(0);
  ServerProcess& program = Launch();
  const std::string window = MainWindow(program);
  ASSERT_FALSE(window.empty()) << program.Output();
  std::string actions;
  TestDisplay::Tool("xprop", {"-id", window, "_NET_WM_ALLOWED_ACTIONS"}, &actions);
  EXPECT_NE(actions.find("_NET_WM_ACTION_MINIMIZE"), std::string::npos) << actions;
  EXPECT_EQ(actions.find("_NET_WM_ACTION_MAXIMIZE"), std::string::npos) << actions;

  for (const bool moved : {false, true}) {
    SCOPED_TRACE(moved ? "moved" : "as placed");
    if (moved) {
      Xdotool({"windowmove", "--sync", window, "200", "150"});
    }
    QPoint before;
    ASSERT_TRUE(WaitUntil([&] { return (before = ScreenPosition(window)) != QPoint(-1, -1); }));
    Xdotool({"windowminimize", window});
    std::string tray;
    ASSERT_TRUE(WaitUntil([&] { return !(tray = TrayWindow(window)).empty(); }));
    ASSERT_TRUE(WaitUntil([&] { return !IsViewable(window); }));
    Click(tray);
    ASSERT_TRUE(WaitUntil([&] { return IsViewable(window); }));
    // The window manager may place it first and move it after.
    EXPECT_TRUE(WaitUntil([&] { return ScreenPosition(window) == before; }, 3s))
        << ScreenPosition(window).x() << "," << ScreenPosition(window).y() << " instead of "
        << before.x() << "," << before.y();
  }
}

TEST_F(DesktopProgram, TaskBarMinimisesAsUsual) {
  SetMinimizeOption(2);
  ServerProcess& program = Launch();
  const std::string window = MainWindow(program);
  ASSERT_FALSE(window.empty()) << program.Output();
  Xdotool({"windowminimize", window});
  EXPECT_TRUE(WaitUntil([&] { return WmState(window) == "Iconic"; }));
  EXPECT_TRUE(TrayWindow(window).empty());
}

// The record and stop buttons as a user works them, with the sound server
// playing a tone: an MP3 recording stopped by the stop button, a press
// during it that changes nothing, then a WAV recording that closing the
// window finishes.
TEST_F(DesktopProgram, RecordButtonsRecordTheToneIntoFiles) {
  constexpr Tone kTone[] = {{"out", 440, 44100}};
  std::vector<std::unique_ptr<ServerProcess>> players;
  std::string sinkInputs;
  ASSERT_TRUE(PlayTones(*daemon_, kTone, &players, &sinkInputs)) << sinkInputs;
  ServerProcess& program = Launch();
  const std::string window = MainWindow(program);
  ASSERT_FALSE(window.empty()) << program.Output();
  ASSERT_TRUE(program.WaitForOutput("Mix format:")) << program.Output();
  const std::filesystem::path folder = home_ / "recordings";
  std::filesystem::create_directories(folder);

  const QImage shown = Grab(window);
  const std::optional<QPoint> record = CentreOf(shown, kRecordDisc);
  const std::optional<QPoint> stop = CentreOf(shown, kStopSquare);
  ASSERT_TRUE(record && stop);
  const auto click = [&](QPoint at) {
    Xdotool({"mousemove", "--window", window, std::to_string(at.x()), std::to_string(at.y()),
             "click", "1"});
  };
  const auto pressed = [&] {
    const QImage now = Grab(window);
    return CentreOf(now, kRecordDiscPressed) && !CentreOf(now, kRecordDisc);
  };
  // Clicks the record button and saves under `name` (typed without an
  // extension), after `keys` in the save dialog.
  const auto startRecording = [&](const std::string& name, const std::vector<std::string>& keys) {
    click(*record);
    std::vector<std::string> dialog;
    if (!WaitUntil([&] {
          return !(dialog = Windows(program, "^Save audio as MP3 or WAV file$")).empty();
        })) {
      return false;
    }
    PressKeys(dialog[0], keys);
    Xdotool({"key", "ctrl+a", "type", (folder / name).string()});
    Xdotool({"key", "Return"});
    return true;
  };

  ASSERT_TRUE(startRecording("take1", {"alt+n"})) << program.Output();
  const std::filesystem::path mp3 = folder / "take1.mp3";
  ASSERT_TRUE(WaitUntil([&] { return FileSize(mp3) > 20000; }, 20s)) << program.Output();
  EXPECT_TRUE(pressed());

  // A press while recording: the recording goes on, the button stays pressed, no dialog.
  click(*record);
  const uintmax_t size = FileSize(mp3);
  ASSERT_TRUE(WaitUntil([&] { return FileSize(mp3) > size + 8000; }));
  EXPECT_TRUE(pressed());
  EXPECT_TRUE(Windows(program, "^Save audio as MP3 or WAV file$").empty());

  click(*stop);
  EXPECT_TRUE(WaitUntil([&] { return !pressed(); }));
  const std::map<std::string, std::string> stream = ProbeStream(mp3.string());
  EXPECT_EQ(stream.at("codec_name"), "mp3");
  EXPECT_EQ(stream.at("sample_rate"), "44100");
  EXPECT_NEAR(ToneFrequency(DecodeLeft(mp3.string()), 44100), 440, 3);

  // WAV by the keyboard: Alt+T to the type, the arrow to WAV, back to the
  // name. Alt+T holds the radio down for a moment, as Qt's shortcuts do.
  ASSERT_TRUE(startRecording("take2", {"alt+t", "sleep", "0.3", "key", "Right", "alt+n"}))
      << program.Output();
  const std::filesystem::path wav = folder / "take2.wav";
  ASSERT_TRUE(WaitUntil([&] { return FileSize(wav) > 44 + 44100 * 4; }, 20s))
      << program.Output() << Listing(folder);
  PressKeys(window, {"alt+F4"});
  const int status = program.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << Shown(program);
  const std::vector<uint8_t> bytes = ReadFileBytes(wav.string());
  ASSERT_GT(bytes.size(), 44u);
  const auto word = [&](size_t at) {
    return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | uint32_t{bytes[at + 3]} << 24;
  };
  EXPECT_EQ(word(4), bytes.size() - 8);
  EXPECT_EQ(word(40), bytes.size() - 44);
  EXPECT_EQ(ProbeStream(wav.string()).at("sample_rate"), "44100");
  EXPECT_NEAR(ToneFrequency(DecodeLeft(wav.string()), 44100), 440, 3);
}

TEST_F(DesktopProgram, TrayOnStartStartsWithOnlyTheIcon) {
  SetMinimizeOption(1);
  ServerProcess& program = Launch();
  std::string tray;
  ASSERT_TRUE(WaitUntil([&] { return !(tray = TrayWindow("")).empty() || !program.running(); }))
      << program.Output();
  ASSERT_TRUE(program.WaitForOutput("Mix format:")) << program.Output();
  EXPECT_TRUE(Windows(program, "^Echoplume Server").empty());

  Click(tray);
  EXPECT_FALSE(MainWindow(program).empty());
}

// A tray over D-Bus on X11 (KDE Plasma's X11 session): minimising registers
// a StatusNotifierItem with the watcher instead of an X11 icon; a click on it
// brings the window back and takes the item away.
TEST_F(DesktopProgram, WithADBusTrayMinimiseRegistersTheItem) {
  std::string error;
  auto bus = TestSessionBus::Start(&error);
  ASSERT_TRUE(bus) << error;
  auto tray = bus->StartStandIn("tray_standin.py", {}, &error);
  ASSERT_TRUE(tray) << error;
  const auto item = [&] {
    std::string items;
    bus->Call("org.echoplume.test.Tray", "/org/echoplume/test", "org.echoplume.test.Tray.Items", {},
              &items);
    std::string first;
    std::istringstream(items) >> first;
    return first;
  };
  SetMinimizeOption(0);
  ServerProcess& program = Launch();
  const std::string window = MainWindow(program);
  ASSERT_FALSE(window.empty()) << program.Output();
  EXPECT_TRUE(item().empty());

  Xdotool({"windowminimize", window});
  std::string registered;
  ASSERT_TRUE(WaitUntil([&] { return !(registered = item()).empty(); })) << program.Output();
  EXPECT_TRUE(WaitUntil([&] { return !IsViewable(window); }));
  EXPECT_TRUE(TrayWindow(window).empty());

  ASSERT_TRUE(bus->Call("org.echoplume.test.Tray", "/org/echoplume/test",
                        "org.echoplume.test.Tray.Activate", {"string:" + registered}));
  EXPECT_TRUE(WaitUntil([&] { return IsViewable(window) && WmState(window) == "Normal"; }));
  EXPECT_TRUE(WaitUntil([&] { return item().empty(); }));
}

// A desktop without a tray: the window must not vanish with no way back.
TEST_F(DesktopProgramWithoutTray, MinimiseGoesToTheTaskBar) {
  SetMinimizeOption(0);
  ServerProcess& program = Launch();
  const std::string window = MainWindow(program);
  ASSERT_FALSE(window.empty()) << program.Output();
  Xdotool({"windowminimize", window});
  EXPECT_TRUE(WaitUntil([&] { return WmState(window) == "Iconic"; }));
}

TEST_F(DesktopProgramWithoutTray, TrayOnStartShowsTheWindow) {
  SetMinimizeOption(1);
  ServerProcess& program = Launch();
  EXPECT_FALSE(MainWindow(program).empty()) << program.Output();
}

TEST_F(DesktopProgram, AltF4AndSigtermEndTheProgram) {
  ServerProcess& closed = Launch();
  const std::string window = MainWindow(closed);
  ASSERT_FALSE(window.empty()) << closed.Output();
  PressKeys(window, {"alt+F4"});
  int status = closed.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n"
                                                             << Shown(closed) << closed.Output();

  ServerProcess& signalled = Launch({"-p", OtherPort()});
  ASSERT_FALSE(MainWindow(signalled).empty()) << signalled.Output();
  status = signalled.Signal(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n"
                                                             << signalled.Output();
}

TEST_F(DesktopProgram, ConsoleWindowShowsAndHidesWithCtrlD) {
  ServerProcess& program = Launch({}, {"ECHOPLUME_SERVER_CONSOLE=On"});
  const std::string window = MainWindow(program);
  ASSERT_FALSE(window.empty()) << program.Output();
  // Diagnostics stay on standard output too.
  EXPECT_TRUE(program.WaitForOutput("DPI = 96\n")) << program.Output();
  EXPECT_TRUE(Windows(program, "console").empty());
  PressKeys(window, {"ctrl+d"});
  EXPECT_TRUE(WaitUntil([&] { return !Windows(program, "console").empty(); }));
  PressKeys(window, {"ctrl+d"});
  EXPECT_TRUE(WaitUntil([&] { return Windows(program, "console").empty(); }));
}

TEST_F(DesktopProgramAt144Dpi, TheWindowScalesWithTheScreen) {
  ServerProcess& program = Launch();
  const std::string window = MainWindow(program);
  ASSERT_FALSE(window.empty()) << program.Output();
  EXPECT_TRUE(program.WaitForOutput("DPI = 144\n")) << program.Output();
  const QImage shot = Grab(window);
  // Dialog units of Liberation Sans at 10 pt and 144 dpi: 12 x 22 pixels.
  EXPECT_EQ(shot.size(), QSize(960, 550));
}

}  // namespace

namespace {

size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// The user picks "Studio" in the input list: the capture reopens on it and a
// client hears what plays there.
TEST_F(DesktopProgram, ChoosingAnotherInputStreamsIt) {
  constexpr Tone kTones[] = {{"out", 440, 44100}, {"studio", 880, 44100}};
  std::vector<std::unique_ptr<ServerProcess>> players;
  std::string inputs;
  ASSERT_TRUE(PlayTones(*daemon_, kTones, &players, &inputs)) << inputs;
  ServerProcess& program = Launch();
  const std::string window = MainWindow(program);
  ASSERT_FALSE(window.empty()) << program.Output();
  ASSERT_TRUE(program.WaitForOutput("Mix format:")) << program.Output();
  EXPECT_EQ(Count(program.Output(), "Unable"), 0u) << "a normal start fails nothing\n"
                                                   << program.Output();
  auto client = Connect("phone", 0);
  ASSERT_TRUE(client);
  EXPECT_NEAR(HeardTone(*client), 440, 4);

  // The list sits at 354, 54 (dialog units 177, 29 at 96 dpi): open it, go
  // down past "Speakers" to "Studio" and take it.
  Xdotool({"windowactivate", "--sync", window});
  Xdotool({"mousemove", "--window", window, "420", "64", "click", "1"});
  Xdotool({"key", "--delay", "100", "Down", "Down", "Return"});
  EXPECT_TRUE(WaitServicing({client.get()}, [&] {
    return Count(program.Output(), "Mix format:") >= 2;
  })) << program.Output();
  EXPECT_TRUE(WaitServicing({client.get()}, [&] { return std::abs(HeardTone(*client) - 880) < 4; }))
      << program.Output();
}

// The sound server starts after the program, then is killed and started
// again. The program waits quietly and, each time the server answers, lists
// its devices, streams the one chosen in the list to a client, shows the
// sink's volume as pactl sets it (Alt+K steps down from there), and no box
// waits for a click.
TEST_F(DesktopProgram, ASoundServerThatComesLateOrRestartsIsFollowedWithoutABox) {
  constexpr Tone kTones[] = {{"out", 440, 44100}, {"studio", 880, 44100}};
  daemon_->Kill();
  ServerProcess& program = Launch();
  const std::string window = MainWindow(program);
  ASSERT_FALSE(window.empty()) << program.Output();
  ASSERT_TRUE(program.WaitForOutput("Input 0 waits for the sound server")) << program.Output();

  struct Round {
    const char* name;
    std::vector<std::string> keys;  // from the input chosen to the one to choose
    int tone;
  };
  // Default, Speakers, Studio: from the default down twice, then up once.
  const Round rounds[] = {{"late", {"Down", "Down"}, 880}, {"restarted", {"Up"}, 440}};
  std::unique_ptr<TestClient> client;
  size_t outputsOpened = 0;
  for (const Round& round : rounds) {
    SCOPED_TRACE(round.name);
    std::string error;
    ASSERT_TRUE(daemon_->Restart(&error)) << error;
    std::vector<std::unique_ptr<ServerProcess>> players;
    std::string inputs;
    ASSERT_TRUE(PlayTones(*daemon_, kTones, &players, &inputs)) << inputs;
    // The window has the server's devices once its output column is bound.
    ASSERT_TRUE(WaitUntil([&] {
      if (client) client->Service(5);
      return Count(program.Output(), "Mixer name Speakers") > outputsOpened;
    })) << program.Output();
    outputsOpened = Count(program.Output(), "Mixer name Speakers");
    if (!client) {
      client = Connect("phone", 0);
      ASSERT_TRUE(client) << program.Output();
    }

    Xdotool({"windowactivate", "--sync", window});
    Xdotool({"mousemove", "--window", window, "420", "64", "click", "1"});
    std::vector<std::string> keys{"key", "--delay", "100"};
    keys.insert(keys.end(), round.keys.begin(), round.keys.end());
    keys.push_back("Return");
    Xdotool(keys);
    EXPECT_TRUE(WaitServicing({client.get()}, [&] {
      return std::abs(HeardTone(*client) - round.tone) < 4;
    })) << program.Output();

    ASSERT_EQ(daemon_->Pactl({"set-sink-volume", "out", "30000"}), 0);
    auto other = FocusAnotherProgram();
    ASSERT_TRUE(other);
    // Alt+K steps down from what the slider shows: the volume pactl set.
    EXPECT_TRUE(WaitServicing({client.get()}, [&] {
      if (SinkVolume() == 30000) Xdotool({"key", "alt+k"});
      return SinkVolume() == 30000 - 4096;
    })) << SinkVolume();
    EXPECT_EQ(Windows(program, "^Echoplume Server").size(), 1u) << "a box is waiting";
    daemon_->Kill();
  }
  EXPECT_TRUE(program.running());
}

// The program's own start-up sets up the X11 grabs: Alt+K with another
// program focused lowers the sink by one step.
TEST_F(DesktopProgram, AltKFromAnotherProgramLowersTheSink) {
  ServerProcess& program = Launch();
  ASSERT_FALSE(MainWindow(program).empty()) << program.Output();
  ASSERT_EQ(SinkVolume(), 65536);
  auto other = FocusAnotherProgram();
  ASSERT_TRUE(other);
  Xdotool({"key", "alt+k"});
  EXPECT_TRUE(WaitUntil([&] { return SinkVolume() == 61440; })) << SinkVolume();
}

// No program grabs keys on Wayland: nothing is registered, one line says so,
// and the menu item still stores the choice.
TEST_F(DesktopProgram, AWaylandSessionRegistersNoHotkeys) {
  ServerProcess& program =
      Launch({}, {"WAYLAND_DISPLAY=wayland-echoplume-test", "QT_QPA_PLATFORM=xcb"});
  ASSERT_FALSE(MainWindow(program).empty()) << program.Output();
  ServerProcess holder(BuiltProgram("tests/app/x_probe"), {"holdkey", "k"});
  EXPECT_TRUE(holder.WaitForOutput("held")) << holder.Output();
  EXPECT_EQ(Count(program.Output(), "Global hotkeys are not available on this desktop\n"), 1u)
      << program.Output();
}

}  // namespace
