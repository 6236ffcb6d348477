// A UDP relay that delays every datagram, both ways, by DELAY_MS plus or
// minus up to JITTER_MS (uniform, each datagram on its own, so datagrams
// overtake each other as on a jittery network):
//
//   udp_jitter_relay LISTEN_PORT TARGET_PORT DELAY_MS JITTER_MS
//
// Datagrams to 127.0.0.1:LISTEN_PORT go to 127.0.0.1:TARGET_PORT from a
// socket of the relay's own, and the answers go back to the last sender.
// It stands in for a netem qdisc where the kernel has none. Runs until killed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <queue>
#include <random>
#include <vector>

namespace {
using Clock = std::chrono::steady_clock;

struct Datagram {
  Clock::time_point due;
  int socket;
  sockaddr_in to;
  std::vector<char> bytes;
  bool operator>(const Datagram& other) const { return due > other.due; }
};

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: udp_jitter_relay LISTEN_PORT TARGET_PORT DELAY_MS JITTER_MS\n");
    return 2;
  }
  const sockaddr_in listen = Loopback(static_cast<uint16_t>(atoi(argv[1])));
  const sockaddr_in target = Loopback(static_cast<uint16_t>(atoi(argv[2])));
  const double delayMs = atof(argv[3]);
  const double jitterMs = atof(argv[4]);

  const int front = socket(AF_INET, SOCK_DGRAM, 0);  // the client's side
  const int back = socket(AF_INET, SOCK_DGRAM, 0);   // the server's side
  if (front < 0 || back < 0 ||
      bind(front, reinterpret_cast<const sockaddr*>(&listen), sizeof listen) != 0) {
    perror("udp_jitter_relay");
    return 1;
  }
  printf("Relaying port %s to %s, %s ms +- %s ms\n", argv[1], argv[2], argv[3], argv[4]);
  fflush(stdout);

  std::minstd_rand random(17);
  std::uniform_real_distribution<double> delay(delayMs - jitterMs, delayMs + jitterMs);
  std::priority_queue<Datagram, std::vector<Datagram>, std::greater<>> pending;
  sockaddr_in client{};
  std::vector<char> buffer(65536);
  for (;;) {
    timespec timeout{};
    if (!pending.empty()) {
      const auto wait = std::max(Clock::duration::zero(), pending.top().due - Clock::now());
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
      timeout = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    }
    pollfd sockets[] = {{front, POLLIN, 0}, {back, POLLIN, 0}};
    ppoll(sockets, 2, pending.empty() ? nullptr : &timeout, nullptr);
    for (const pollfd& s : sockets) {
      if (!(s.revents & POLLIN)) continue;
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const ssize_t got = recvfrom(s.fd, buffer.data(), buffer.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &length);
      if (got < 0) continue;
      if (s.fd == front) client = from;
      const auto due = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double, std::milli>(delay(random)));
      pending.push({due, s.fd == front ? back : front, s.fd == front ? target : client,
                    std::vector<char>(buffer.begin(), buffer.begin() + got)});
    }
    while (!pending.empty() && pending.top().due <= Clock::now()) {
      const Datagram& d = pending.top();
      sendto(d.socket, d.bytes.data(), d.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&d.to),
             sizeof d.to);
      pending.pop();
    }
  }
}
