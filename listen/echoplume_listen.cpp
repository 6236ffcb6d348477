// echoplume-listen: a Linux client of the Echoplume stream. See kListenUsage.
#include <enet/enet.h>
#include <signal.h>

#include <cstdio>
#include <memory>

#include "listen/listen_options.h"
#include "listen/listen_session.h"
#include "listen/pulse_output.h"
#include "listen/wav_output.h"
#include "pulse/pulse_transport.h"

namespace {
volatile sig_atomic_t stopRequested = 0;

void RequestStop(int) {
  stopRequested = 1;
}

void InstallStopHandlers() {
  struct sigaction action {};
  action.sa_handler = RequestStop;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}
}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  // Audio over the socket: with shared memory the sound server would tell
  // this process, a message and a wake-up each, whenever it is done with a
  // block of the memory it was handed.
  UseSocketTransport();
  ListenOptions options;
  std::string error;
  switch (ParseListenOptions(argc, argv, &options, &error)) {
    case ParseResult::Help:
      printf("%s", kListenUsage);
      return kExitDone;
    case ParseResult::Error:
      printf("echoplume-listen: %s\nTry 'echoplume-listen -h' for more information.\n",
             error.c_str());
      return kExitFailed;
    case ParseResult::Run:
      break;
  }
  InstallStopHandlers();
  if (enet_initialize() != 0) {
    printf("Cannot initialise ENet\n");
    return kExitFailed;
  }
  int status = kExitFailed;
  if (options.outputPath.empty()) {
    PulseOutput output(options.sink, options.latencyMs, options.reconnect);
    status = RunListenSession(options, output, stopRequested);
  } else {
    WavOutput output(options.outputPath);
    status = RunListenSession(options, output, stopRequested);
    if (output.Close() != 0 && status == kExitDone) status = kExitFailed;
  }
  enet_deinitialize();
  return status;
}
