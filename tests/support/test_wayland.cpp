/*
 * Runs weston in a private runtime folder and steers client programs to it through environment
 * variables. With input, weston is a window on the X display that DISPLAY names, and xdotool sends
 * it pointer and key events; without input it is headless and can only be pictured. Launch
 * succeeds once a screenshot has been taken and, with input, the window has been found. Variables
 * are changed through one method that remembers the old values, so the destructor can undo them.
 */
#include "tests/support/test_wayland.h"

#include <unistd.h>

#include <cstdlib>

#include "tests/support/test_display.h"
#include "tests/support/test_session_bus.h"

namespace {

constexpr auto kStartTimeout = std::chrono::seconds(20);
// Both sizes are multiplied by the scale: scale 2 starts weston with --width=2048 and
// --height=1536.
constexpr int kOutputWidth = 1024;
constexpr int kOutputHeight = 768;
constexpr char kSocket[] = "wayland-echoplume";

}  // namespace

std::unique_ptr<TestWayland> TestWayland::Start(const Options& options, std::string* error) {
  std::unique_ptr<TestWayland> desktop(new TestWayland);
  if (!desktop->Launch(options, error)) return nullptr;
  return desktop;
}

void TestWayland::SetVariable(const std::string& name, const std::string& value) {
  const char* old = getenv(name.c_str());
  // nullopt records a variable that was not set, so that it is unset again later. The old value is
  // copied before setenv replaces it.
  previous_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  setenv(name.c_str(), value.c_str(), 1);
}

bool TestWayland::Launch(const Options& options, std::string* error) {
  char folder[] = "/tmp/echoplume-wayland-XXXXXX";
  if (!mkdtemp(folder)) {
    *error = "no runtime folder";
    return false;
  }
  folder_ = folder;  // private (0700), as a runtime folder must be
  // Has to come before weston starts: ServerProcess copies the environment when it is constructed,
  // and weston puts its socket in this folder.
  SetVariable("XDG_RUNTIME_DIR", folder_.string());
  // --debug lets the screenshooter, a client like any other, take pictures.
  compositor_ = std::make_unique<ServerProcess>(
      "/usr/bin/weston",
      std::vector<std::string>{
          options.input ? "--backend=x11-backend.so" : "--backend=headless-backend.so",
          "--use-pixman", "--width=" + std::to_string(kOutputWidth * options.scale),
          "--height=" + std::to_string(kOutputHeight * options.scale),
          "--scale=" + std::to_string(options.scale), std::string("--socket=") + kSocket,
          "--idle-time=0", "--debug"});
  // Ready once a client gets a picture of the output.
  if (!WaitUntil([&] { return !compositor_->running() || !Screenshot().isNull(); },
                 kStartTimeout) ||
      !compositor_->running()) {
    *error = "weston did not start: " + compositor_->Output();
    return false;
  }
  // xdotool prints one window id a line and the first is kept. No match leaves the string empty,
  // which keeps the poll going until WaitUntil's default 10 s are over.
  if (options.input && !WaitUntil([&] {
        std::string found;
        TestDisplay::Tool("xdotool", {"search", "--class", "^Weston Compositor$"}, &found);
        outputWindow_ = found.substr(0, found.find('\n'));
        return !outputWindow_.empty();
      })) {
    *error = "weston has no window on the X display";
    return false;
  }
  // Weston is already running with its own copy of the environment, so these two reach only
  // programs started from here on.
  SetVariable("WAYLAND_DISPLAY", kSocket);
  SetVariable("QT_QPA_PLATFORM", "wayland");
  return true;
}

// Weston takes the pointer's place when the pointer enters its window: the
// pointer leaves the window (for the X screen's corner, outside it) first.
void TestWayland::MoveTo(QPoint at) const {
  // One xdotool run makes both moves in order, and --sync waits for each to take effect. The first
  // is in screen coordinates, the second relative to weston's window.
  TestDisplay::Tool("xdotool",
                    {"mousemove", "--sync", "1270", "1010", "mousemove", "--sync", "--window",
                     outputWindow_, std::to_string(at.x()), std::to_string(at.y())});
}

void TestWayland::Click(QPoint at, int button) const {
  // The click goes wherever the pointer is, so the move comes first. Buttons have X numbers: 1 is
  // left, 3 is right.
  MoveTo(at);
  TestDisplay::Tool("xdotool", {"click", std::to_string(button)});
}

void TestWayland::Keys(const std::vector<std::string>& keys) const {
  // Entries are xdotool key names or chords such as "ctrl+a". No window is named, so they go to
  // whichever one has the X focus.
  std::vector<std::string> arguments{"key", "--delay", "50"};
  arguments.insert(arguments.end(), keys.begin(), keys.end());
  TestDisplay::Tool("xdotool", arguments);
}

void TestWayland::Type(const std::string& text) const {
  TestDisplay::Tool("xdotool", {"type", "--delay", "20", text});
}

TestWayland::~TestWayland() {
  // Weston ends while its runtime folder still exists.
  compositor_.reset();
  // Newest first, so a variable set twice ends at its oldest value: changed from "x" to "1" to
  // "2", it goes back to "1" and then to "x".
  for (auto entry = previous_.rbegin(); entry != previous_.rend(); ++entry) {
    if (entry->second) {
      setenv(entry->first.c_str(), entry->second->c_str(), 1);
    } else {
      unsetenv(entry->first.c_str());
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

// The screenshooter writes wayland-screenshot-<time>.png into its working
// folder: a folder of its own each time.
QImage TestWayland::Screenshot() const {
  const std::filesystem::path shots = folder_ / "shot";
  std::filesystem::create_directories(shots);
  // The shell is there to change the working folder, and exec replaces it, so a signal on time-out
  // reaches the screenshooter itself. The exit status is not used: a missing picture is the sign
  // of failure.
  RunToEnd("/bin/sh", {"-c", "cd '" + shots.string() + "' && WAYLAND_DISPLAY=" + kSocket +
                                 " exec /usr/bin/weston-screenshooter"});
  QImage image;
  for (const auto& entry : std::filesystem::directory_iterator(shots)) {
    // Stops loading after the first readable picture. With none the image stays null, which Launch
    // takes as not ready yet.
    if (image.isNull()) image.load(QString::fromStdString(entry.path().string()));
  }
  // Removed so that the next call cannot pick up this picture.
  std::filesystem::remove_all(shots);
  return image;
}
