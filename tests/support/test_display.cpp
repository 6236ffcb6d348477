/*
 * Builds a throwaway X desktop in stages: Xvfb, DISPLAY, the dpi resource, then openbox and trayer
 * if wanted. The order matters, because the later programs and tools find the server through the
 * DISPLAY they inherit. Servers are polled until they show a sign of being usable, since a started
 * process is not yet a ready one. When a stage fails, the half-built object is destroyed, which
 * ends the processes it had started.
 */
#include "tests/support/test_display.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

constexpr auto kStartTimeout = std::chrono::seconds(20);

// The display number Xvfb writes to its -displayfd: a line of digits alone.
std::string DisplayNumber(const std::string& output) {
  // Xvfb's messages land in the same file as the number, so other lines are skipped: "some
  // warning\n42\n" gives "42".
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) return line;
  }
  return "";
}

std::string WriteResources(int dpi) {
  char path[] = "/tmp/echoplume-xresources-XXXXXX";
  const int fd = mkstemp(path);
  close(fd);
  // The temporary stream closes at the end of this statement, so the file is complete before xrdb
  // reads it. The caller deletes it.
  std::ofstream(path) << "Xft.dpi: " << dpi << "\n";
  return path;
}

}  // namespace

void PollPause() {
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

std::unique_ptr<TestDisplay> TestDisplay::Start(const Options& options, std::string* error) {
  std::unique_ptr<TestDisplay> display(new TestDisplay);
  if (!display->Launch(options, error)) return nullptr;
  return display;
}

bool TestDisplay::Launch(const Options& options, std::string* error) {
  server_ = std::make_unique<ServerProcess>(
      "/usr/bin/Xvfb",
      std::vector<std::string>{"-displayfd", "1", "-screen", "0", "1280x1024x24", "-dpi",
                               std::to_string(options.dpi), "-nolisten", "tcp", "-noreset"});
  std::string number;
  // The condition stores the number as it tests it, so the successful poll leaves it behind: "42"
  // becomes the name ":42".
  if (!WaitUntil([&] { return !(number = DisplayNumber(server_->Output())).empty(); },
                 kStartTimeout)) {
    *error = "Xvfb did not start: " + server_->Output();
    return false;
  }
  name_ = ":" + number;
  // Copied into a string before setenv, which may invalidate the pointer getenv returned.
  const char* previous = getenv("DISPLAY");
  hadDisplay_ = previous != nullptr;
  if (previous) previousDisplay_ = previous;
  setenv("DISPLAY", name_.c_str(), 1);
  // Trays over D-Bus (StatusNotifierItem) would reach a session outside the test.
  setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);

  const std::string resources = WriteResources(options.dpi);
  // -nocpp makes xrdb take the file as it is, without a C preprocessor. Tool waits for xrdb to
  // end, so the file can go right after.
  const int merged = Tool("xrdb", {"-nocpp", "-merge", resources});
  unlink(resources.c_str());
  if (merged != 0) {
    *error = "xrdb could not set Xft.dpi";
    return false;
  }

  if (options.windowManager && !StartWindowManager(error)) return false;
  if (!options.trayHost) return true;
  trayHost_ = std::make_unique<ServerProcess>(
      "/usr/bin/trayer",
      std::vector<std::string>{"--edge", "top", "--align", "right", "--widthtype", "pixel",
                               "--width", "200", "--height", "32", "--SetDockType", "true"});
  // Each poll runs a fresh probe. Wait gives the raw status, which is 0 only for a normal exit
  // with code 0.
  if (!WaitUntil(
          [] {
            ServerProcess probe(BuiltProgram("tests/app/x_probe"), {"tray"});
            return probe.Wait() == 0;
          },
          kStartTimeout)) {
    *error = "trayer did not start: " + trayHost_->Output();
    return false;
  }
  return true;
}

bool TestDisplay::StartWindowManager(std::string* error) {
  windowManager_ = std::make_unique<ServerProcess>("/usr/bin/openbox", std::vector<std::string>{});
  if (!WaitUntil(
          [] {
            std::string root;
            // A window manager announces itself through this root window property, so the output
            // must name a window; xprop's exit status alone is not enough.
            return Tool("xprop", {"-root", "_NET_SUPPORTING_WM_CHECK"}, &root) == 0 &&
                   root.find("window id") != std::string::npos;
          },
          kStartTimeout)) {
    *error = "openbox did not start: " + windowManager_->Output();
    return false;
  }
  return true;
}

TestDisplay::~TestDisplay() {
  // The X clients end before the server they are connected to.
  trayHost_.reset();
  windowManager_.reset();
  server_.reset();
  if (hadDisplay_) {
    setenv("DISPLAY", previousDisplay_.c_str(), 1);
  } else {
    unsetenv("DISPLAY");
  }
}

int TestDisplay::Tool(const std::string& tool, const std::vector<std::string>& arguments,
                      std::string* output) {
  ServerProcess process("/usr/bin/" + tool, arguments);
  const int status = process.Wait();
  if (output) *output = process.Output();
  // -1 is the time-out mark and no wait status, so it is tested before the macros. A raw 256 gives
  // 1; death by a signal gives -1.
  return status == -1 ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
