// A private X display for the tests of the desktop program: Xvfb with the
// openbox window manager (unless asked not to) and, when asked, the trayer
// tray host, at a chosen
// dpi (Xvfb's -dpi, and Xft.dpi, which is what Qt reads). While it runs,
// DISPLAY names it, so the programs a test starts show their windows there;
// each test starts its own. No D-Bus session: trays are the X11 protocol.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/server_process.h"

class TestDisplay {
 public:
  struct Options {
    int dpi = 96;
    bool trayHost = true;
    bool windowManager = true;  // without one, windows stay where they map
  };

  // The display with its window manager (and tray host) ready; nullptr on
  // failure, with the reason in *error.
  static std::unique_ptr<TestDisplay> Start(const Options& options, std::string* error);
  ~TestDisplay();
  TestDisplay(const TestDisplay&) = delete;
  TestDisplay& operator=(const TestDisplay&) = delete;

  const std::string& name() const { return name_; }  // ":N"

  // Runs an X tool of /usr/bin (xdotool, xprop, xwininfo) with `arguments` on
  // this display; its exit status (-1 when it did not end in time), its
  // standard output in *output when given.
  static int Tool(const std::string& tool, const std::vector<std::string>& arguments,
                  std::string* output = nullptr);

 private:
  TestDisplay() = default;
  bool Launch(const Options& options, std::string* error);
  bool StartWindowManager(std::string* error);

  std::string name_;
  std::unique_ptr<ServerProcess> server_;
  std::unique_ptr<ServerProcess> windowManager_;
  std::unique_ptr<ServerProcess> trayHost_;
  bool hadDisplay_ = false;
  std::string previousDisplay_;
};

// A short pause between two looks at a condition.
void PollPause();

// Waits, polling, until `condition` holds; false after the time-out.
template <class Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    PollPause();
  }
  return true;
}
