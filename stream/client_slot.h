// The server's table of client slots.
#pragma once

#include <enet/enet.h>

#include <cstdint>

inline constexpr int kClientSlotCount = 10;

struct ClientSlot {
  uint32_t protocolVersion;  // connect data bits 0-7
  bool multiClient;          // connect data bit 31: may share the server
  bool reliable;             // reliable (true) or best-effort delivery
  uint32_t rateCode;         // 0 uncompressed, 1..7 compressed path
  bool dataRequested;        // audio flows only once a data request came
  ENetPeer* peer;            // null: the slot is free
  int64_t connectTime;       // wall-clock seconds since 1970
};

inline bool SameAddress(const ENetPeer* a, const ENetPeer* b) {
  return a->address.host == b->address.host && a->address.port == b->address.port;
}
