// Finds a server on the local network: a query to the discovery multicast
// group, answered by each server from its own address.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>

// Sends the query to the group at `port` (again every half second) until the
// first response arrives; 0 with the responder's address in *server, or -1
// after `timeout` or a socket error (the reason is written).
int DiscoverServer(uint16_t port, std::chrono::milliseconds timeout, in_addr* server);
