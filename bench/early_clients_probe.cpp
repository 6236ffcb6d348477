// Clients that connect as echoplumed's input opens against one that comes
// later:
//
//   early_clients_probe PORT EARLY LATE_AFTER_S END_S
//
// Starts EARLY clients at once (before the server answers; they connect as
// soon as it does), each asking for reliable PCM, and one more LATE_AFTER_S
// seconds later; all run until END_S. For each client it prints how much
// later than at its first packets it receives the buffers at the end: the
// packets' arrival less their place on the stream's time line (sequence x
// 338 frames at 44100 Hz), the median of the last 100 against the least of
// the first 20; and the longest wait between two packets.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/stream_clients.h"
#include "stream/protocol.h"

namespace {

struct Arrival {
  double ms;
  uint32_t sequence;
};

constexpr double kBufferMs = 1000.0 * 338 / 44100;

double Behind(const Arrival& a) {
  return a.ms - a.sequence * kBufferMs;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: early_clients_probe PORT EARLY LATE_AFTER_S END_S\n");
    return 2;
  }
  const auto port = static_cast<uint16_t>(atoi(argv[1]));
  const int early = atoi(argv[2]);
  const double lateAt = atof(argv[3]) * 1000;
  const double endAt = atof(argv[4]) * 1000;

  ClientList clients;
  std::vector<bool> asked;
  std::vector<std::vector<Arrival>> arrivals;
  const auto add = [&] {
    clients.push_back(std::make_unique<TestClient>(port, 1 | kConnectMultiClient));
    asked.push_back(false);
    arrivals.emplace_back();
  };
  for (int i = 0; i < early; ++i) add();
  const double start = MonotonicMs();
  for (;;) {
    const double now = AwaitTraffic(clients, 2);
    if (clients.size() == static_cast<size_t>(early) && now - start > lateAt) add();
    if (now - start > endAt) break;
    for (size_t i = 0; i < clients.size(); ++i) {
      clients[i]->Service(0);
      if (clients[i]->connected() && !asked[i]) {
        clients[i]->SendRequest(DataRequest, StreamFlagReliable, "probe");
        asked[i] = true;
      }
      for (const ReceivedPacket& packet : clients[i]->packets()) {
        if (packet.bytes.size() >= kHeaderBytes) {
          arrivals[i].push_back({now - start, ReadStreamHeader(packet.bytes.data()).sequence});
        }
      }
      clients[i]->packets().clear();
    }
  }
  for (size_t i = 0; i < clients.size(); ++i) {
    const std::vector<Arrival>& a = arrivals[i];
    if (a.size() < 120) {
      printf("RESULT client=%zu kind=%s packets=%zu\n", i, i < size_t(early) ? "early" : "late",
             a.size());
      continue;
    }
    double first = Behind(a[0]);
    for (size_t k = 0; k < 20; ++k) first = std::min(first, Behind(a[k]));
    std::vector<double> last;
    for (size_t k = a.size() - 100; k < a.size(); ++k) last.push_back(Behind(a[k]));
    std::nth_element(last.begin(), last.begin() + 50, last.end());
    double longest = 0;
    for (size_t k = 1; k < a.size(); ++k) longest = std::max(longest, a[k].ms - a[k - 1].ms);
    printf("RESULT client=%zu kind=%s packets=%zu first=%.0f added=%.1f longest=%.1f\n", i,
           i < size_t(early) ? "early" : "late", a.size(), a[0].ms, last[50] - first, longest);
  }
  return 0;
}
