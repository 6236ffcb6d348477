// Fuzzes what clients can send the server: connects with any connect data,
// disconnects, and packets of any length and content, from a handful of
// addresses and ports, in any order.
//
// Input: a sequence of operations, each an opcode byte followed by its
// arguments; see RunOne. Checks after every operation that the client table
// still only refers to live peers and holds valid choices.
#include <enet/enet.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "stream/stream_server.h"
#include "tests/support/null_window.h"
#include "ui/main_window.h"

namespace {

// Reads every status text whole, so a description without its NUL is caught.
class TextReadingWindow final : public MainWindow {
 public:
  void ShowConnectionStatus(int, const char* text, ClientKey) override {
    if (text) shownBytes += __builtin_strlen(text);
  }
  LevelMeter& levelMeter() override { return quiet_.levelMeter(); }
  ColorStatic& sampleRateLabel() override { return quiet_.sampleRateLabel(); }
  bool TakePendingInput(int*) override { return false; }
  void MessageBox(const char*) override {}
  size_t shownBytes = 0;

 private:
  NullWindow quiet_;
};

struct Harness {
  Harness() {
    if (enet_initialize() != 0) abort();
    ENetAddress address{ENET_HOST_ANY, 0};
    host = enet_host_create(&address, kMaxPeers, kChannelCount, 0, 0);
    if (!host) abort();
    server.serverHost = host;
    server.mainWindow = &window;
    // The handlers' log lines are not what is being tested.
    if (!freopen("/dev/null", "w", stdout)) abort();
  }

  void Reset() {
    for (size_t i = 0; i < host->peerCount; ++i) enet_peer_reset(&host->peers[i]);
    for (ClientSlot& slot : server.clientSlots) slot = ClientSlot{};
    server.connectedClients = 0;
  }

  // A peer as ENet leaves it after a handshake: connected, with its channels.
  ENetPeer* ConnectPeer(uint8_t index, uint8_t where) {
    ENetPeer* peer = &host->peers[index % host->peerCount];
    enet_peer_reset(peer);
    peer->state = ENET_PEER_STATE_CONNECTED;
    peer->address.host = ENET_HOST_TO_NET_32(0x7F000001u + (where & 3));
    peer->address.port = static_cast<enet_uint16>(40000 + (where >> 2 & 3));
    peer->channels = static_cast<ENetChannel*>(enet_malloc(kChannelCount * sizeof(ENetChannel)));
    peer->channelCount = kChannelCount;
    for (size_t c = 0; c < kChannelCount; ++c) {
      peer->channels[c] = ENetChannel{};
      enet_list_clear(&peer->channels[c].incomingReliableCommands);
      enet_list_clear(&peer->channels[c].incomingUnreliableCommands);
    }
    ++host->connectedPeers;
    return peer;
  }

  // A connection never holds two slots (the peer of a new connection inherits none).
  void CheckTable() const {
    for (const ClientSlot& slot : server.clientSlots) {
      if (!slot.peer) continue;
      if (slot.peer < host->peers || slot.peer >= host->peers + host->peerCount) abort();
      if (slot.rateCode >= kRateCodeCount || slot.protocolVersion > 0xFF) abort();
      for (const ClientSlot& other : server.clientSlots) {
        if (&other != &slot && other.peer == slot.peer) abort();
      }
    }
  }

  TextReadingWindow window;
  StreamServer server;
  ENetHost* host = nullptr;
};

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return offset_ >= size_; }
  uint8_t Byte() { return offset_ < size_ ? data_[offset_++] : 0; }
  uint32_t Word() { return Byte() | Byte() << 8 | Byte() << 16 | uint32_t{Byte()} << 24; }
  std::vector<uint8_t> Bytes(size_t count) {
    const size_t taken = count < size_ - offset_ ? count : size_ - offset_;
    std::vector<uint8_t> bytes(data_ + offset_, data_ + offset_ + taken);
    offset_ += taken;
    return bytes;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t offset_ = 0;
};

Harness& TheHarness() {
  static Harness harness;
  return harness;
}

// Opcodes: 0 connect(peer, where, data32), 1 disconnect(peer), 2 packet(peer,
// length16, bytes), 3 clock tick.
void RunOne(Harness& h, Reader& in, int64_t& now) {
  ENetEvent event{};
  switch (in.Byte() % 4) {
    case 0: {
      const uint8_t index = in.Byte();
      event.type = ENET_EVENT_TYPE_CONNECT;
      event.peer = h.ConnectPeer(index, in.Byte());
      event.data = in.Word();
      h.server.OnClientConnect(event);
      break;
    }
    case 1:
      event.type = ENET_EVENT_TYPE_DISCONNECT;
      event.peer = &h.host->peers[in.Byte() % h.host->peerCount];
      h.server.OnClientDisconnect(event);
      break;
    case 2: {
      event.type = ENET_EVENT_TYPE_RECEIVE;
      event.peer = &h.host->peers[in.Byte() % h.host->peerCount];
      const size_t length = in.Byte() | in.Byte() << 8;
      // Exactly as long as the data, so a read past it is caught.
      const std::vector<uint8_t> bytes = in.Bytes(length);
      event.packet = enet_packet_create(bytes.data(), bytes.size(), ENET_PACKET_FLAG_RELIABLE);
      h.server.OnClientPacket(event);
      break;
    }
    default:
      now += in.Byte();
      break;
  }
}

int64_t fuzzNow = 0;
int64_t FuzzClock() {
  return fuzzNow;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Harness& h = TheHarness();
  h.Reset();
  h.server.wallClockSeconds = FuzzClock;
  fuzzNow = 1000;
  Reader in(data, size);
  while (!in.empty()) {
    RunOne(h, in, fuzzNow);
    h.CheckTable();
  }
  return 0;
}
