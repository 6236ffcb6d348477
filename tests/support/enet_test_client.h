// A real ENet client of the stream protocol, for tests on loopback.
#pragma once

#include <enet/enet.h>

#include <cstdint>
#include <string_view>
#include <vector>

struct ReceivedPacket {
  std::vector<uint8_t> bytes;
  bool reliable;
  uint8_t channel;
};

class TestClient {
 public:
  // Opens a client host (bound to localPort when not 0) and starts a
  // connection to 127.0.0.1:serverPort with the given connect data.
  TestClient(uint16_t serverPort, uint32_t connectData, uint16_t localPort = 0);
  ~TestClient();
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  // Services the client host for up to timeoutMs, handling every event.
  void Service(int timeoutMs = 0);
  // Forgets the connection without telling the server (a crashed client).
  void Vanish();

  void SendRequest(uint32_t messageId, uint32_t flags, std::string_view text = "client",
                   bool terminated = true);
  void SendRaw(const std::vector<uint8_t>& bytes);
  // Queues `count` reliable copies of `bytes` and sends them all at once.
  void SendBurst(const std::vector<uint8_t>& bytes, int count);

  bool connected() const { return connected_; }
  bool disconnected() const { return disconnected_; }
  uint32_t disconnectData() const { return disconnectData_; }
  uint16_t localPort() const;
  ENetPeer* peer() const { return peer_; }
  std::vector<ReceivedPacket>& packets() { return packets_; }

 private:
  ENetHost* host_ = nullptr;
  ENetPeer* peer_ = nullptr;
  bool connected_ = false;
  bool disconnected_ = false;
  uint32_t disconnectData_ = 0;
  std::vector<ReceivedPacket> packets_;
};

// The port a host's socket is bound to.
uint16_t BoundPort(ENetHost* host);

// An even port in [first, first + 2 * pairs) picked by the running test's
// name, so that tests running side by side keep out of each other's way; the
// odd port after it is free for the discovery responder.
uint16_t PortForThisTest(uint16_t first, uint16_t pairs);
