/*
 * Drives the discovery responder over real UDP sockets: the port comes from ECHOPLUME_SERVER_PORT,
 * and multiHost runs on a detached thread while the tests send datagrams to the discovery group,
 * then check the replies and the captured stdout. The Responder fixture probes until the responder
 * answers, so that silence later in a test can be read as a refusal and not as a late start. The
 * environment variable belongs to the whole process, so each user of it unsets it again. The bind
 * failure test calls multiHost on its own thread, because there it returns.
 */
#include "stream/discovery.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "tests/support/enet_test_client.h"
#include "tests/support/stdout_capture.h"

namespace {

struct PortCase {
  const char* environment;
  uint16_t port;
};

TEST(DiscoveryPort, IsTheStreamPortFromTheEnvironmentPlusOne) {
  // The number is read up to the first character that is not a digit, so "60000x" still gives
  // 60000 + 1, while "x60000" and "" fall back to the default. 65535 + 1 does not fit 16 bits and
  // wraps to 0.
  const PortCase cases[] = {{nullptr, 59011},  {"60000", 60001}, {"60000x", 60001},
                            {"x60000", 59011}, {"", 59011},      {"65535", 0}};
  for (const PortCase& c : cases) {
    if (c.environment) {
      setenv("ECHOPLUME_SERVER_PORT", c.environment, 1);
    } else {
      unsetenv("ECHOPLUME_SERVER_PORT");
    }
    EXPECT_EQ(DiscoveryPort(), c.port) << (c.environment ? c.environment : "unset");
  }
  unsetenv("ECHOPLUME_SERVER_PORT");
}

class UdpSocket {
 public:
  // Bound to 127.0.0.1 at `port` (0: any free port).
  explicit UdpSocket(uint16_t port = 0) : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
    const int one = 1;
    // Has to come before bind. It lets a test bind the port that the responder already holds,
    // provided that socket allows reuse as well.
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address = Address("127.0.0.1", port);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  ~UdpSocket() { close(fd_); }

  static sockaddr_in Address(const char* ip, uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = inet_addr(ip);
    address.sin_port = htons(port);
    return address;
  }

  void SendTo(const std::string& bytes, const char* ip, uint16_t port) const {
    const sockaddr_in to = Address(ip, port);
    sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

  // The next datagram within timeoutMs, or nullopt.
  std::optional<std::string> Receive(int timeoutMs) const {
    pollfd ready{fd_, POLLIN, 0};
    if (poll(&ready, 1, timeoutMs) <= 0) return std::nullopt;
    char buffer[512];
    const ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
    // An empty datagram comes back as an empty string, which is distinct from the nullopt of a
    // timeout. Anything beyond 512 bytes is cut off.
    return std::string(buffer, got > 0 ? static_cast<size_t>(got) : 0);
  }

 private:
  int fd_;
};

// Each test runs the responder on its own port, so tests may run side by side.
class Responder : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = PortForThisTest(61000, 1000);
    // DiscoveryPort adds one to the stream port, so the variable gets port_ - 1 for the responder
    // to land on port_.
    setenv("ECHOPLUME_SERVER_PORT", std::to_string(port_ - 1).c_str(), 1);
    // The lambda captures nothing, so the detached thread can outlive the fixture object.
    std::thread([] { multiHost(nullptr); }).detach();
    // Ready once it answers.
    UdpSocket probe;
    // A query sent before the responder has bound its socket is lost, so it is repeated, up to 50
    // times 100 ms, or about 5 s.
    for (int i = 0; i < 50; ++i) {
      probe.SendTo("EchoplumeQuery2", kDiscoveryGroup, port_);
      if (probe.Receive(100)) break;
    }
    // Only now, since an answer proves that the responder thread has read the variable.
    unsetenv("ECHOPLUME_SERVER_PORT");
  }

  uint16_t port_ = 0;
};

struct QueryCase {
  const char* name;
  std::string datagram;
  bool answered;
};

class Queries : public Responder, public ::testing::WithParamInterface<QueryCase> {};

TEST_P(Queries, OnlyExactQueriesAreAnsweredAtTheirSource) {
  const QueryCase& c = GetParam();
  UdpSocket client;
  StdoutCapture out;
  client.SendTo(c.datagram, kDiscoveryGroup, port_);
  // An expected answer ends the wait early, so 2 s costs nothing; an expected silence takes the
  // full 400 ms each time.
  const std::optional<std::string> response = client.Receive(c.answered ? 2000 : 400);
  EXPECT_EQ(response.has_value(), c.answered);
  if (response) {
    EXPECT_EQ(*response, "EchoplumeResponse");
  }
  // The log counts at most 255 bytes: OverLong sends 15 + 300 = 315 and is logged as 255. The
  // other cases are logged at their own size.
  const size_t logged = std::min<size_t>(c.datagram.size(), 255);
  EXPECT_NE(out.Text().find("Multicast received " + std::to_string(logged) + " bytes: "),
            std::string::npos);
}

// The explicit lengths 16 and 15 keep the trailing NUL in the string; built from the literal alone
// it would stop there and equal a valid query.
INSTANTIATE_TEST_SUITE_P(
    Datagrams, Queries,
    ::testing::Values(QueryCase{"Version2", "EchoplumeQuery2", true},
                      QueryCase{"Version2WithNul", std::string("EchoplumeQuery2\0", 16), false},
                      QueryCase{"Version1WithNul", std::string("EchoplumeQuery\0", 15), false},
                      QueryCase{"OtherCase", "echoplumequery2", false},
                      QueryCase{"Response", "EchoplumeResponse", false},
                      QueryCase{"OverLong", "EchoplumeQuery2" + std::string(300, 'x'), false}),
    [](const auto& info) { return info.param.name; });

TEST_F(Responder, Version1QueryIsAnsweredAtTheDiscoveryPortNotItsSourcePort) {
  UdpSocket client(40000);
  UdpSocket listener(port_);
  client.SendTo("EchoplumeQuery", kDiscoveryGroup, port_);
  EXPECT_EQ(listener.Receive(2000), "EchoplumeResponse");
  EXPECT_FALSE(client.Receive(300).has_value());
}

size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST_F(Responder, FloodOfOtherDatagramsIsLoggedEscapedOnceASecondWithACount) {
  UdpSocket client;
  StdoutCapture out;
  const auto start = std::chrono::steady_clock::now();
  constexpr int kFlood = 200;
  for (int i = 0; i < kFlood; ++i) {
    client.SendTo("\x1b[2J\nA forged line " + std::to_string(i), kDiscoveryGroup, port_);
  }
  // Sent after the flood on the same socket, so its answer shows that the responder is through
  // with the datagrams before it.
  client.SendTo("EchoplumeQuery2", kDiscoveryGroup, port_);
  EXPECT_EQ(client.Receive(2000), "EchoplumeResponse");
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  const std::string text = out.Text();
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_EQ(text.find("\nA forged"), std::string::npos);
  const size_t shown = Count(text, "bytes: \\x1b[2J\\x0aA forged line ");
  EXPECT_GE(shown, 1u) << text;
  // One line at once and one more for each full second: a run of 0.3 s allows 1, a run of 2.4 s
  // allows 3.
  EXPECT_LE(shown, 1 + static_cast<size_t>(seconds)) << text;
  // Those left out are counted on the query's line before it.
  const size_t counted = text.find("Multicast ignored ");
  ASSERT_NE(counted, std::string::npos) << text;
  const int others = atoi(text.c_str() + counted + strlen("Multicast ignored "));
  EXPECT_GT(others, 0);
  // An upper bound and not an equality, because UDP may drop part of the flood when the receive
  // buffer is full.
  EXPECT_LE(others + shown, static_cast<size_t>(kFlood));
  EXPECT_NE(text.find(" other datagrams\nMulticast received 15 bytes: EchoplumeQuery2\n"),
            std::string::npos)
      << text;
}

// An empty datagram is ignored as any other that is not a query: it costs
// the responder none of the pause it makes after a failed receive.
TEST_F(Responder, AnswersEveryQueryWhileEmptyDatagramsArrive) {
  std::atomic<bool> flooding{true};
  std::thread flood([&] {
    UdpSocket sender;
    while (flooding) {
      sender.SendTo("", kDiscoveryGroup, port_);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  UdpSocket client;
  int answered = 0;
  for (int i = 0; i < 5; ++i) {
    client.SendTo("EchoplumeQuery2", kDiscoveryGroup, port_);
    if (client.Receive(2000) == "EchoplumeResponse") ++answered;
  }
  // Must be cleared before the join, or the sender would loop on and the join would never return.
  flooding = false;
  flood.join();
  EXPECT_EQ(answered, 5);
}

TEST(ResponderSetUp, BindFailureIsReportedAndEndsTheThread) {
  // A socket without address reuse holds the port.
  const int holder = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address = UdpSocket::Address("0.0.0.0", 0);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
  // The kernel picked a free port for the holder; one less in the variable makes multiHost try
  // exactly that port.
  setenv("ECHOPLUME_SERVER_PORT", std::to_string(ntohs(address.sin_port) - 1).c_str(), 1);

  StdoutCapture out;
  EXPECT_EQ(multiHost(nullptr), 1);
  // 0x62 is 98, EADDRINUSE on Linux.
  EXPECT_EQ(out.Text(), "multiHost: Bind failed, errno = 0x62, GetLastError() = 0x62\n");
  unsetenv("ECHOPLUME_SERVER_PORT");
  close(holder);
}

}  // namespace
