/*
 * Finds the IPv4 address text for this machine. The host name is resolved first, and a loopback
 * result gives way to the first address in the adapter list. That list is read afresh on each
 * call, one address per line.
 */
#include "app/host_addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "app/process_output.h"

namespace {

constexpr size_t kHostNameBytes = 1024;

std::string DottedQuad(in_addr address) {
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

bool IsLoopback(in_addr address) {
  return (ntohl(address.s_addr) >> 24) == 127;
}

std::string FirstAdapterAddress() {
  const std::string list = ListAdapterAddresses();
  return list.substr(0, list.find('\n'));
}

}  // namespace

std::string GetHostAddressText() {
  char name[kHostNameBytes];
  if (gethostname(name, sizeof name) != 0) return "";
  // A name cut to fit the buffer may arrive without its terminator.
  name[sizeof name - 1] = '\0';
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &found) != 0 || !found) return "";
  // Copied out before the list is freed; the AF_INET hint makes the cast valid.
  const in_addr address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
  freeaddrinfo(found);
  if (!IsLoopback(address)) return " " + DottedQuad(address);
  const std::string adapter = FirstAdapterAddress();
  return adapter.empty() ? " (Unknown)" : " " + adapter;
}

std::string ListAdapterAddresses() {
  ifaddrs* interfaces = nullptr;
  if (getifaddrs(&interfaces) != 0) {
    if (errno != ENOMEM) return "";
    printf("Memory allocation failed for IP_ADAPTER_ADDRESSES struct\n");
    EndProcess(1);
  }
  std::string list;
  for (const ifaddrs* entry = interfaces; entry; entry = entry->ifa_next) {
    const unsigned flags = entry->ifa_flags;
    // An interface can have no address, so the null test must come before the family is read.
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
    if (!(flags & IFF_UP) || !(flags & IFF_RUNNING) || (flags & IFF_LOOPBACK)) continue;
    if (!list.empty()) list += '\n';
    list += DottedQuad(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr);
  }
  freeifaddrs(interfaces);
  return list;
}
