// The latency from a sink echoplumed captures to the sink echoplume-listen
// plays on, as a listener would hear it:
//
//   listen_latency_probe SERVER_SINK CLIENT_SINK RATE SECONDS TAP_MS [GO_FILE]
//
// Plays clicks for SECONDS into SERVER_SINK (float32 stereo at RATE) and
// records the monitors of both sinks in fragments of TAP_MS; each click's
// onset at CLIENT_SINK's monitor less its onset at SERVER_SINK's is the
// latency end to end. Prints a RESULT line for the whole run and, for runs
// longer than a minute, one for the clicks of its last minute. With GO_FILE
// its streams open at once, it prints "ready" once both monitors deliver, and
// its clicks start only once GO_FILE exists: what opening the streams does to
// the sinks (a new block size, a new stream on the played sink) is then over
// before the measured window, as it is for a listener who has been playing.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/click_rig.h"
#include "bench/stream_clients.h"

namespace {
constexpr double kWarmUpMs = 1500;
constexpr double kTailMs = 1000;
constexpr double kGoTimeoutMs = 300000;

bool AwaitFile(const char* path) {
  const double start = MonotonicMs();
  while (!std::filesystem::exists(path)) {
    if (MonotonicMs() - start > kGoTimeoutMs) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 && argc != 7) {
    fprintf(stderr,
            "usage: listen_latency_probe SERVER_SINK CLIENT_SINK RATE SECONDS TAP_MS [GO_FILE]\n");
    return 2;
  }
  const std::string serverSink = argv[1];
  const std::string clientSink = argv[2];
  const double rate = atof(argv[3]);
  const double seconds = atof(argv[4]);
  const auto tapMs = static_cast<uint32_t>(atoi(argv[5]));

  ClickRig rig(rate, static_cast<int>(seconds * 1000 / kClickSpacingMs));
  if (!rig.Open(serverSink.c_str(), {serverSink + ".monitor", clientSink + ".monitor"}, tapMs)) {
    fprintf(stderr, "listen_latency_probe: cannot play into %s or record the monitors\n",
            serverSink.c_str());
    return 1;
  }
  double start = MonotonicMs();
  if (argc == 7) {
    while (!rig.TapsRunning() && MonotonicMs() - start < 10 * kWarmUpMs) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    printf("ready\n");
    fflush(stdout);
    if (!AwaitFile(argv[6])) {
      fprintf(stderr, "listen_latency_probe: no %s\n", argv[6]);
      return 1;
    }
    start = MonotonicMs();
  }
  while (!rig.TapsRunning() || MonotonicMs() - start < kWarmUpMs) {
    if (MonotonicMs() - start > 10 * kWarmUpMs) {
      fprintf(stderr, "listen_latency_probe: the monitors send nothing\n");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const double armed = MonotonicMs();
  rig.Arm();
  while (!rig.Done()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const double end = MonotonicMs();
  std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(kTailMs)));

  PrintLatencyResults(rig.Onsets(0), rig.Onsets(1), armed, end);
  return 0;
}
