// The clients of the soak benchmark (bench/soak.sh):
//
//   soak_clients PORT SECONDS
//
// six long-lived reliable clients on rate codes 0 to 5, and three that
// connect, ask for audio (rate codes and delivery modes in turn) and leave
// after 5 to 20 s, over and over; one of them now and then vanishes without a
// word, as a phone that loses the network does. All are serviced from this
// thread. Every 10 s a "T" line gives the packets each long-lived client has
// received so far; at the end one "LONG" line per long-lived client and one
// "CHURN" line. Exits 1 when a long-lived client lost its connection or got
// no audio.
#include <poll.h>

#include <cstdio>
#include <cstdlib>
#include <random>

#include "bench/stream_clients.h"
#include "stream/protocol.h"

namespace {
constexpr auto kConnectTimeout = std::chrono::seconds(10);
constexpr int kWaitMs = 20;
constexpr double kStatusIntervalMs = 10e3;
constexpr uint32_t kLongLivedCodes[] = {0, 1, 2, 3, 4, 5};
constexpr int kChurnClients = 3;
constexpr int kChurnMinMs = 5000;
constexpr int kChurnMaxMs = 20000;
constexpr double kLeaveTimeoutMs = 3000;
// A silence this long counts as a break in the stream; shorter ones are
// scheduling noise. (Across a default-device switch the server sends silence.)
constexpr double kBreakMs = 100;
// Only this churn client vanishes, and never twice in a row, so the slot a
// vanished client holds until the server times it out (8 s) never makes the
// tenth client an eleventh.
constexpr int kVanishingClient = 2;

// What one client received.
struct Tally {
  uint64_t packets = 0;
  uint64_t bytes = 0;
  uint64_t sequenceGaps = 0;  // arrivals whose sequence did not follow the last one
  uint64_t lostPackets = 0;   // sequence numbers skipped over
  uint64_t breaks = 0;        // silences of kBreakMs or more
  double longestSilenceMs = 0;
  double lastArrivalMs = 0;
  uint32_t lastSequence = 0;

  void Count(const ReceivedPacket& packet, double arrivalMs) {
    if (packet.bytes.size() < kHeaderBytes) return;
    const StreamHeader header = ReadStreamHeader(packet.bytes.data());
    if (header.messageId != AudioData) return;
    if (packets > 0) {
      if (header.sequence != lastSequence + 1) {
        ++sequenceGaps;
        lostPackets += header.sequence - lastSequence - 1;
      }
      const double silence = arrivalMs - lastArrivalMs;
      if (silence >= kBreakMs) ++breaks;
      if (silence > longestSilenceMs) longestSilenceMs = silence;
    }
    ++packets;
    bytes += packet.bytes.size();
    lastSequence = header.sequence;
    lastArrivalMs = arrivalMs;
  }
};

void Drain(TestClient& client, Tally& tally, double nowMs) {
  client.Service(0);
  for (const ReceivedPacket& packet : client.packets()) tally.Count(packet, nowMs);
  client.packets().clear();
}

struct LongLived {
  uint32_t rateCode;
  std::unique_ptr<TestClient> client;
  Tally tally;
  int connectionsLost = 0;
};

// One churning client: connects, is served for its stay, leaves (or
// vanishes), and starts over with the next rate code and delivery mode.
class Churner {
 public:
  Churner(uint16_t port, int id, std::mt19937& random) : port_(port), id_(id), random_(random) {}

  void Step(double nowMs) {
    if (!client_) Connect(nowMs);
    if (state_ == State::Connecting) {
      client_->Service(0);
      if (client_->connected()) {
        client_->SendRequest(DataRequest, Flags(), "soak churn");
        state_ = State::Staying;
        deadlineMs_ = nowMs + nextStayMs_;
      } else if (nowMs > deadlineMs_) {
        ++failed_;
        client_.reset();
      }
      return;
    }
    if (state_ == State::Staying) {
      Drain(*client_, tally_, nowMs);
      if (nowMs >= deadlineMs_) Leave(nowMs);
      return;
    }
    client_->Service(0);
    client_->packets().clear();
    if (client_->disconnected() || nowMs > deadlineMs_) EndCycle();
  }

  const TestClient* client() const { return client_.get(); }

  int cycles = 0;
  int served = 0;
  int vanished = 0;
  int failed() const { return failed_; }

 private:
  enum class State { Connecting, Staying, Leaving };

  uint32_t Flags() const {
    const uint32_t code = kLongLivedCodes[cycles % std::size(kLongLivedCodes)];
    const bool reliable = (cycles / std::size(kLongLivedCodes) + id_) % 2 == 0;
    return code << kRateCodeShift | (reliable ? StreamFlagReliable : 0);
  }

  void Connect(double nowMs) {
    client_ = std::make_unique<TestClient>(port_, 1 | kConnectMultiClient);
    tally_ = Tally{};
    state_ = State::Connecting;
    deadlineMs_ = nowMs + static_cast<double>(kConnectTimeout.count()) * 1e3;
  }

  void Leave(double nowMs) {
    if (id_ == kVanishingClient && !vanishedLast_) {
      vanishedLast_ = true;
      ++vanished;
      client_->Vanish();
      EndCycle();
      return;
    }
    vanishedLast_ = false;
    enet_peer_disconnect(client_->peer(), 0);
    state_ = State::Leaving;
    deadlineMs_ = nowMs + kLeaveTimeoutMs;
  }

  void EndCycle() {
    ++cycles;
    if (tally_.packets > 0) ++served;
    client_.reset();
    std::uniform_int_distribution<int> stay(kChurnMinMs, kChurnMaxMs);
    nextStayMs_ = stay(random_);
  }

  uint16_t port_;
  int id_;
  std::mt19937& random_;
  std::unique_ptr<TestClient> client_;
  Tally tally_;
  State state_ = State::Connecting;
  double deadlineMs_ = 0;
  double nextStayMs_ = kChurnMinMs;
  int failed_ = 0;
  bool vanishedLast_ = false;
};

// Waits up to timeoutMs for a datagram on any client's socket.
void AwaitAny(const std::vector<LongLived>& longLived, const std::vector<Churner>& churners,
              int timeoutMs) {
  std::vector<pollfd> sockets;
  for (const LongLived& c : longLived)
    sockets.push_back({c.client->peer()->host->socket, POLLIN, 0});
  for (const Churner& churner : churners) {
    const TestClient* client = churner.client();
    if (client && client->peer()) sockets.push_back({client->peer()->host->socket, POLLIN, 0});
  }
  poll(sockets.data(), sockets.size(), timeoutMs);
}

void PrintStatus(double elapsedMs, const std::vector<LongLived>& clients) {
  printf("T %.0f", elapsedMs / 1e3);
  for (const LongLived& c : clients)
    printf(" %llu", static_cast<unsigned long long>(c.tally.packets));
  printf("\n");
  fflush(stdout);
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: soak_clients PORT SECONDS\n");
    return 2;
  }
  const auto port = static_cast<uint16_t>(atoi(argv[1]));
  const double seconds = atof(argv[2]);

  std::vector<LongLived> longLived;
  for (uint32_t code : kLongLivedCodes) {
    auto client = Subscribe(port, code, kConnectTimeout);
    if (!client) {
      printf("long-lived client on rate code %u could not connect\n", code);
      return 1;
    }
    longLived.push_back({code, std::move(client), {}, 0});
  }
  printf("%zu long-lived clients streaming\n", longLived.size());
  fflush(stdout);

  std::mt19937 random(19);
  std::vector<Churner> churners;
  for (int i = 0; i < kChurnClients; ++i) churners.emplace_back(port, i, random);

  const double startMs = MonotonicMs();
  const double endMs = startMs + seconds * 1e3;
  double nextStatusMs = startMs + kStatusIntervalMs;
  for (;;) {
    const double nowMs = MonotonicMs();
    if (nowMs >= endMs) break;
    for (LongLived& c : longLived) {
      Drain(*c.client, c.tally, nowMs);
      if (c.client->disconnected()) {
        ++c.connectionsLost;
        printf("long-lived client on rate code %u lost its connection at %.0f s\n", c.rateCode,
               (nowMs - startMs) / 1e3);
        c.client = Subscribe(port, c.rateCode, kConnectTimeout);
        if (!c.client) return 1;
      }
    }
    for (Churner& churner : churners) churner.Step(nowMs);
    if (nowMs >= nextStatusMs) {
      PrintStatus(nowMs - startMs, longLived);
      nextStatusMs += kStatusIntervalMs;
    }
    AwaitAny(longLived, churners, kWaitMs);
  }

  const double elapsedS = (MonotonicMs() - startMs) / 1e3;
  int status = 0;
  for (const LongLived& c : longLived) {
    const Tally& t = c.tally;
    printf(
        "LONG code=%u packets=%llu rate=%.2f gaps=%llu lost=%llu breaks=%llu longest_ms=%.0f "
        "lost_connections=%d\n",
        c.rateCode, static_cast<unsigned long long>(t.packets),
        static_cast<double>(t.packets) / elapsedS, static_cast<unsigned long long>(t.sequenceGaps),
        static_cast<unsigned long long>(t.lostPackets), static_cast<unsigned long long>(t.breaks),
        t.longestSilenceMs, c.connectionsLost);
    if (t.packets == 0 || c.connectionsLost > 0) status = 1;
  }
  int cycles = 0, served = 0, vanished = 0, failed = 0;
  for (const Churner& churner : churners) {
    cycles += churner.cycles;
    served += churner.served;
    vanished += churner.vanished;
    failed += churner.failed();
  }
  printf("CHURN cycles=%d served=%d vanished=%d failed=%d\n", cycles, served, vanished, failed);
  return status;
}
