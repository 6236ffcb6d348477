// A private session bus (dbus-daemon) for the stand-ins of the desktop's
// D-Bus services (tests/app/*_standin.py: the portal, the tray). While it
// runs, DBUS_SESSION_BUS_ADDRESS names it, so the programs a test starts see
// only that bus.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/server_process.h"

class TestSessionBus {
 public:
  // The bus, answering; nullptr on failure, with the reason in *error.
  static std::unique_ptr<TestSessionBus> Start(std::string* error);
  ~TestSessionBus();
  TestSessionBus(const TestSessionBus&) = delete;
  TestSessionBus& operator=(const TestSessionBus&) = delete;

  const std::string& address() const { return address_; }

  // Starts tests/app/SCRIPT with `arguments` on the bus and waits until it
  // prints "ready"; nullptr on failure, with its output in *error.
  std::unique_ptr<ServerProcess> StartStandIn(const std::string& script,
                                              const std::vector<std::string>& arguments,
                                              std::string* error) const;

  // Calls METHOD ("interface.Method") of DESTINATION's object PATH with
  // dbus-send's typed arguments ("string:text"); true when it answered
  // without an error, with the reply's values as text in *reply.
  bool Call(const std::string& destination, const std::string& path, const std::string& method,
            const std::vector<std::string>& arguments, std::string* reply = nullptr) const;

 private:
  TestSessionBus() = default;

  std::filesystem::path folder_;
  std::string address_;
  std::unique_ptr<ServerProcess> daemon_;
  std::optional<std::string> previous_;
};

// Runs `program` with `arguments` to its end (20 s at most): its exit status,
// -1 when it did not end by itself, its output in *output when given.
int RunToEnd(const std::string& program, const std::vector<std::string>& arguments,
             std::string* output = nullptr);
