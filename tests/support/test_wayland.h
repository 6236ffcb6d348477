// A private Wayland desktop for the tests of the desktop program: weston with
// its headless back end and the pixman renderer (so that screenshots have
// pixels) and its desktop shell, in a runtime folder of its own. While it
// runs, XDG_RUNTIME_DIR, WAYLAND_DISPLAY and QT_QPA_PLATFORM (wayland) name
// it, so the programs a test starts show their windows there as Qt's
// Wayland platform. Each test starts its own.
#pragma once

#include <QImage>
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
    int scale = 1;  // the output's scale factor
  };

  // The compositor, answering; nullptr on failure, with the reason in *error.
  static std::unique_ptr<TestWayland> Start(const Options& options, std::string* error);
  ~TestWayland();
  TestWayland(const TestWayland&) = delete;
  TestWayland& operator=(const TestWayland&) = delete;

  // The whole output through weston's screenshooter; a null image on failure.
  QImage Screenshot() const;

 private:
  TestWayland() = default;
  bool Launch(const Options& options, std::string* error);
  void SetVariable(const std::string& name, const std::string& value);

  std::filesystem::path folder_;
  std::unique_ptr<ServerProcess> compositor_;
  std::vector<std::pair<std::string, std::optional<std::string>>> previous_;  // the variables set
};
