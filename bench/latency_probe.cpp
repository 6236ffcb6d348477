// The latency echoplumed adds between a sink's monitor and its clients:
//
//   latency_probe SINK RATE PORT CLICKS TAP_MS RATE_CODE...
//
// Plays CLICKS clicks, kIntervalMs plus up to kJitterMs apart, into SINK (float32 stereo at RATE)
// and records SINK's monitor with a stream of its own (fragment TAP_MS) as
// the reference: the time a click's onset reaches the monitor. One client
// per rate code receives echoplumed (on 127.0.0.1:PORT) at the same time; the
// time a click's onset arrives there, less its reference time, is the added
// latency. All times are CLOCK_MONOTONIC in this process, taken as the data
// is handed over (a record fragment, a datagram).
//
// The playback stream asks for kPlaybackMs and no latency adjustment, so it
// leaves the sink's block size to the record streams: echoplumed's and the
// reference's (a TAP_MS below echoplumed's fragment makes the sink render in
// smaller blocks, and echoplumed receives them as such).
//
// Prints one RESULT line per rate code and measure, for the scripts. With
// LATENCY_ONSETS naming a file, every onset time goes there too, one a line
// ("reference MS", "carried CODE MS"), and each fragment the reference got
// ("tap MS FRAMES"), for bench/handover_stages.py.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "bench/click_rig.h"
#include "bench/onset_receiver.h"
#include "bench/stream_clients.h"
#include "stream/protocol.h"

namespace {

constexpr auto kConnectTimeout = std::chrono::seconds(10);
constexpr double kWarmUpMs = 1500;
constexpr double kTailMs = 500;
constexpr int kServiceWaitMs = 5;

void Report(const char* measure, const OnsetReceiver& receiver,
            const std::vector<double>& reference, const std::vector<double>& onsets, double rate) {
  printf("RESULT rate=%.0f code=%u measure=%s %s\n", rate, receiver.rateCode(), measure,
         SummaryFields(MatchOnsets(reference, onsets), reference).c_str());
}

void WriteOnsets(const char* path, const ClickRig& rig,
                 const std::vector<std::unique_ptr<OnsetReceiver>>& receivers) {
  FILE* file = fopen(path, "w");
  if (!file) return;
  for (double t : rig.Onsets(0)) fprintf(file, "reference %.3f\n", t);
  for (const auto& [t, frames] : rig.Deliveries(0)) {
    fprintf(file, "tap %.3f %llu\n", t, static_cast<unsigned long long>(frames));
  }
  for (const auto& receiver : receivers) {
    for (double t : receiver->carried())
      fprintf(file, "carried %u %.3f\n", receiver->rateCode(), t);
  }
  fclose(file);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    fprintf(stderr, "usage: latency_probe SINK RATE PORT CLICKS TAP_MS RATE_CODE...\n");
    return 2;
  }
  const char* sink = argv[1];
  const double rate = atof(argv[2]);
  const auto port = static_cast<uint16_t>(atoi(argv[3]));
  const int clicks = atoi(argv[4]);
  const auto tapMs = static_cast<uint32_t>(atoi(argv[5]));

  ClickRig rig(rate, clicks);
  if (!rig.Open(sink, {std::string(sink) + ".monitor"}, tapMs)) {
    fprintf(stderr, "latency_probe: cannot play into or record %s\n", sink);
    return 1;
  }
  if (getenv("LATENCY_ONSETS")) rig.KeepDeliveries();
  ClientList clients;
  std::vector<std::unique_ptr<OnsetReceiver>> receivers;
  for (int i = 6; i < argc; ++i) {
    const auto code = static_cast<uint32_t>(atoi(argv[i]));
    auto client = Subscribe(port, code, kConnectTimeout);
    if (!client) {
      fprintf(stderr, "latency_probe: no connection to port %u\n", port);
      return 1;
    }
    clients.push_back(std::move(client));
    receivers.push_back(std::make_unique<OnsetReceiver>(code, rate));
  }

  const double start = MonotonicMs();
  double doneAt = 0;
  bool armed = false;
  for (;;) {
    const double now = AwaitTraffic(clients, kServiceWaitMs);
    for (size_t i = 0; i < clients.size(); ++i) {
      clients[i]->Service(0);
      for (const ReceivedPacket& packet : clients[i]->packets()) {
        receivers[i]->Take(packet.bytes.data(), packet.bytes.size(), now);
      }
      clients[i]->packets().clear();
    }
    const bool flowing =
        rig.TapsRunning() &&
        std::all_of(receivers.begin(), receivers.end(), [](const auto& r) { return r->packets(); });
    if (!armed && flowing && now - start > kWarmUpMs) {
      rig.Arm();
      armed = true;
    }
    if (armed && doneAt == 0 && rig.Done()) doneAt = now;
    if (doneAt != 0 && now - doneAt > kTailMs) break;
    if (!armed && now - start > 10 * kWarmUpMs) {
      fprintf(stderr, "latency_probe: no audio from echoplumed or the monitor\n");
      return 1;
    }
  }

  const std::vector<double> reference = rig.Onsets(0);
  for (const auto& receiver : receivers) {
    Report("carried", *receiver, reference, receiver->carried(), rate);
    if (receiver->rateCode() != 0) Report("heard", *receiver, reference, receiver->heard(), rate);
  }
  if (const char* path = getenv("LATENCY_ONSETS")) WriteOnsets(path, rig, receivers);
  return 0;
}
