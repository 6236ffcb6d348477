/*
 * Drives a real ENet connection from the client's side and records what happens to it. The
 * constructor only starts the connect; the handshake advances while Service runs, which turns ENet
 * events into flags and stored packets for the test to inspect. Sending goes through SendBurst,
 * which flushes at once.
 */
#include "tests/support/enet_test_client.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "stream/protocol.h"

uint16_t BoundPort(ENetHost* host) {
  ENetAddress address{};
  enet_socket_get_address(host->socket, &address);
  return address.port;
}

TestClient::TestClient(uint16_t serverPort, uint32_t connectData, uint16_t localPort) {
  ENetAddress local{};
  local.host = ENET_HOST_ANY;
  local.port = localPort;
  host_ = enet_host_create(localPort ? &local : nullptr, 1, kChannelCount, 0, 0);
  ENetAddress server{};
  enet_address_set_host_ip(&server, "127.0.0.1");
  server.port = serverPort;
  if (!host_) return;
  // ENet seeds connection ids from the host's address and the second; a host
  // that reuses a destroyed host's memory within that second would repeat
  // its id, and the server would take the connect for a duplicate.
  static enet_uint32 instances = 0;
  // The counter is shared by all clients in the process, so each gets a different offset, and it
  // must be added before enet_host_connect.
  host_->randomSeed += ++instances * 0x9E3779B9u;
  peer_ = enet_host_connect(host_, &server, kChannelCount, connectData);
}

TestClient::~TestClient() {
  if (host_) enet_host_destroy(host_);
}

uint16_t TestClient::localPort() const {
  return host_ ? BoundPort(host_) : 0;
}

void TestClient::Service(int timeoutMs) {
  if (!host_) return;
  ENetEvent event;
  while (enet_host_service(host_, &event, static_cast<enet_uint32>(timeoutMs)) > 0) {
    // Only the first call may wait; later ones just drain events that are already due.
    timeoutMs = 0;
    switch (event.type) {
      case ENET_EVENT_TYPE_CONNECT:
        connected_ = true;
        break;
      case ENET_EVENT_TYPE_DISCONNECT:
        disconnected_ = true;
        disconnectData_ = event.data;
        break;
      case ENET_EVENT_TYPE_RECEIVE: {
        const ENetPacket* packet = event.packet;
        // The bytes are copied because enet_packet_destroy frees the packet's data.
        packets_.push_back({std::vector<uint8_t>(packet->data, packet->data + packet->dataLength),
                            (packet->flags & ENET_PACKET_FLAG_RELIABLE) != 0, event.channelID});
        enet_packet_destroy(event.packet);
        break;
      }
      default:
        break;
    }
  }
}

void TestClient::Vanish() {
  // Destroying the host sends no disconnect. The null host then makes Service return at once and
  // keeps the destructor from destroying it twice.
  enet_host_destroy(host_);
  host_ = nullptr;
  peer_ = nullptr;
}

void TestClient::SendRequest(uint32_t messageId, uint32_t flags, std::string_view text,
                             bool terminated) {
  // The zero fill supplies the terminator: "client" takes kHeaderBytes + 7 bytes, or + 6 when not
  // terminated.
  std::vector<uint8_t> bytes(kHeaderBytes + text.size() + (terminated ? 1 : 0), 0);
  WriteStreamHeader(bytes.data(), {messageId, 0, flags, 0});
  memcpy(bytes.data() + kHeaderBytes, text.data(), text.size());
  SendRaw(bytes);
}

void TestClient::SendRaw(const std::vector<uint8_t>& bytes) {
  SendBurst(bytes, 1);
}

void TestClient::SendBurst(const std::vector<uint8_t>& bytes, int count) {
  for (int i = 0; i < count; ++i) {
    ENetPacket* packet = enet_packet_create(bytes.data(), bytes.size(), ENET_PACKET_FLAG_RELIABLE);
    enet_peer_send(peer_, 0, packet);
  }
  // Sends now rather than at the next Service, and handles no incoming events.
  enet_host_flush(host_);
}

uint16_t PortForThisTest(uint16_t first, uint16_t pairs) {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = std::string(test->test_suite_name()) + test->name();
  // With first 40000 and pairs 100, a remainder of 7 gives 40014. The result is even only if first
  // is, and pairs must not be 0.
  return static_cast<uint16_t>(first + 2 * (std::hash<std::string>{}(name) % pairs));
}
