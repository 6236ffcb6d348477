// Connects, disconnects and requests of StreamServer's clients.
#include <cstdio>
#include <cstring>

#include "stream/stream_server.h"

namespace {
// A peer that stops acknowledging is dropped within the maximum (ms).
constexpr enet_uint32 kTimeoutLimit = 32;
constexpr enet_uint32 kTimeoutMinimumMs = 5000;
constexpr enet_uint32 kTimeoutMaximumMs = 8000;
// ENet's packet throttle falls when a round trip takes longer than the
// shortest of the last interval and rises when one takes no longer; below
// its top it drops that share of best-effort packets before they leave, and
// it shrinks the window of reliable data in flight with it, down to one
// packet per round trip: a PCM stream of 130 packets a second fell to 38 on
// a link that carried 95 % of them, and stayed there. The stream's rate is
// the capture's, not the link's to choose, so the throttle never falls.
constexpr enet_uint32 kThrottleIntervalMs = ENET_PEER_PACKET_THROTTLE_INTERVAL;
constexpr enet_uint32 kThrottleAcceleration = ENET_PEER_PACKET_THROTTLE_ACCELERATION;
constexpr enet_uint32 kThrottleDeceleration = 0;
constexpr int64_t kConnectTimeHorizonSeconds = 100;
constexpr size_t kMaxClientText = 255;
// Events one service step handles at most.
constexpr int kMaxEventsPerStep = 256;
}  // namespace

namespace {
// Where the search for a peer to drop goes on from: the peer just dropped is
// the one a connect takes next, so it is dropped last of all.
size_t nextHalfOpen = 0;

// A datagram that opens a connection: it is addressed to no peer and its
// first command is a connect. *connectId: the connection it asks for.
bool IsConnectRequest(const uint8_t* data, size_t length, enet_uint32* connectId) {
  if (length < sizeof(enet_uint16)) return false;
  const enet_uint16 peerId = static_cast<enet_uint16>(data[0] << 8 | data[1]);
  if ((peerId & ENET_PROTOCOL_MAXIMUM_PEER_ID) != ENET_PROTOCOL_MAXIMUM_PEER_ID ||
      (peerId & ENET_PROTOCOL_HEADER_FLAG_COMPRESSED)) {
    return false;
  }
  const size_t header = peerId & ENET_PROTOCOL_HEADER_FLAG_SENT_TIME ? sizeof(ENetProtocolHeader)
                                                                     : sizeof(enet_uint16);
  if (length < header + sizeof(ENetProtocolConnect)) return false;
  ENetProtocolConnect connect;
  memcpy(&connect, data + header, sizeof connect);
  if ((connect.header.command & ENET_PROTOCOL_COMMAND_MASK) != ENET_PROTOCOL_COMMAND_CONNECT) {
    return false;
  }
  *connectId = connect.connectID;
  return true;
}

// True when a connect needs no room made: a peer is free, or the request
// repeats one the host is already answering.
bool HostCanTake(const ENetHost* host, enet_uint32 connectId) {
  for (size_t i = 0; i < host->peerCount; ++i) {
    const ENetPeer& peer = host->peers[i];
    if (peer.state == ENET_PEER_STATE_DISCONNECTED) return true;
    if (peer.connectID == connectId && peer.address.host == host->receivedAddress.host &&
        peer.address.port == host->receivedAddress.port) {
      return true;
    }
  }
  return false;
}

void DropAHalfOpenPeer(ENetHost* host) {
  for (size_t tried = 0; tried < host->peerCount; ++tried) {
    ENetPeer& peer = host->peers[nextHalfOpen++ % host->peerCount];
    if (peer.state == ENET_PEER_STATE_ACKNOWLEDGING_CONNECT) {
      enet_peer_reset(&peer);
      return;
    }
  }
}

// Runs for every datagram, before ENet reads it.
int MakeRoomForAConnect(ENetHost* host, ENetEvent* /*event*/) {
  enet_uint32 connectId = 0;
  if (IsConnectRequest(host->receivedData, host->receivedDataLength, &connectId) &&
      !HostCanTake(host, connectId)) {
    DropAHalfOpenPeer(host);
  }
  return 0;
}
}  // namespace

void AdmitConnectsWhenFull(ENetHost* host) {
  host->intercept = MakeRoomForAConnect;
}

char* FormatIPv4(uint32_t address, char* text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(&address);
  snprintf(text, 16, "%d.%d.%d.%d", bytes[0], bytes[1], bytes[2], bytes[3]);
  return text;
}

bool StreamServer::HandleEvent(const ENetEvent& event) {
  switch (event.type) {
    case ENET_EVENT_TYPE_CONNECT:
      OnClientConnect(event);
      return true;
    case ENET_EVENT_TYPE_DISCONNECT:
      OnClientDisconnect(event);
      return true;
    case ENET_EVENT_TYPE_RECEIVE:
      OnClientPacket(event);
      return true;
    default:
      return false;
  }
}

// The events already queued after a step's first, up to the step's bound;
// negative after a failure.
int StreamServer::HandleQueuedEvents() {
  ENetEvent event;
  for (int count = 1; count < kMaxEventsPerStep; ++count) {
    const int next = enet_host_check_events(serverHost, &event);
    if (next <= 0) return next;
    HandleEvent(event);
  }
  return 0;
}

// One peer's burst queues thousands of events at once; handling one per
// buffer would starve every other client for seconds, so the step goes on
// through the events already queued, up to a bound that keeps it short.
int StreamServer::ServiceHost(enet_uint32 waitMs) {
  ENetEvent event;
  int result = service(serverHost, &event, waitMs);
  if (result > 0) {
    if (!HandleEvent(event)) result = 0;
    const int queued = HandleQueuedEvents();
    if (queued < 0) result = queued;
  }
  if (result < 0) printf("Error returned from service call\n");
  return result;
}

void StreamServer::DisconnectAndClear(ClientSlot& slot) {
  if (slot.protocolVersion >= 1) enet_peer_disconnect(slot.peer, DisconnectReplaced);
  slot = ClientSlot{};
}

// A free slot, else the slot of the client that connected first (the lowest
// such slot among equal times), which the new client takes over.
int StreamServer::ChooseSlotFor(ENetPeer* peer) {
  int64_t limit = wallClockSeconds() + kConnectTimeHorizonSeconds;
  int candidate = 0;
  for (int i = 0; i < kClientSlotCount; ++i) {
    if (!clientSlots[i].peer) return i;
    if (clientSlots[i].connectTime < limit) {
      limit = clientSlots[i].connectTime;
      candidate = i;
    }
  }
  ClientSlot& taken = clientSlots[candidate];
  if (SameAddress(taken.peer, peer)) {
    printf("Connect for same ip/port as current connection, skipping disconnect\n");
    taken = ClientSlot{};
  } else {
    DisconnectAndClear(taken);
  }
  return candidate;
}

ClientSlot* StreamServer::SlotHolding(const ENetPeer* peer) {
  for (ClientSlot& slot : clientSlots) {
    if (slot.peer == peer) return &slot;
  }
  return nullptr;
}

// ENet hands a new connection the peer of one that has ended; a slot still
// holding that peer belongs to the old connection and is cleared, so that
// the newcomer inherits no slot and no request.
void StreamServer::ForgetStaleSlots(const ENetPeer* peer) {
  while (ClientSlot* stale = SlotHolding(peer)) *stale = ClientSlot{};
}

// A connecting client always drops every client that did not declare it may share.
void StreamServer::DropSingleClientSlots() {
  for (ClientSlot& slot : clientSlots) {
    if (slot.peer && !slot.multiClient) DisconnectAndClear(slot);
  }
}

void StreamServer::OnClientConnect(const ENetEvent& event) {
  ENetPeer* peer = event.peer;
  enet_peer_timeout(peer, kTimeoutLimit, kTimeoutMinimumMs, kTimeoutMaximumMs);
  enet_peer_throttle_configure(peer, kThrottleIntervalMs, kThrottleAcceleration,
                               kThrottleDeceleration);
  ++connectedClients;
  mainWindow->ShowConnectionStatus(connectedClients, "", peer);
  char address[16];
  printf("A new client connected from %s:%u (prot ver %d)\n",
         FormatIPv4(peer->address.host, address), peer->address.port,
         static_cast<int>(event.data & kConnectVersionMask));

  ForgetStaleSlots(peer);
  const int chosen = ChooseSlotFor(peer);
  DropSingleClientSlots();
  clientSlots[chosen] = ClientSlot{
      .protocolVersion = event.data & kConnectVersionMask,
      .multiClient = (event.data & kConnectMultiClient) != 0,
      .reliable = true,
      .rateCode = 0,
      .dataRequested = false,
      .peer = peer,
      .connectTime = wallClockSeconds(),
  };
}

void StreamServer::OnClientDisconnect(const ENetEvent& event) {
  --connectedClients;
  mainWindow->ShowConnectionStatus(connectedClients, nullptr, event.peer);
  char address[16];
  printf("Client %s:%u disconnected\n", FormatIPv4(event.peer->address.host, address),
         event.peer->address.port);
  // Only the connection that ended loses its slot. A client that came back
  // from the same address and port is another connection, alive, even when
  // it took the old one's slot over.
  if (ClientSlot* slot = SlotHolding(event.peer)) *slot = ClientSlot{};
}

void StreamServer::OnClientPacket(const ENetEvent& event) {
  ENetPacket* packet = event.packet;
  // Shorter packets cannot hold a header and are dropped unread.
  if (packet->dataLength >= kHeaderBytes) {
    const StreamHeader header = ReadStreamHeader(packet->data);
    for (int i = 0; i < kClientSlotCount; ++i) {
      if (!clientSlots[i].peer || !SameAddress(clientSlots[i].peer, event.peer)) continue;
      switch (header.messageId) {
        case FasterRequest:
          printf("Got Faster request\n");
          break;
        case SlowerRequest:
          printf("Got Slower request\n");
          break;
        case DataRequest:
          printf("Got Data request\n");
          ApplyDataRequest(i, header, reinterpret_cast<const char*>(packet->data + kHeaderBytes),
                           packet->dataLength - kHeaderBytes);
          break;
        default:
          printf("Got unrecognized message ID %d\n", static_cast<int>(header.messageId));
          break;
      }
    }
  }
  enet_packet_destroy(packet);
}

void StreamServer::ApplyDataRequest(int slotIndex, const StreamHeader& header, const char* text,
                                    size_t textBytes) {
  ClientSlot& slot = clientSlots[slotIndex];
  slot.reliable = (header.flags & StreamFlagReliable) != 0;
  printf(slot.reliable ? "Sending audio data in reliable mode\n"
                       : "Sending audio data in best-effort mode\n");
  slot.rateCode = RateCodeOf(header.flags);
  if (slot.rateCode != 0) {
    printf("Sending compressed audio data to client %d at rate code %d\n", slotIndex,
           static_cast<int>(slot.rateCode));
  } else {
    printf("Sending uncompressed audio data to client %d\n", slotIndex);
  }
  slot.dataRequested = true;

  char description[kMaxClientText + 1];
  const size_t length = strnlen(text, textBytes < kMaxClientText ? textBytes : kMaxClientText);
  memcpy(description, text, length);
  description[length] = '\0';
  mainWindow->ShowConnectionStatus(connectedClients, description, slot.peer);
}
