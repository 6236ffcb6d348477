// Clients that keep echoplumed streaming for the memory and CPU benchmarks:
//
//   stream_clients PORT SECONDS RATE_CODE...
//
// one reliable client per rate code given, all serviced from this thread.
// Prints what each received, with its packets in each whole second; exits 1
// when a client could not connect or got no audio.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/stream_clients.h"
#include "stream/protocol.h"

namespace {
constexpr auto kConnectTimeout = std::chrono::seconds(10);
// Bounds each wait, so the main loop looks at its end time again even when no packet comes.
constexpr int kWaitMs = 100;

struct Tally {
  uint64_t packets = 0;
  uint64_t bytes = 0;
  // Indexed by whole seconds since the start; a second without packets holds 0.
  std::vector<int> perSecond;
};
}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: stream_clients PORT SECONDS RATE_CODE...\n");
    return 2;
  }
  const auto port = static_cast<uint16_t>(atoi(argv[1]));
  const double seconds = atof(argv[2]);
  ClientList clients;
  std::vector<uint32_t> codes;
  for (int i = 3; i < argc; ++i) {
    codes.push_back(static_cast<uint32_t>(atoi(argv[i])));
    // Clients connect one after another, and the clock starts only once the last has succeeded, so
    // connecting takes nothing from SECONDS.
    auto client = Subscribe(port, codes.back(), kConnectTimeout);
    if (!client) {
      printf("client %zu could not connect\n", clients.size());
      return 1;
    }
    clients.push_back(std::move(client));
  }
  printf("%zu clients streaming\n", clients.size());
  fflush(stdout);

  std::vector<Tally> tallies(clients.size());
  const double start = MonotonicMs();
  const double end = start + seconds * 1e3;
  while (MonotonicMs() < end) {
    AwaitTraffic(clients, kWaitMs);
    // Taken once per pass, after the wait, so all packets of a pass count in the same second: 2350
    // ms after the start gives index 2.
    const auto second = static_cast<size_t>((MonotonicMs() - start) / 1e3);
    for (size_t i = 0; i < clients.size(); ++i) {
      clients[i]->Service(0);
      Tally& tally = tallies[i];
      // Grows even when this client got nothing, and fills skipped seconds with 0, so the index
      // below is in range.
      if (tally.perSecond.size() <= second) tally.perSecond.resize(second + 1, 0);
      for (const ReceivedPacket& packet : clients[i]->packets()) {
        ++tally.packets;
        tally.bytes += packet.bytes.size();
        ++tally.perSecond[second];
      }
      // Without this the next pass would count the same packets again.
      clients[i]->packets().clear();
    }
  }
  int status = 0;
  const auto wholeSeconds = static_cast<size_t>(seconds);
  for (size_t i = 0; i < clients.size(); ++i) {
    std::vector<int>& perSecond = tallies[i].perSecond;
    // Drops a part second at the end and pads seconds never reached: with SECONDS 2.5 only indexes
    // 0 and 1 stay, though the packet and byte totals still include the rest.
    perSecond.resize(wholeSeconds, 0);
    const int fewest =
        perSecond.empty() ? 0 : *std::min_element(perSecond.begin(), perSecond.end());
    printf("client %zu, rate code %u: %llu packets, %llu bytes, fewest in a second %d%s\n", i,
           codes[i], static_cast<unsigned long long>(tallies[i].packets),
           static_cast<unsigned long long>(tallies[i].bytes), fewest,
           clients[i]->disconnected() ? ", disconnected" : "");
    printf("client %zu, packets in each second:", i);
    for (int count : perSecond) printf(" %d", count);
    printf("\n");
    if (tallies[i].packets == 0 || clients[i]->disconnected()) status = 1;
  }
  return status;
}
