// A private Wayland desktop for the tests of the desktop program: weston with
// the pixman renderer (so that screenshots have pixels) and its desktop
// shell, in a runtime folder of its own; its headless back end, or, where a
// test needs a pointer and a keyboard, its X11 back end in a window of the
// test's X display (TestDisplay), whose input xdotool gives. While it
// runs, XDG_RUNTIME_DIR, WAYLAND_DISPLAY and QT_QPA_PLATFORM (wayland) name
// it, so the programs a test starts show their windows there as Qt's
// Wayland platform. Each test starts its own.
#pragma once

#include <QImage>
#include <QPoint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/server_process.h"

class TestWayland {
 public:
  struct Options {
    int scale = 1;       // the output's scale factor
    bool input = false;  // the X11 back end on DISPLAY, for Click and Keys
  };

  // The compositor, answering; nullptr on failure, with the reason in *error.
  static std::unique_ptr<TestWayland> Start(const Options& options, std::string* error);
  ~TestWayland();
  TestWayland(const TestWayland&) = delete;
  TestWayland& operator=(const TestWayland&) = delete;

  // The whole output through weston's screenshooter; a null image on failure.
  QImage Screenshot() const;

  // With input: a click of `button` (1 left, 3 right) at `at` on the output,
  // and keys as xdotool names them ("ctrl+a", "Return") or text to type
  // (Type).
  void Click(QPoint at, int button = 1) const;
  void Keys(const std::vector<std::string>& keys) const;
  void Type(const std::string& text) const;

 private:
  TestWayland() = default;
  bool Launch(const Options& options, std::string* error);
  void SetVariable(const std::string& name, const std::string& value);
  void MoveTo(QPoint at) const;

  std::filesystem::path folder_;
  std::unique_ptr<ServerProcess> compositor_;
  std::string outputWindow_;  // with input: the X window of the output
  std::vector<std::pair<std::string, std::optional<std::string>>> previous_;  // the variables set
};
