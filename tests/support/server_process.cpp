/*
 * Runs a program in a forked child and follows it through a temporary file, which receives its
 * output, and its wait status. The status is polled without blocking and then kept, because a
 * child can be reaped only once; signalling, waiting and destruction all go through that check.
 */
#include "tests/support/server_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace {
constexpr auto kPollInterval = std::chrono::milliseconds(20);
}

std::string BuiltProgram(const std::string& relativePath) {
  return std::string(ECHOPLUME_BUILD_ROOT) + "/" + relativePath;
}

ServerProcess::ServerProcess(const std::string& program, const std::vector<std::string>& arguments,
                             const std::vector<std::string>& environment) {
  char path[] = "/tmp/echoplume-output-XXXXXX";
  const int output = mkstemp(path);
  outputPath_ = path;

  std::vector<std::string> argv{program};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<std::string> envp;
  for (char** entry = environ; *entry; ++entry) envp.emplace_back(*entry);
  envp.insert(envp.end(), environment.begin(), environment.end());
  const auto pointers = [](std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (std::string& text : texts) result.push_back(text.data());
    // execve needs a null entry at the end. The pointers lead into the strings of argv and envp,
    // so those must stay alive and unchanged until the exec.
    result.push_back(nullptr);
    return result;
  };
  std::vector<char*> argp = pointers(argv);
  std::vector<char*> envpp = pointers(envp);

  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before prctl took effect, and then no death signal would come; a
    // changed parent pid shows it.
    if (getppid() != parent) _exit(127);
    // A process group of its own, whose parent (the test) is outside it: a
    // program a test has stopped is then never in an orphaned group, which
    // the kernel hangs up (SIGHUP) when the shell that started the run exits.
    setpgid(0, 0);
    // Both streams share one open file and its offset, so neither overwrites the other.
    dup2(output, STDOUT_FILENO);
    dup2(output, STDERR_FILENO);
    // Returns only on failure; the test then sees a child that exited with 127.
    execve(program.c_str(), argp.data(), envpp.data());
    _exit(127);
  }
  close(output);
}

ServerProcess::~ServerProcess() {
  // -1 here means SIGTERM did not end it within Signal's default 5 s. SIGKILL cannot be caught,
  // and the second call also reaps the child.
  if (running() && Signal(SIGTERM) == -1) Signal(SIGKILL);
  unlink(outputPath_.c_str());
}

bool ServerProcess::running() {
  // Once the child is reaped its pid may be reused, so a stored status ends all further waitpid
  // and kill calls.
  if (pid_ <= 0 || status_ != -1) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    status_ = status;
    return false;
  }
  return true;
}

std::string ServerProcess::Output() const {
  std::ifstream file(outputPath_);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

bool ServerProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The whole file is read again on each round, so text that arrives in several writes is still
  // found.
  while (Output().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
  return true;
}

int ServerProcess::Signal(int signal, std::chrono::milliseconds timeout) {
  // A process that has already ended gets no signal, and its stored status is returned. A stopping
  // signal such as SIGSTOP does not count as an end: the call waits out the time-out and returns
  // -1.
  if (running()) kill(pid_, signal);
  return Wait(timeout);
}

int ServerProcess::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(kPollInterval);
  }
  // The raw wait status: exit code 1 reads as 256, not 1.
  return status_;
}
