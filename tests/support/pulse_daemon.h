// A private sound server for tests: PulseAudio, or PipeWire with WirePlumber
// and its PulseAudio server (pipewire-pulse) on a private session bus. Its own
// runtime directory, socket and configuration, no user session. While it
// runs, PULSE_SERVER points the process at it, so a test never touches a
// real sound server.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

enum class SoundServer { kPulseAudio, kPipeWire };

// PipeWire when ECHOPLUME_TEST_SOUND_SERVER is "pipewire", else PulseAudio:
// CTest runs some test programs once on each.
SoundServer SoundServerUnderTest();

class PulseDaemon {
 public:
  // Starts a server that runs `script` (daemon commands, one a line, such as
  // "load-module module-null-sink sink_name=out rate=48000"; on PipeWire each
  // line runs as a pactl command) and waits until it answers. nullptr on
  // failure, with the reason and the server's log in *error.
  static std::unique_ptr<PulseDaemon> Start(const std::string& script, std::string* error,
                                            SoundServer server = SoundServerUnderTest());
  // Stops the server, removes its directory and restores PULSE_SERVER.
  ~PulseDaemon();
  PulseDaemon(const PulseDaemon&) = delete;
  PulseDaemon& operator=(const PulseDaemon&) = delete;

  // The PULSE_SERVER value: "unix:<directory>/native".
  const std::string& Server() const { return server_; }
  SoundServer Kind() const { return kind_; }
  std::string Log() const;

  // Runs pactl against this daemon; its exit status (-1 when it could not
  // run), with its standard output in *output when given.
  int Pactl(const std::vector<std::string>& arguments, std::string* output = nullptr) const;
  // The front-left volume of `sink` as pactl reads it (65536 is 100 %), or -1.
  int SinkVolume(const std::string& sink) const;
  bool SinkMuted(const std::string& sink) const;
  // The new module's index, or -1.
  int LoadModule(const std::string& module, const std::string& arguments) const;
  bool UnloadModule(int index) const;
  bool SetDefaultSink(const std::string& sink) const;
  bool SetDefaultSource(const std::string& source) const;

  // Freezes (SIGSTOP) and thaws the daemon, to make it stop answering.
  void Pause() const;
  void Resume() const;
  // Kills the server at once (SIGKILL), as a crash would; its clients lose
  // their connection.
  void Kill();
  // Starts it again on the same socket with the same script and waits until
  // it answers.
  bool Restart(std::string* error);

 private:
  PulseDaemon() = default;
  bool Launch(std::string* error);
  bool LaunchPulseAudio(std::string* error);
  bool LaunchPipeWire(std::string* error);
  bool RunScript(std::string* error);
  // Starts `arguments` with this server's environment, output appended to the log.
  pid_t Spawn(const std::vector<std::string>& arguments, std::string* error);
  // Until <directory>/name exists.
  bool WaitForSocket(const std::string& name, std::string* error);
  bool WaitUntilAnswering(std::string* error);
  bool SessionManagerReady() const;
  int RunTool(std::vector<std::string> command, std::string* output) const;
  std::vector<std::string> Environment() const;

  SoundServer kind_ = SoundServer::kPulseAudio;
  std::string script_;
  std::string directory_;
  std::string server_;
  // The server's processes; the first is the one that answers the protocol.
  std::vector<pid_t> pids_;
  bool hadServer_ = false;
  std::string previousServer_;
};
