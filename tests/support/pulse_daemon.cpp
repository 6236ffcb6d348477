/*
 * Runs a private sound server, PulseAudio or a PipeWire stack, in a temporary directory and points
 * PULSE_SERVER at it. Start creates the directory, launches the processes, waits until pactl gets
 * an answer, and only then changes the environment. Spawn starts the long-running servers and
 * records them in pids_, which pausing, killing and teardown work through; RunTool runs
 * short-lived tools to their end, and the volume, module and default device calls reach it through
 * Pactl. All servers write to one log, whose text is added to launch errors.
 */
#include "tests/support/pulse_daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

extern char** environ;

namespace {

constexpr auto kStartTimeout = std::chrono::seconds(10);
constexpr auto kStopTimeout = std::chrono::seconds(5);
constexpr auto kPollInterval = std::chrono::milliseconds(20);

// Searches the test's own PATH, not the one given to the servers, and returns an empty string when
// nothing executable is found. The callers need a full path because execve and posix_spawn do not
// search PATH.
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

// The pointers lead into the given strings, so texts must stay alive and unchanged while they are
// in use. The closing null marks the end of the list for exec.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// A command line split at blanks; double quotes keep blanks in a word.
std::vector<std::string> SplitCommand(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false;
  // Tells an empty quoted word from no word at all: the line a "b c"d "" gives three words, a, b
  // cd and an empty one.
  bool inWord = false;
  for (char c : line) {
    if (c == '"') {
      quoted = !quoted;
      inWord = true;
    } else if (!quoted && (c == ' ' || c == '\t')) {
      if (inWord) words.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is cleared before the next word is
      // built.
      word.clear();
      inWord = false;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (inWord) words.push_back(word);
  return words;
}

// Checks at least once, even with a zero duration. True also means that the process has been
// reaped, so its pid must not be signalled or waited for again.
bool Exited(pid_t pid, std::chrono::steady_clock::duration within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  do {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return true;
    std::this_thread::sleep_for(kPollInterval);
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

}  // namespace

SoundServer SoundServerUnderTest() {
  const char* server = getenv("ECHOPLUME_TEST_SOUND_SERVER");
  return server && std::string(server) == "pipewire" ? SoundServer::kPipeWire
                                                     : SoundServer::kPulseAudio;
}

std::unique_ptr<PulseDaemon> PulseDaemon::Start(const std::string& script, std::string* error,
                                                SoundServer server) {
  // Owned from here on, so when a later step fails the destructor stops the processes already
  // started and removes the directory.
  std::unique_ptr<PulseDaemon> daemon(new PulseDaemon);
  daemon->kind_ = server;
  daemon->script_ = script;
  const std::filesystem::path base =
      std::filesystem::temp_directory_path() / "echoplume-pulse-XXXXXX";
  std::string pattern = base.string();
  // mkdtemp replaces the X characters in place, so pattern holds the real path afterwards.
  if (!mkdtemp(pattern.data())) {
    *error = "cannot create a runtime directory";
    return nullptr;
  }
  daemon->directory_ = pattern;
  // pipewire-pulse, too, puts its socket into PULSE_RUNTIME_PATH.
  daemon->server_ = "unix:" + daemon->directory_ + "/native";
  if (!daemon->Launch(error)) return nullptr;
  const char* previous = getenv("PULSE_SERVER");
  // Kept apart from the value, because a variable that was unset differs from one that was set but
  // empty.
  daemon->hadServer_ = previous != nullptr;
  daemon->previousServer_ = previous ? previous : "";
  setenv("PULSE_SERVER", daemon->server_.c_str(), 1);
  return daemon;
}

// PulseAudio reads the script while it starts, as part of daemon.pa. For PipeWire the script has
// to wait until the server answers, since its lines are sent through pactl.
bool PulseDaemon::Launch(std::string* error) {
  if (kind_ == SoundServer::kPulseAudio)
    return LaunchPulseAudio(error) && WaitUntilAnswering(error);
  return LaunchPipeWire(error) && WaitUntilAnswering(error) && RunScript(error);
}

// This is the servers' whole environment, not an addition to the test's. Home, configuration,
// state, runtime directory and session bus all lie under directory_, apart from those of the
// user's own session.
std::vector<std::string> PulseDaemon::Environment() const {
  return {"PATH=/usr/bin:/bin",
          "LANG=C",
          "HOME=" + directory_,
          "XDG_RUNTIME_DIR=" + directory_,
          "XDG_CONFIG_HOME=" + directory_ + "/config",
          "XDG_STATE_HOME=" + directory_ + "/state",
          "XDG_DATA_HOME=" + directory_ + "/data",
          "PULSE_RUNTIME_PATH=" + directory_,
          "PULSE_STATE_PATH=" + directory_ + "/state",
          "DBUS_SESSION_BUS_ADDRESS=unix:path=" + directory_ + "/bus"};
}

// Returns the child's pid, or -1 with *error set when the program is not found or fork fails. A
// failing execve still yields a pid here; it shows up later as an exited process. The death signal
// follows the thread that forked, so call this from a thread that outlives the server.
pid_t PulseDaemon::Spawn(const std::vector<std::string>& arguments, std::string* error) {
  std::vector<std::string> texts = arguments;
  texts[0] = FindProgram(arguments[0]);
  if (texts[0].empty()) {
    *error = arguments[0] + " is not installed";
    return -1;
  }
  // Strings and pointer lists are built before the fork because the child may not allocate memory.
  std::vector<std::string> environment = Environment();
  std::vector<char*> argv = Pointers(texts);
  std::vector<char*> envp = Pointers(environment);
  const std::string log = directory_ + "/log";
  const pid_t parent = getpid();

  const pid_t pid = fork();
  if (pid < 0) {
    *error = "cannot fork";
    return -1;
  }
  if (pid == 0) {
    // Only async-signal-safe calls here: the test process may have threads.
    // The server dies with the test, even when the test crashes.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the test died before prctl took effect, no death signal would come; a changed parent pid
    // reveals that.
    if (getppid() != parent) _exit(127);
    // Append mode lets several servers, and later launches after Restart, share the log without
    // overwriting each other.
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
      dup2(fd, STDOUT_FILENO);
      dup2(fd, STDERR_FILENO);
    }
    const int devNull = open("/dev/null", O_RDONLY);
    if (devNull >= 0) dup2(devNull, STDIN_FILENO);
    execve(argv[0], argv.data(), envp.data());
    // Reached only when execve fails. _exit skips the exit handlers and stdio buffers inherited
    // from the test.
    _exit(127);
  }
  pids_.push_back(pid);
  return pid;
}

bool PulseDaemon::LaunchPulseAudio(std::string* error) {
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // server reads it.
  std::ofstream(directory_ + "/daemon.pa")
      << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << directory_
      << "/native\n"
      << script_ << "\n";
  // Without daemonizing, the forked pid stays the server's own, which signals and waitpid rely on.
  // The idle time of -1 keeps the server running while no client is connected.
  return Spawn({"pulseaudio", "-n", "--file=" + directory_ + "/daemon.pa", "--daemonize=no",
                "--system=no", "--use-pid-file=no", "--exit-idle-time=-1", "--realtime=no",
                "--high-priority=no", "--log-target=stderr"},
               error) > 0;
}

// The session bus first (WirePlumber needs one), then the graph, its session
// manager and its PulseAudio server; pipewire-pulse answers the protocol.
bool PulseDaemon::LaunchPipeWire(std::string* error) {
  if (Spawn({"dbus-daemon", "--session", "--address=unix:path=" + directory_ + "/bus", "--nofork",
             "--nopidfile"},
            error) < 0) {
    return false;
  }
  // Each socket must exist before the next program starts, because that program connects to it.
  if (!WaitForSocket("bus", error) || Spawn({"pipewire"}, error) < 0 ||
      !WaitForSocket("pipewire-0", error) || Spawn({"wireplumber"}, error) < 0) {
    return false;
  }
  const pid_t pulse = Spawn({"pipewire-pulse"}, error);
  if (pulse < 0) return false;
  // pipewire-pulse answers the protocol: first to be paused and stopped.
  std::erase(pids_, pulse);
  pids_.insert(pids_.begin(), pulse);
  return true;
}

// pipewire-pulse reads no daemon script: each line runs as a pactl command.
bool PulseDaemon::RunScript(std::string* error) {
  std::istringstream lines(script_);
  std::string line;
  while (std::getline(lines, line)) {
    // A line such as load-module module-null-sink sink_name=a becomes three pactl arguments. Blank
    // lines are skipped, and the first failing line ends the launch.
    const std::vector<std::string> words = SplitCommand(line);
    if (words.empty()) continue;
    if (Pactl(words) != 0) {
      *error = "'" + line + "' failed:\n" + Log();
      return false;
    }
  }
  return true;
}

bool PulseDaemon::WaitForSocket(const std::string& name, std::string* error) {
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  // Only the file's existence is tested, so a socket left by a killed server would end the wait at
  // once; Kill removes those files before a relaunch.
  while (access((directory_ + "/" + name).c_str(), F_OK) != 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      *error = "no " + name + " socket:\n" + Log();
      return false;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  return true;
}

bool PulseDaemon::WaitUntilAnswering(std::string* error) {
  const std::string socket = server_.substr(std::strlen("unix:"));
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    for (pid_t pid : pids_) {
      // Notices a server that died during startup instead of waiting for the time-out. The pid is
      // now reaped and must leave pids_, or a later kill could hit an unrelated process that
      // reuses it. Erasing invalidates the loop's iterators, hence the immediate return.
      if (waitpid(pid, nullptr, WNOHANG) == pid) {
        std::erase(pids_, pid);
        *error = "the sound server exited:\n" + Log();
        return false;
      }
    }
    // The socket may exist before the server handles requests, so a successful pactl info is the
    // final proof.
    if (SessionManagerReady() && access(socket.c_str(), F_OK) == 0 && Pactl({"info"}) == 0)
      return true;
    std::this_thread::sleep_for(kPollInterval);
  }
  *error = "the sound server did not answer:\n" + Log();
  return false;
}

// PipeWire's defaults live in the session manager's "default" metadata:
// until WirePlumber has made it, pipewire-pulse cannot set a default device.
bool PulseDaemon::SessionManagerReady() const {
  // PulseAudio has no separate session manager to wait for.
  if (kind_ != SoundServer::kPipeWire) return true;
  std::string text;
  return RunTool({"pw-metadata", "-r", directory_ + "/pipewire-0", "-n", "default"}, &text) == 0 &&
         text.find("Found \"default\"") != std::string::npos;
}

// SIGKILL also ends processes stopped by Pause. Waiting for each one ensures that it is gone
// before its socket files are removed.
void PulseDaemon::Kill() {
  for (pid_t pid : pids_) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  pids_.clear();
  // A dead server leaves its sockets behind; the next one binds them anew.
  for (const char* socket : {"native", "bus", "pipewire-0"})
    unlink((directory_ + "/" + socket).c_str());
}

// Directory, socket address and script stay the same, so PULSE_SERVER remains valid and the script
// is applied again. Modules loaded later through LoadModule are not reloaded here.
bool PulseDaemon::Restart(std::string* error) {
  Kill();
  return Launch(error);
}

PulseDaemon::~PulseDaemon() {
  for (pid_t pid : pids_) {
    // A process stopped by Pause would leave SIGTERM pending, so it is continued first.
    kill(pid, SIGCONT);
    kill(pid, SIGTERM);
  }
  // A separate loop, so that all servers are already shutting down while the first is awaited.
  // Each gets up to kStopTimeout before it is killed.
  for (pid_t pid : pids_) {
    if (!Exited(pid, kStopTimeout)) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  if (!directory_.empty()) {
    // The overload with an error code reports failure without throwing a filesystem error out of
    // the destructor.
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

int PulseDaemon::SinkVolume(const std::string& sink) const {
  std::string text;
  Pactl({"get-sink-volume", sink}, &text);
  std::smatch volume;
  // Takes the raw number, not the percentage: "front-left: 32768 / 50%" gives 32768. The result is
  // -1 when the output names no front-left channel, as when pactl fails.
  return std::regex_search(text, volume, std::regex(R"(front-left: (\d+))")) ? std::stoi(volume[1])
                                                                             : -1;
}

bool PulseDaemon::SinkMuted(const std::string& sink) const {
  std::string text;
  Pactl({"get-sink-mute", sink}, &text);
  return text.find("yes") != std::string::npos;
}

// Names the server explicitly because Launch calls this before Start has set PULSE_SERVER. Returns
// pactl's exit status, or -1 when it could not be run.
int PulseDaemon::Pactl(const std::vector<std::string>& arguments, std::string* output) const {
  std::vector<std::string> command = {"pactl", "--server=" + server_};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return RunTool(command, output);
}

// Runs a sound server's tool to its end, its standard output in *output.
int PulseDaemon::RunTool(std::vector<std::string> command, std::string* output) const {
  command[0] = FindProgram(command[0]);
  if (command[0].empty()) return -1;
  std::vector<char*> argv = Pointers(command);

  int pipeFds[2];
  // Close-on-exec leaves the tool with just the duplicate on its standard output, as dup2 does not
  // copy the flag.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  pid_t pid;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The read loop sees the end of the output only when every write end is closed, this one
  // included.
  close(pipeFds[1]);
  std::string text;
  char chunk[4096];
  ssize_t got;
  while (spawned == 0 && (got = read(pipeFds[0], chunk, sizeof chunk)) > 0) text.append(chunk, got);
  close(pipeFds[0]);
  if (spawned != 0) return -1;
  int status = 0;
  // Waits only after the pipe is drained: a tool that filled the pipe would block and never exit.
  waitpid(pid, &status, 0);
  if (output) *output = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int PulseDaemon::LoadModule(const std::string& module, const std::string& arguments) const {
  std::string output;
  if (Pactl({"load-module", module, arguments}, &output) != 0) return -1;
  // pactl prints the new module's index, so "23" and a newline give 23, the value UnloadModule
  // takes.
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
  // SIGSTOP cannot be caught, so the servers freeze with their sockets open and clients see one
  // that hangs rather than one that has gone.
  for (pid_t pid : pids_) kill(pid, SIGSTOP);
}

void PulseDaemon::Resume() const {
  // SIGCONT does not disturb a server that is already running, so this needs no matching Pause.
  for (pid_t pid : pids_) kill(pid, SIGCONT);
}
