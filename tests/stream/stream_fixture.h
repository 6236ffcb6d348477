// A StreamServer on a real ENet host on loopback, with real ENet clients.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "stream/server_thread.h"
#include "stream/stream_server.h"
#include "tests/support/enet_test_client.h"
#include "tests/support/recording_window.h"

inline constexpr uint32_t kMultiClientV1 = 1 | kConnectMultiClient;

class StreamFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(enet_initialize(), 0); }

  void SetUp() override {
    server_.serverHost = CreateServerHost(0);  // on any free port
    port_ = BoundPort(server_.serverHost);
    server_.mainWindow = &window_;
  }

  void TearDown() override {
    clients_.clear();
    enet_host_destroy(server_.serverHost);
  }

  // Services the server host and every client until done() or the time-out.
  bool PumpUntil(const std::function<bool()>& done, int timeoutMs = 3000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      server_.ServiceHost();
      ServiceClients();
    }
    return true;
  }

  void ServiceClients() {
    for (auto& client : clients_) client->Service(0);
  }

  TestClient& Connect(uint32_t connectData = kMultiClientV1, uint16_t localPort = 0) {
    clients_.push_back(std::make_unique<TestClient>(port_, connectData, localPort));
    TestClient& client = *clients_.back();
    const int before = server_.connectedClients;
    EXPECT_TRUE(PumpUntil([&] { return client.connected() && server_.connectedClients > before; }));
    return client;
  }

  // Sends a data request and waits until the server has applied it.
  void Request(TestClient& client, uint32_t flags, std::string_view text = "client") {
    const size_t statuses = window_.statuses().size();
    client.SendRequest(DataRequest, flags, text);
    EXPECT_TRUE(PumpUntil([&] { return window_.statuses().size() > statuses; }));
  }

  // A buffer of `length` bytes whose frames hold left = frame, right = -frame.
  static std::vector<uint8_t> RampBuffer(uint32_t length) {
    std::vector<uint8_t> buffer(length, 0xEE);
    for (uint32_t offset = kHeaderBytes, frame = 0; offset + 4 <= length; offset += 4, ++frame) {
      const auto left = static_cast<int16_t>(frame);
      const auto right = static_cast<int16_t>(-static_cast<int>(frame));
      buffer[offset] = static_cast<uint8_t>(left);
      buffer[offset + 1] = static_cast<uint8_t>(left >> 8);
      buffer[offset + 2] = static_cast<uint8_t>(right);
      buffer[offset + 3] = static_cast<uint8_t>(right >> 8);
    }
    return buffer;
  }

  // Hands one buffer to the server, then lets the clients receive.
  void Feed(std::vector<uint8_t> buffer) {
    server_.ProcessAudioBuffer(buffer.data(), static_cast<uint32_t>(buffer.size()), 0);
    ServiceClients();
  }

  StreamServer server_;
  RecordingWindow window_;
  uint16_t port_ = 0;
  std::vector<std::unique_ptr<TestClient>> clients_;
};
