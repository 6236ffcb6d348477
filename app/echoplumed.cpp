// echoplumed: the server for machines without a desktop. The same start-up as
// the window's, minus the window: its texts and message boxes become lines on
// standard output.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "app/command_line.h"
#include "app/headless_window.h"
#include "app/input_list.h"
#include "capture/audio_input.h"
#include "capture/pulse/pulse_platform.h"
#include "settings/settings.h"
#include "stream/discovery.h"
#include "stream/server_thread.h"
#include "stream/stream_server.h"

namespace {

constexpr const char* kUsage =
    "Usage: echoplumed [-p port] [-l] [-i input]\n"
    "  -p port   stream port (default 59010, or ECHOPLUME_SERVER_PORT)\n"
    "  -l        list the inputs with their indexes and exit\n"
    "  -i input  stream this input: a list index or an exact input name\n";

constexpr int kBadInputExit = 2;

void PrintInputs(const std::vector<std::string>& inputs) {
  for (size_t i = 0; i < inputs.size(); ++i) printf("%zu: %s\n", i, inputs[i].c_str());
}

// The input to open first: the one named on the command line, else the saved
// choice, else the default device. -1 for a command-line name that no entry has.
int ChooseFirstInput(const std::vector<std::string>& inputs, const CommandLine& command) {
  if (command.input) return FindInput(inputs, *command.input);
  return MatchSavedInput(inputs, Settings::getInputSelect(PortSuffix(command.port).c_str()));
}

// Worker threads must leave SIGINT and SIGTERM to the main thread's wait.
sigset_t BlockStopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const CommandLine command = ParseCommandLine(argc, argv);
  if (command.help) {
    printf("%s", kUsage);
    return 0;
  }
  const sigset_t stopSignals = BlockStopSignals();

  Settings::loadSettings();
  static PulsePlatform platform;
  SetAudioPlatform(&platform);

  Platform().CoInitializeEx();
  const std::vector<std::string> inputs = ReadInputList();
  if (command.listInputs) {
    PrintInputs(inputs);
    return 0;
  }
  static HeadlessWindow window;
  SetMessageBoxWindow(&window);
  const int first = ChooseFirstInput(inputs, command);
  if (first < 0) {
    printf("No input \"%s\"; the inputs are:\n", command.input->c_str());
    PrintInputs(inputs);
    return kBadInputExit;
  }
  printf("Input %d: %s\n", first, inputs[first].c_str());
  window.ChooseInput(first);

  static const AudioInputOps kInput{OpenAudioInput, StopAudioInput, AudioInputEndedOnItsOwn};
  SetAudioBufferHandler(ProcessAudioBuffer);
  std::thread([port = command.port] { ServerThread(&window, port, kInput); }).detach();
  std::thread([] { multiHost(nullptr); }).detach();

  int signal = 0;
  sigwait(&stopSignals, &signal);
  printf("Stopping on signal %d\n", signal);
  fflush(stdout);
  // The worker threads are never joined; the process ends with them running.
  _exit(0);
}
