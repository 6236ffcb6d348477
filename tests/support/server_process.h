// A program under test in a child process: its standard output goes to a
// file the test can read while it runs; it dies with the test process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

class ServerProcess {
 public:
  // Starts `program` with `arguments` and the test's environment plus
  // `environment` ("NAME=value" entries). Check running() afterwards.
  ServerProcess(const std::string& program, const std::vector<std::string>& arguments,
                const std::vector<std::string>& environment = {});
  // Ends the process with SIGTERM (SIGKILL when it does not go).
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  bool running();
  std::string Output() const;
  // Waits until the output contains `text`; false after the time-out.
  bool WaitForOutput(const std::string& text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Sends `signal` and waits for the exit; the exit status as waitpid gives
  // it, or -1 when the process did not end within the time-out.
  int Signal(int signal, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Waits for the process to end by itself; its status, or -1 after the time-out.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  std::string outputPath_;
};

// Path of a program built next to the tests (CMake passes the build root).
std::string BuiltProgram(const std::string& relativePath);
