// Clients that keep echoplumed streaming for the memory and CPU benchmarks:
//
//   stream_clients PORT SECONDS RATE_CODE...
//
// one reliable client per rate code given, all serviced from this thread.
// Prints what each received; exits 1 when a client could not connect or got
// no audio.
#include <cstdio>
#include <cstdlib>

#include "bench/stream_clients.h"
#include "stream/protocol.h"

namespace {
constexpr auto kConnectTimeout = std::chrono::seconds(10);
constexpr int kWaitMs = 100;

struct Tally {
  uint64_t packets = 0;
  uint64_t bytes = 0;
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
  const double end = MonotonicMs() + seconds * 1e3;
  while (MonotonicMs() < end) {
    AwaitTraffic(clients, kWaitMs);
    for (size_t i = 0; i < clients.size(); ++i) {
      clients[i]->Service(0);
      for (const ReceivedPacket& packet : clients[i]->packets()) {
        ++tallies[i].packets;
        tallies[i].bytes += packet.bytes.size();
      }
      clients[i]->packets().clear();
    }
  }
  int status = 0;
  for (size_t i = 0; i < clients.size(); ++i) {
    printf("client %zu, rate code %u: %llu packets, %llu bytes%s\n", i, codes[i],
           static_cast<unsigned long long>(tallies[i].packets),
           static_cast<unsigned long long>(tallies[i].bytes),
           clients[i]->disconnected() ? ", disconnected" : "");
    if (tallies[i].packets == 0 || clients[i]->disconnected()) status = 1;
  }
  return status;
}
