/*
 * Answers multicast discovery queries on a blocking UDP socket, so that clients can find the
 * server. The thread entry opens the socket once, then handles one datagram at a time: it is
 * logged, compared with the two known queries and answered in the way its version expects. The
 * pause after each answer holds up the whole loop, which is what bounds the response rate. The
 * log's state needs no lock, as it is a local of that loop.
 */
#include "stream/discovery.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <thread>

#include "stream/log_text.h"
#include "stream/protocol.h"

namespace {
// Longer datagrams are cut to this size, which still exceeds both queries, so a cut one never
// matches.
constexpr size_t kReceiveLimit = 255;
// The pause after a failed receive.
constexpr auto kIdleRetry = std::chrono::milliseconds(500);
// Limits the responder to about ten responses a second.
constexpr auto kResponsePause = std::chrono::milliseconds(100);
constexpr auto kIgnoredLogInterval = std::chrono::seconds(1);

// The received line of every query, but of the datagrams the responder
// ignores only one a second: a flood of them would otherwise fill the log.
// Those left out are counted on the next line.
class ReceiveLog {
 public:
  void Print(const char* text, ssize_t bytes, bool isQuery);

 private:
  // Empty until the first ignored datagram, which is therefore shown at once.
  std::optional<std::chrono::steady_clock::time_point> lastIgnoredShown_;
  unsigned notShown_ = 0;
};

void ReceiveLog::Print(const char* text, ssize_t bytes, bool isQuery) {
  const auto now = std::chrono::steady_clock::now();
  // Queries skip the limit and leave its interval untouched.
  if (!isQuery) {
    if (lastIgnoredShown_ && now - *lastIgnoredShown_ < kIgnoredLogInterval) {
      ++notShown_;
      return;
    }
    lastIgnoredShown_ = now;
  }
  // With ignored datagrams at 0, 0.3, 0.6 and 1.2 s, the first is shown, two are counted, and the
  // last prints "ignored 2" before its own line. A query in between would print the count too.
  if (notShown_ > 0) printf("Multicast ignored %u other datagrams\n", notShown_);
  notShown_ = 0;
  // The text ends at the first zero byte, so the byte count can be larger than what is shown.
  printf("Multicast received %d bytes: %s\n", static_cast<int>(bytes), PrintableText(text).c_str());
}

int OpenResponderSocket(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    ReportSocketError("multiHost: Socket open failed");
    return -1;
  }
  // Has to be set before bind, which is where it takes effect.
  const int reuse = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) < 0) {
    // Reported before close, which could change errno.
    ReportSocketError("multiHost: Socket reuse option failed");
    close(fd);
    return -1;
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  local.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
    ReportSocketError("multiHost: Bind failed");
    close(fd);
    return -1;
  }
  ip_mreq group{};
  group.imr_multiaddr.s_addr = inet_addr(kDiscoveryGroup);
  group.imr_interface.s_addr = htonl(INADDR_ANY);
  if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) < 0) {
    ReportSocketError("multiHost: Socket multicast group add failed");
    close(fd);
    return -1;
  }
  return fd;
}

bool SendResponse(int fd, const sockaddr_in& to) {
  return sendto(fd, kDiscoveryResponse.data(), kDiscoveryResponse.size(), 0,
                reinterpret_cast<const sockaddr*>(&to),
                sizeof to) == static_cast<ssize_t>(kDiscoveryResponse.size());
}

// A version 1 client listens on the discovery port, whatever it sent from.
void AnswerVersion1(sockaddr_in to, uint16_t discoveryPort) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    ReportSocketError("multiHost: Response socket open failed");
    return;
  }
  // `to` is a copy, so the caller's address keeps the query's source port.
  to.sin_port = htons(discoveryPort);
  const bool sent = SendResponse(fd, to);
  std::this_thread::sleep_for(kResponsePause);
  close(fd);
  if (!sent) ReportSocketError("multiHost: Response socket sendto failed");
}
}  // namespace

uint16_t DiscoveryPort() {
  const std::optional<uint16_t> streamPort = StreamPortFromEnvironment();
  return streamPort ? static_cast<uint16_t>(*streamPort + 1) : kDefaultDiscoveryPort;
}

void ReportSocketError(const char* message) {
  const int lastError = errno;
  printf("%s, errno = 0x%x, GetLastError() = 0x%x\n", message, errno, lastError);
}

int multiHost(void* /*ignored*/) {
  const uint16_t port = DiscoveryPort();
  const int fd = OpenResponderSocket(port);
  if (fd < 0) return 1;

  ReceiveLog log;
  for (;;) {
    // The spare zeroed byte keeps even a full 255-byte datagram terminated for the log.
    char buffer[kReceiveLimit + 1] = {};
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    const ssize_t received =
        recvfrom(fd, buffer, kReceiveLimit, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    // An empty datagram is no failure: it is ignored below, as anything else
    // that is not a query.
    if (received < 0) {
      // Keeps a lasting socket error from spinning the loop.
      std::this_thread::sleep_for(kIdleRetry);
      continue;
    }
    // Compared by full length: the version 1 query is a prefix of the newer one, 14 bytes against
    // 15, and only a whole match tells them apart.
    const std::string_view datagram(buffer, static_cast<size_t>(received));
    log.Print(buffer, received, datagram == kDiscoveryQuery || datagram == kDiscoveryQueryV1);
    if (datagram == kDiscoveryQuery) {
      const bool sent = SendResponse(fd, from);
      std::this_thread::sleep_for(kResponsePause);
      if (!sent) ReportSocketError("multiHost: Socket sendto failed");
    } else if (datagram == kDiscoveryQueryV1) {
      AnswerVersion1(from, port);
    }
  }
}
