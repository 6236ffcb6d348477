// Where clients can reach this computer: the address the host name resolves
// to, and the IPv4 address of every network interface that is up.
//
// Stands for gethostname and gethostbyname of Windows Sockets, and for the IP
// helper's GetAdaptersAddresses: here gethostname and getaddrinfo (IPv4), and
// getifaddrs with the interfaces that are up and running, loopback left out.
// A Linux host name often resolves to a loopback address (Debian maps it to
// 127.0.1.1), which no client can reach: the first interface address stands
// in for it then, and " (Unknown)" only when there is none.
#pragma once

#include <string>

// " a.b.c.d", " (Unknown)", or "" when the host name cannot be had or resolved.
std::string GetHostAddressText();

// One "a.b.c.d" line for each IPv4 address of each interface that is up and
// not loopback, in the system's order, joined by "\n"; "" when there is none.
std::string ListAdapterAddresses();
