// Finds a server on the local network: a query to the discovery multicast
// group, answered by each server from its own address.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <functional>

// Sends the query to the group at `port` (again every half second) until the
// first response arrives; 0 with the responder's address in *server, or -1
// after `timeout`, once `cancelled` says so (asked every 100 ms at most), or
// after a socket error (the reason is written).
int DiscoverServer(uint16_t port, std::chrono::milliseconds timeout,
                   const std::function<bool()>& cancelled, in_addr* server);
