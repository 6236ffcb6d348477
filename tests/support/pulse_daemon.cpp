#include "tests/support/pulse_daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace {

constexpr auto kStartTimeout = std::chrono::seconds(10);
constexpr auto kStopTimeout = std::chrono::seconds(5);
constexpr auto kPollInterval = std::chrono::milliseconds(20);

std::string FindProgram(const std::string& name) {
  const char* path = getenv("PATH");
  std::stringstream directories(path ? path : "/usr/bin:/bin");
  std::string directory;
  while (std::getline(directories, directory, ':')) {
    const std::string candidate = directory + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

bool Exited(pid_t pid, std::chrono::steady_clock::duration within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  do {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return true;
    std::this_thread::sleep_for(kPollInterval);
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

}  // namespace

std::unique_ptr<PulseDaemon> PulseDaemon::Start(const std::string& script, std::string* error) {
  std::unique_ptr<PulseDaemon> daemon(new PulseDaemon);
  if (!daemon->Launch(script, error) || !daemon->WaitUntilAnswering(error)) return nullptr;
  const char* previous = getenv("PULSE_SERVER");
  daemon->hadServer_ = previous != nullptr;
  daemon->previousServer_ = previous ? previous : "";
  setenv("PULSE_SERVER", daemon->server_.c_str(), 1);
  return daemon;
}

bool PulseDaemon::Launch(const std::string& script, std::string* error) {
  const std::filesystem::path base =
      std::filesystem::temp_directory_path() / "echoplume-pulse-XXXXXX";
  std::string pattern = base.string();
  if (!mkdtemp(pattern.data())) {
    *error = "cannot create a runtime directory";
    return false;
  }
  directory_ = pattern;
  server_ = "unix:" + directory_ + "/native";
  std::ofstream(directory_ + "/daemon.pa")
      << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << directory_
      << "/native\n"
      << script << "\n";

  const std::string program = FindProgram("pulseaudio");
  if (program.empty()) {
    *error = "pulseaudio is not installed";
    return false;
  }
  std::vector<std::string> arguments = {program,
                                        "-n",
                                        "--file=" + directory_ + "/daemon.pa",
                                        "--daemonize=no",
                                        "--system=no",
                                        "--use-pid-file=no",
                                        "--exit-idle-time=-1",
                                        "--realtime=no",
                                        "--high-priority=no",
                                        "--log-target=stderr"};
  std::vector<std::string> environment = {"PATH=/usr/bin:/bin",
                                          "LANG=C",
                                          "HOME=" + directory_,
                                          "XDG_RUNTIME_DIR=" + directory_,
                                          "XDG_CONFIG_HOME=" + directory_ + "/config",
                                          "XDG_STATE_HOME=" + directory_ + "/state",
                                          "PULSE_RUNTIME_PATH=" + directory_,
                                          "PULSE_STATE_PATH=" + directory_ + "/state"};
  std::vector<char*> argv = Pointers(arguments);
  std::vector<char*> envp = Pointers(environment);
  const std::string log = directory_ + "/log";
  const pid_t parent = getpid();

  pid_t pid = fork();
  if (pid < 0) {
    *error = "cannot fork";
    return false;
  }
  if (pid == 0) {
    // Only async-signal-safe calls here: the test process may have threads.
    // The daemon dies with the test, even when the test crashes.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      dup2(fd, STDOUT_FILENO);
      dup2(fd, STDERR_FILENO);
    }
    const int devNull = open("/dev/null", O_RDONLY);
    if (devNull >= 0) dup2(devNull, STDIN_FILENO);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  pid_ = pid;
  return true;
}

bool PulseDaemon::WaitUntilAnswering(std::string* error) {
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      *error = "pulseaudio exited:\n" + Log();
      return false;
    }
    if (access((directory_ + "/native").c_str(), F_OK) == 0 && Pactl({"info"}) == 0) return true;
    std::this_thread::sleep_for(kPollInterval);
  }
  *error = "pulseaudio did not answer:\n" + Log();
  return false;
}

PulseDaemon::~PulseDaemon() {
  if (pid_ > 0) {
    kill(pid_, SIGCONT);
    kill(pid_, SIGTERM);
    if (!Exited(pid_, kStopTimeout)) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  if (!directory_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }
  if (server_.empty()) return;
  if (hadServer_) {
    setenv("PULSE_SERVER", previousServer_.c_str(), 1);
  } else {
    unsetenv("PULSE_SERVER");
  }
}

std::string PulseDaemon::Log() const {
  std::ifstream file(directory_ + "/log");
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

int PulseDaemon::Pactl(const std::vector<std::string>& arguments, std::string* output) const {
  const std::string program = FindProgram("pactl");
  if (program.empty()) return -1;
  std::vector<std::string> texts = {program, "--server=" + server_};
  texts.insert(texts.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv = Pointers(texts);

  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  pid_t pid;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipeFds[1]);
  std::string text;
  char chunk[4096];
  ssize_t got;
  while (spawned == 0 && (got = read(pipeFds[0], chunk, sizeof chunk)) > 0) text.append(chunk, got);
  close(pipeFds[0]);
  if (spawned != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  if (output) *output = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int PulseDaemon::LoadModule(const std::string& module, const std::string& arguments) const {
  std::string output;
  if (Pactl({"load-module", module, arguments}, &output) != 0) return -1;
  return atoi(output.c_str());
}

bool PulseDaemon::UnloadModule(int index) const {
  return Pactl({"unload-module", std::to_string(index)}) == 0;
}

bool PulseDaemon::SetDefaultSink(const std::string& sink) const {
  return Pactl({"set-default-sink", sink}) == 0;
}

bool PulseDaemon::SetDefaultSource(const std::string& source) const {
  return Pactl({"set-default-source", source}) == 0;
}

void PulseDaemon::Pause() const {
  kill(pid_, SIGSTOP);
}

void PulseDaemon::Resume() const {
  kill(pid_, SIGCONT);
}
