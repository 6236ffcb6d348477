#include "listen/listen_session.h"

#include <arpa/inet.h>
#include <enet/enet.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "listen/server_discovery.h"
#include "listen/stream_decoder.h"
#include "stream/protocol.h"

namespace {
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr uint32_t kProtocolVersion = 1;
// A server that has not answered this long is said not to answer.
constexpr auto kConnectTimeout = 5s;
// One attempt's share of it: ENet sends its connect request at 0, 0.5 and
// 1.5 s and then not before 3.5 s, so a fresh attempt reaches a server that
// has just come back sooner than the old one's next request would.
constexpr auto kAttemptTimeout = 2s;
constexpr auto kRetryPause = 1s;
constexpr auto kStatusInterval = 1s;
// Connected this long without a packet: the server has no input open. It
// keeps the connection alive meanwhile and sends audio once one opens.
constexpr auto kNoAudioWarning = 3s;
constexpr enet_uint32 kServiceWaitMs = 10;
// While streaming, the client sleeps until a packet comes (or the sound
// server has news), this long at most: often enough for the status line,
// for ENet's own pings and time-outs, and for noticing silence.
constexpr auto kReceiveWait = 100ms;
// Peer time-outs: ENet's limit of 32, a lost server noticed within 5 s.
constexpr enet_uint32 kTimeoutLimit = 32;
constexpr enet_uint32 kTimeoutMinimumMs = 2000;
constexpr enet_uint32 kTimeoutMaximumMs = 5000;
constexpr double kFullScale = 32768;

enum class LinkEnd { Stopped, Lost, Replaced, Failed };

struct Counters {
  uint64_t packets = 0;
  uint64_t malformed = 0;
  uint64_t frames = 0;
  uint64_t concealedFrames = 0;
  int rate = 0;
  uint32_t rateCode = 0;
  int peak = 0;  // since the last status line
};

std::string PeakText(int peak) {
  if (peak == 0) return "-inf";
  char text[16];
  snprintf(text, sizeof text, "%.1f", 20 * std::log10(peak / kFullScale));
  return text;
}

int PeakOf(const int16_t* samples, int count) {
  int peak = 0;
  for (int i = 0; i < count; ++i) peak = std::max(peak, std::abs(static_cast<int>(samples[i])));
  return peak;
}

std::string AddressText(const ENetAddress& address) {
  char host[INET_ADDRSTRLEN] = {};
  in_addr in{};
  in.s_addr = address.host;
  inet_ntop(AF_INET, &in, host, sizeof host);
  return std::string(host) + ":" + std::to_string(address.port);
}

class Session {
 public:
  Session(const ListenOptions& options, AudioOutput& output, const volatile sig_atomic_t& stop)
      : options_(options), output_(output), stop_(stop), start_(Clock::now()) {}
  ~Session() {
    if (host_) enet_host_destroy(host_);
  }

  int Run();

 private:
  bool TimeUp() const {
    return options_.seconds > 0 &&
           Clock::now() - start_ >= std::chrono::duration<double>(options_.seconds);
  }
  bool Finished() const { return stop_ || TimeUp(); }
  // The exit status of a run that is over: a timed run that got no audio failed.
  int EndOfRun() const;
  // Waits `pause`, or less when the run ends sooner.
  void Pause(Clock::duration pause) const;
  // Once `retry` is set, discovery goes on until a server answers.
  int ResolveServer(bool retry, ENetAddress* address);
  // Attempts until one connects, the run ends or kConnectTimeout has passed;
  // the first time the server does not answer, says so.
  ENetPeer* Connect(const ENetAddress& address);
  // One attempt of at most `timeout`.
  ENetPeer* Attempt(const ENetAddress& address, Clock::duration timeout);
  // Replaces the host with a new one and starts connecting from it; nullptr
  // (after a line, and without a host) when that cannot be had.
  ENetPeer* StartConnection(const ENetAddress& address);
  void SendDataRequest(ENetPeer* peer);
  LinkEnd Receive(ENetPeer* peer);
  // false when the output failed.
  bool Take(const ENetPacket* packet);
  void PrintStatus();
  // The status line once a second, packets or not.
  void TickStatus(Clock::time_point now);

  const ListenOptions& options_;
  AudioOutput& output_;
  const volatile sig_atomic_t& stop_;
  const Clock::time_point start_;
  ENetHost* host_ = nullptr;
  bool toldNoAnswer_ = false;  // since the last connection
  std::string serverText_;
  StreamDecoder decoder_;
  SequenceTracker sequence_;
  Counters counters_;
  Clock::time_point nextStatus_ = start_ + kStatusInterval;
};

int Session::EndOfRun() const {
  if (options_.seconds > 0 && counters_.packets == 0) {
    printf("No audio arrived in %.1f s\n", options_.seconds);
    return kExitFailed;
  }
  return kExitDone;
}

void Session::TickStatus(Clock::time_point now) {
  if (now < nextStatus_) return;
  PrintStatus();
  nextStatus_ += kStatusInterval;
  if (nextStatus_ < now) nextStatus_ = now + kStatusInterval;  // no burst after a long wait
}

void Session::Pause(Clock::duration pause) const {
  const Clock::time_point until = Clock::now() + pause;
  while (!Finished() && Clock::now() < until) std::this_thread::sleep_for(20ms);
}

int Session::ResolveServer(bool retry, ENetAddress* address) {
  address->port = options_.port;
  if (!options_.host.empty()) {
    if (enet_address_set_host(address, options_.host.c_str()) == 0) return 0;
    printf("Cannot resolve %s\n", options_.host.c_str());
    return -1;
  }
  const auto wait = std::chrono::milliseconds(static_cast<int64_t>(options_.discoveryWait * 1000));
  for (;;) {
    in_addr server{};
    if (DiscoverServer(
            options_.discoveryPort, wait, [this] { return Finished(); }, &server) == 0) {
      address->host = server.s_addr;
      printf("Found server %s\n", AddressText(*address).c_str());
      return 0;
    }
    if (Finished()) return -1;
    printf("No Echoplume server answered on port %u within %.1f s\n", options_.discoveryPort,
           options_.discoveryWait);
    if (!retry) return -1;
  }
}

// Each attempt starts from a host of its own, on a new local port. A peer
// that is still connecting takes any datagram from the server's address as
// its own, and a verification meant for another attempt ends it. A server
// that was away answers every request it had queued meanwhile, and each
// answer that comes too late leaves the server verifying one more
// connection: with one host for all attempts, every attempt was ended by
// the answers to those before it, for as long as the server kept answering.
ENetPeer* Session::StartConnection(const ENetAddress& address) {
  if (host_) enet_host_destroy(host_);
  host_ = enet_host_create(nullptr, 1, kChannelCount, 0, 0);
  const uint32_t data = kProtocolVersion | (options_.multiClient ? kConnectMultiClient : 0);
  ENetPeer* peer = host_ ? enet_host_connect(host_, &address, kChannelCount, data) : nullptr;
  if (peer) {
    enet_peer_timeout(peer, kTimeoutLimit, kTimeoutMinimumMs, kTimeoutMaximumMs);
    return peer;
  }
  printf("Cannot create the network host\n");
  if (host_) enet_host_destroy(host_);
  host_ = nullptr;
  return nullptr;
}

ENetPeer* Session::Attempt(const ENetAddress& address, Clock::duration timeout) {
  ENetPeer* peer = StartConnection(address);
  if (!peer) return nullptr;
  const Clock::time_point deadline = Clock::now() + timeout;
  while (!Finished() && Clock::now() < deadline) {
    ENetEvent event;
    const int result = enet_host_service(host_, &event, kServiceWaitMs);
    if (result > 0 && event.type == ENET_EVENT_TYPE_CONNECT) return peer;
    if (result > 0 && event.type == ENET_EVENT_TYPE_DISCONNECT) break;
    if (result > 0 && event.type == ENET_EVENT_TYPE_RECEIVE) enet_packet_destroy(event.packet);
    TickStatus(Clock::now());
  }
  return nullptr;
}

ENetPeer* Session::Connect(const ENetAddress& address) {
  serverText_ = AddressText(address);
  const Clock::time_point giveUp = Clock::now() + kConnectTimeout;
  for (Clock::time_point now = Clock::now(); !Finished() && now < giveUp; now = Clock::now()) {
    if (ENetPeer* peer =
            Attempt(address, std::min<Clock::duration>(kAttemptTimeout, giveUp - now))) {
      printf("Connected to %s\n", serverText_.c_str());
      toldNoAnswer_ = false;
      return peer;
    }
    if (!host_) return nullptr;
  }
  if (!Finished() && !toldNoAnswer_) {
    printf("Cannot connect to %s%s\n", serverText_.c_str(),
           options_.reconnect ? "; trying again" : "");
    toldNoAnswer_ = true;
  }
  return nullptr;
}

void Session::SendDataRequest(ENetPeer* peer) {
  std::vector<uint8_t> request(kHeaderBytes + options_.description.size() + 1, 0);
  const uint32_t flags =
      options_.rateCode << kRateCodeShift | (options_.reliable ? StreamFlagReliable : 0);
  WriteStreamHeader(request.data(), {DataRequest, 0, flags, 0});
  memcpy(request.data() + kHeaderBytes, options_.description.data(), options_.description.size());
  ENetPacket* packet =
      enet_packet_create(request.data(), request.size(), ENET_PACKET_FLAG_RELIABLE);
  enet_peer_send(peer, kAudioChannel, packet);
  enet_host_flush(host_);
  printf("Asked for rate code %u, %s delivery, as \"%s\"\n", options_.rateCode,
         options_.reliable ? "reliable" : "best-effort", options_.description.c_str());
}

bool Session::Take(const ENetPacket* packet) {
  DecodedAudio audio;
  const PacketKind kind = decoder_.Decode(packet->data, packet->dataLength, &audio);
  if (!IsAudio(kind)) {
    ++counters_.malformed;
    return true;
  }
  ++counters_.packets;
  sequence_.Next(audio.header.sequence);
  counters_.frames += static_cast<uint64_t>(audio.frames);
  counters_.concealedFrames += static_cast<uint64_t>(audio.concealedFrames);
  counters_.rate = audio.rate;
  counters_.rateCode = RateCodeOf(audio.header.flags);
  counters_.peak = std::max(counters_.peak, PeakOf(audio.samples, 2 * audio.frames));
  return output_.Write(audio.samples, audio.frames, audio.rate) == 0;
}

void Session::PrintStatus() {
  const std::string rate = counters_.rate ? std::to_string(counters_.rate) + " Hz" : "- Hz";
  printf("%s  %s  rate code %u  packets %llu  gaps %llu  malformed %llu  peak %s dBFS%s\n",
         serverText_.c_str(), rate.c_str(), counters_.rateCode,
         static_cast<unsigned long long>(counters_.packets),
         static_cast<unsigned long long>(sequence_.gaps()),
         static_cast<unsigned long long>(counters_.malformed), PeakText(counters_.peak).c_str(),
         output_.StatusText().c_str());
  counters_.peak = 0;
  output_.Tick();
}

LinkEnd Session::Receive(ENetPeer* peer) {
  Clock::time_point lastAudio = Clock::now();
  bool warned = false;
  while (!Finished()) {
    // One wake-up for what has come (the output's work included), and every
    // event it brought handled before the next wait.
    output_.WaitForInput(host_->socket, kReceiveWait);
    const Clock::time_point now = Clock::now();
    ENetEvent event;
    while (enet_host_service(host_, &event, 0) > 0) {
      if (event.type == ENET_EVENT_TYPE_RECEIVE) {
        const bool written = Take(event.packet);
        enet_packet_destroy(event.packet);
        if (!written) {
          enet_peer_disconnect_now(peer, 0);
          return LinkEnd::Failed;
        }
        lastAudio = now;
      } else if (event.type == ENET_EVENT_TYPE_DISCONNECT) {
        if (event.data == DisconnectReplaced) {
          printf("Disconnected by %s: replaced by another client\n", serverText_.c_str());
          return LinkEnd::Replaced;
        }
        printf("Connection to %s lost\n", serverText_.c_str());
        return LinkEnd::Lost;
      }
    }
    if (!warned && now - lastAudio > kNoAudioWarning) {
      printf("connected, but the server sends no audio: is its input open?\n");
      warned = true;
    }
    TickStatus(now);
  }
  // Tell the server at once; it frees our slot without waiting for a time-out.
  enet_peer_disconnect_now(peer, 0);
  return LinkEnd::Stopped;
}

int Session::Run() {
  // No server answering discovery is the user's to act on; once one has,
  // the client waits for it to answer (again), unless told not to.
  for (bool foundBefore = false;;) {
    ENetAddress address{};
    if (ResolveServer(foundBefore, &address) != 0) {
      return Finished() ? EndOfRun() : kExitFailed;
    }
    foundBefore = true;
    ENetPeer* peer = Connect(address);
    if (!peer) {
      if (Finished()) return EndOfRun();
      if (!host_ || !options_.reconnect) return kExitFailed;
      continue;
    }
    decoder_.Reset();
    sequence_.Reset();
    SendDataRequest(peer);
    switch (Receive(peer)) {
      case LinkEnd::Stopped:
        printf(
            "Received %llu packets (%llu frames, %llu of them concealed), %llu sequence gaps, "
            "%llu malformed skipped\n",
            static_cast<unsigned long long>(counters_.packets),
            static_cast<unsigned long long>(counters_.frames),
            static_cast<unsigned long long>(counters_.concealedFrames),
            static_cast<unsigned long long>(sequence_.gaps()),
            static_cast<unsigned long long>(counters_.malformed));
        return EndOfRun();
      case LinkEnd::Replaced:
        return kExitReplaced;
      case LinkEnd::Failed:
        return kExitFailed;
      case LinkEnd::Lost:
        if (!options_.reconnect) return kExitFailed;
        printf("Reconnecting\n");
        Pause(kRetryPause);
        break;
    }
  }
}
}  // namespace

int RunListenSession(const ListenOptions& options, AudioOutput& output,
                     const volatile sig_atomic_t& stop) {
  return Session(options, output, stop).Run();
}
