// ENet clients of echoplumed for the benchmarks: each asks for audio at one
// rate code, and one thread services them all.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "tests/support/enet_test_client.h"

using ClientList = std::vector<std::unique_ptr<TestClient>>;

// A client connected to 127.0.0.1:port that has sent a reliable data request
// at rateCode; nullptr when it could not connect within the time-out.
std::unique_ptr<TestClient> Subscribe(uint16_t port, uint32_t rateCode,
                                      std::chrono::milliseconds timeout);

// Waits up to timeoutMs for a datagram on any client's socket and returns
// CLOCK_MONOTONIC in milliseconds as the wait ends: the arrival time of what
// the next Service(0) of each client hands over.
double AwaitTraffic(const ClientList& clients, int timeoutMs);

double MonotonicMs();
