// Answers the clients' multicast discovery queries. The response carries only
// its text: a client learns the server's address from the response's source.
#pragma once

#include <cstdint>

#include "stream/protocol.h"

// 59011, or ECHOPLUME_SERVER_PORT plus one when that starts with a digit.
uint16_t DiscoveryPort();

// Writes the message with errno and the last error code.
void ReportSocketError(const char* message);

// Thread entry: sets up the responder socket, then answers queries for ever.
// Returns 1 only after a set-up failure.
int multiHost(void* ignored);
