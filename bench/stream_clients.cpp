/*
 * Connects a client and sends its audio request, then lets one thread sleep on the sockets of many
 * such clients and stamp the moment it wakes.
 */
#include "bench/stream_clients.h"

#include <poll.h>
#include <time.h>

#include "stream/protocol.h"

double MonotonicMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

std::unique_ptr<TestClient> Subscribe(uint16_t port, uint32_t rateCode,
                                      std::chrono::milliseconds timeout) {
  auto client = std::make_unique<TestClient>(port, 1 | kConnectMultiClient);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!client->connected() && std::chrono::steady_clock::now() < deadline) client->Service(10);
  // Tested again because the loop also ends at the deadline.
  if (!client->connected()) return nullptr;
  client->SendRequest(DataRequest, rateCode << kRateCodeShift | StreamFlagReliable, "bench");
  return client;
}

double AwaitTraffic(const ClientList& clients, int timeoutMs) {
  std::vector<pollfd> sockets;
  for (const auto& client : clients) sockets.push_back({client->peer()->host->socket, POLLIN, 0});
  // The result is not needed: a datagram and a time-out both lead to the same time stamp.
  poll(sockets.data(), sockets.size(), timeoutMs);
  return MonotonicMs();
}
