// A private PulseAudio daemon for tests: its own runtime directory, socket and
// configuration, no D-Bus and no user session. While it runs, PULSE_SERVER
// points the process at it, so a test never touches a real sound server.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

class PulseDaemon {
 public:
  // Starts a daemon that runs `script` (daemon commands, one a line, such as
  // "load-module module-null-sink sink_name=out rate=48000") and waits until
  // it answers. nullptr on failure, with the reason and the daemon's log in
  // *error.
  static std::unique_ptr<PulseDaemon> Start(const std::string& script, std::string* error);
  // Stops the daemon, removes its directory and restores PULSE_SERVER.
  ~PulseDaemon();
  PulseDaemon(const PulseDaemon&) = delete;
  PulseDaemon& operator=(const PulseDaemon&) = delete;

  // The PULSE_SERVER value: "unix:<directory>/native".
  const std::string& Server() const { return server_; }
  std::string Log() const;

  // Runs pactl against this daemon; its exit status (-1 when it could not
  // run), with its standard output in *output when given.
  int Pactl(const std::vector<std::string>& arguments, std::string* output = nullptr) const;
  // The new module's index, or -1.
  int LoadModule(const std::string& module, const std::string& arguments) const;
  bool UnloadModule(int index) const;
  bool SetDefaultSink(const std::string& sink) const;
  bool SetDefaultSource(const std::string& source) const;

  // Freezes (SIGSTOP) and thaws the daemon, to make it stop answering.
  void Pause() const;
  void Resume() const;

 private:
  PulseDaemon() = default;
  bool Launch(const std::string& script, std::string* error);
  bool WaitUntilAnswering(std::string* error);

  std::string directory_;
  std::string server_;
  pid_t pid_ = -1;
  bool hadServer_ = false;
  std::string previousServer_;
};
