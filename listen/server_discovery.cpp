/*
 * Finds a server by multicasting a query and taking the sender address of the first datagram that
 * matches the expected response. One UDP socket both sends and listens, so answers come back to
 * the port the first send gave it. Each pass of the loop checks for the end, sends if a query is
 * due, then waits for a reply.
 */
#include "listen/server_discovery.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "stream/protocol.h"

namespace {
constexpr auto kResendInterval = std::chrono::milliseconds(500);
constexpr auto kCancelCheck = std::chrono::milliseconds(100);
// The query stays on the local network.
constexpr unsigned char kMulticastTtl = 1;

using Clock = std::chrono::steady_clock;

int Fail(const char* what, int fd) {
  // Printed before close(), which could overwrite errno.
  printf("Discovery: %s failed: %s\n", what, strerror(errno));
  if (fd >= 0) close(fd);
  return -1;
}
}  // namespace

// Returns 0 with `*server` set, or -1 with it untouched. Timeout and cancellation print nothing; a
// zero timeout ends before any query goes out.
int DiscoverServer(uint16_t port, std::chrono::milliseconds timeout,
                   const std::function<bool()>& cancelled, in_addr* server) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return Fail("socket", fd);
  if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &kMulticastTtl, sizeof kMulticastTtl) < 0) {
    return Fail("multicast TTL", fd);
  }
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(port);
  group.sin_addr.s_addr = inet_addr(kDiscoveryGroup);

  const Clock::time_point deadline = Clock::now() + timeout;
  Clock::time_point nextQuery = Clock::now();
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (now >= deadline || cancelled()) break;
    if (now >= nextQuery) {
      if (sendto(fd, kDiscoveryQuery.data(), kDiscoveryQuery.size(), 0,
                 reinterpret_cast<const sockaddr*>(&group), sizeof group) < 0) {
        return Fail("query", fd);
      }
      // UDP may lose a query or its answer, so asking repeats until the deadline.
      nextQuery = now + kResendInterval;
    }
    const auto wait =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::min(nextQuery, deadline) - now);
    pollfd ready{fd, POLLIN, 0};
    // The cast rounds down: 0.4 ms left becomes 0, and without the extra millisecond poll would
    // spin.
    const int polled = poll(&ready, 1, static_cast<int>(wait.count()) + 1);
    // A signal's interruption only starts another pass, which asks `cancelled` again.
    if (polled < 0 && errno != EINTR) return Fail("poll", fd);
    if (polled <= 0) continue;
    char reply[64];
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    const ssize_t received =
        recvfrom(fd, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    // Any other datagram is ignored and the wait goes on.
    if (received == static_cast<ssize_t>(kDiscoveryResponse.size()) &&
        std::string_view(reply, kDiscoveryResponse.size()) == kDiscoveryResponse) {
      *server = from.sin_addr;
      close(fd);
      return 0;
    }
  }
  close(fd);
  return -1;
}
