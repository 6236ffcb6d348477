// echoplumed: the server for machines without a desktop. The same start-up as
// the window's, minus the window: its texts and message boxes become lines on
// standard output.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/command_line.h"
#include "app/headless_window.h"
#include "app/input_list.h"
#include "app/process_signals.h"
#include "app/server_capture.h"
#include "app/version_text.h"
#include "app/web_start.h"
#include "capture/audio_input.h"
#include "capture/device_changes.h"
#include "capture/handover_trace.h"
#include "capture/pulse/pulse_platform.h"
#include "pulse/pulse_transport.h"
#include "record/record_command.h"
#include "record/record_thread.h"
#include "settings/settings.h"
#include "stream/discovery.h"
#include "stream/server_thread.h"
#include "stream/stream_server.h"

namespace {

constexpr const char* kUsage =
    "Usage: echoplumed [-p port] [-w port] [-l] [-i input] [-r file]\n"
    "  -p port    stream port (default 59010, or ECHOPLUME_SERVER_PORT)\n"
    "  -w port    web listener port (default the stream port + 70: 59080); 0: off\n"
    "  -l         list the inputs with their indexes and exit\n"
    "  -i input   stream this input: a list index or an exact input name\n"
    "  -r file    record what is streamed into file until the server stops:\n"
    "             MP3 at 160 kbit/s when the name ends in .mp3, else WAV\n"
    "  -h, --help this help (also -?, /?, /h, -help, /help)\n"
    "  --version  the version\n";

// A command line it does not take, or an input it does not have.
constexpr int kBadInputExit = 2;
constexpr int kCommandLineMp3Kbps = 160;

// The recording of "-r": it starts when the first input opens, at that
// input's rate, and is finalised when the server stops. The server network
// thread opens inputs, the main thread stops.
std::mutex recordingMutex;
std::optional<std::string> recordPath;
RecordCommand recording;
bool recordingStarted = false;
bool recordingAt48kHz = false;

void StartRecordingOnce(bool is48kHz) {
  std::lock_guard lock(recordingMutex);
  if (!recordPath) return;
  if (recordingStarted) {
    if (recording.recordFile != -1 && is48kHz != recordingAt48kHz) {
      printf("The input now runs at %d Hz; the recording stays at %d Hz\n", is48kHz ? 48000 : 44100,
             recordingAt48kHz ? 48000 : 44100);
    }
    return;
  }
  recordingStarted = true;
  recordingAt48kHz = is48kHz;
  const std::string& path = *recordPath;
  const bool mp3 = HasFileExtension(path, ".mp3");
  if (recording.RecordToPath(path, mp3, kCommandLineMp3Kbps, is48kHz) == 0) {
    printf("Recording to %s\n", path.c_str());
  }
}

void StopRecording() {
  std::lock_guard lock(recordingMutex);
  recordingStarted = true;  // no recording starts after this
  if (recording.recordFile == -1) return;
  recording.OnStopButton();
  printf("Recording finished\n");
}

int OpenInputAndRecord(int index, bool* is48kHz) {
  const int result = OpenAudioInput(index, is48kHz);
  if (result == 0) StartRecordingOnce(*is48kHz);
  return result;
}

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
  IgnoreFileSizeLimitSignal();
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const CommandLine command = ParseCommandLine(argc, argv);
  if (command.help) {
    printf("%s", kUsage);
    return 0;
  }
  if (command.version) {
    printf("echoplumed %s\n", FormatVersionText(ProgramFileVersion()).c_str());
    return 0;
  }
  if (!command.error.empty()) {
    fprintf(stderr, "echoplumed: %s\n%s", command.error.c_str(), kUsage);
    return kBadInputExit;
  }
  const sigset_t stopSignals = BlockStopSignals();
  // Before any thread starts: this sets an environment variable.
  UseSocketTransport();

  Settings::loadSettings();
  static PulsePlatform platform;
  SetAudioPlatform(&platform);

  Platform().CoInitializeEx();
  std::vector<std::string> inputs;
  ReadInputList(&inputs);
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

  recordPath = command.recordPath;
  static const AudioInputOps kInput{OpenInputAndRecord, StopAudioInput, AudioInputEndedOnItsOwn,
                                    WaitForAudioNews};
  static WebListener web([](int browsers) { window.ShowBrowserListeners(browsers); });
  web.OnRateCodesChanged(NoteAudioUseChanged);
  if (StartWebListener(web, command).port != 0) TheStreamServer().listener = &web;
  ConnectCaptureToServer();
  // Named for ps, top and the benchmarks.
  std::thread([port = command.port] {
    pthread_setname_np(pthread_self(), "server-net");
    ServerThread(&window, port, kInput);
  }).detach();
  std::thread([] {
    pthread_setname_np(pthread_self(), "discovery");
    multiHost(nullptr);
  }).detach();
  std::thread([] {
    pthread_setname_np(pthread_self(), "file-record");
    FileRecordThread();
  }).detach();

  int signal = 0;
  sigwait(&stopSignals, &signal);
  printf("Stopping on signal %d\n", signal);
  StopRecording();
  handover_trace::WriteOut();
  fflush(stdout);
  // The worker threads are never joined; the process ends with them running.
  _exit(0);
}
