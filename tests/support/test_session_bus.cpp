#include "tests/support/test_session_bus.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "tests/support/test_display.h"

namespace {
constexpr auto kStartTimeout = std::chrono::seconds(20);
}

int RunToEnd(const std::string& program, const std::vector<std::string>& arguments,
             std::string* output) {
  ServerProcess process(program, arguments);
  const int status = process.Wait(std::chrono::seconds(20));
  if (output) *output = process.Output();
  // The time-out mark is tested first, as it is no wait status. Death by a signal also gives -1,
  // so callers cannot tell the two apart.
  return status == -1 ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::unique_ptr<TestSessionBus> TestSessionBus::Start(std::string* error) {
  std::unique_ptr<TestSessionBus> bus(new TestSessionBus);
  char folder[] = "/tmp/echoplume-bus-XXXXXX";
  if (!mkdtemp(folder)) {
    *error = "no folder for the bus";
    return nullptr;
  }
  bus->folder_ = folder;
  bus->address_ = "unix:path=" + (bus->folder_ / "bus").string();
  // --nofork keeps the daemon as the direct child, so the pid held here is the one the destructor
  // signals.
  bus->daemon_ = std::make_unique<ServerProcess>(
      "/usr/bin/dbus-daemon", std::vector<std::string>{"--session", "--address=" + bus->address_,
                                                       "--nofork", "--nopidfile"});
  // The daemon creates the socket file itself, so its appearance is the sign that clients can be
  // started.
  if (!WaitUntil([&] { return std::filesystem::exists(bus->folder_ / "bus"); }, kStartTimeout)) {
    *error = "dbus-daemon did not start: " + bus->daemon_->Output();
    return nullptr;
  }
  // An empty optional means the variable was not set, which differs from set to "". The copy is
  // made before setenv replaces the value.
  if (const char* old = getenv("DBUS_SESSION_BUS_ADDRESS")) bus->previous_ = old;
  setenv("DBUS_SESSION_BUS_ADDRESS", bus->address_.c_str(), 1);
  return bus;
}

TestSessionBus::~TestSessionBus() {
  // The daemon ends before the folder holding its socket is removed.
  daemon_.reset();
  if (previous_) {
    setenv("DBUS_SESSION_BUS_ADDRESS", previous_->c_str(), 1);
  } else {
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  std::error_code ignored;
  // The error_code overload reports a failed removal instead of throwing, which in a destructor
  // would end the program.
  std::filesystem::remove_all(folder_, ignored);
}

namespace {
std::vector<std::string> ScriptLine(const std::string& script,
                                    const std::vector<std::string>& arguments) {
  std::vector<std::string> line{std::string(ECHOPLUME_TEST_APP_SOURCE) + "/" + script};
  line.insert(line.end(), arguments.begin(), arguments.end());
  return line;
}
}  // namespace

std::unique_ptr<ServerProcess> TestSessionBus::StartStandIn(
    const std::string& script, const std::vector<std::string>& arguments,
    std::string* error) const {
  auto standIn = std::make_unique<ServerProcess>("/usr/bin/python3", ScriptLine(script, arguments));
  // Python buffers output that goes to a file, so a script that stays running must flush its
  // "ready" line to be seen here.
  if (!standIn->WaitForOutput("ready\n", kStartTimeout)) {
    *error = script + " did not start: " + standIn->Output();
    return nullptr;
  }
  // The caller owns the script's process; dropping the pointer ends it.
  return standIn;
}

bool TestSessionBus::Call(const std::string& destination, const std::string& path,
                          const std::string& method, const std::vector<std::string>& arguments,
                          std::string* reply) const {
  std::vector<std::string> line{"--bus=" + address_, "--print-reply=literal",
                                "--dest=" + destination, path, method};
  line.insert(line.end(), arguments.begin(), arguments.end());
  std::string output;
  // dbus-send exits with non-zero on an error reply. *reply is filled in that case too, so a test
  // can read the error text.
  const bool answered = RunToEnd("/usr/bin/dbus-send", line, &output) == 0;
  if (reply) *reply = output;
  return answered;
}
