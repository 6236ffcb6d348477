/*
 * Picks the web port, starts the listener on it and reports the outcome. StartWebListener takes
 * the port from ChooseWebPort, and a failure there or in the listener ends up as text in whyNot,
 * with the state's port left at 0. Only a running listener gets its addresses listed, by
 * WebAddresses.
 */
#include "app/web_start.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "app/host_addresses.h"
#include "stream/protocol.h"

namespace {
std::string StreamPortText(const CommandLine& command) {
  if (command.port != 0) return std::to_string(command.port);
  return std::to_string(StreamPortFromEnvironment().value_or(kDefaultStreamPort));
}
}  // namespace

std::optional<uint16_t> ChooseWebPort(const CommandLine& command, std::string* whyNot) {
  if (command.webPort) {
    const std::string& text = *command.webPort;
    const bool digits =
        !text.empty() && text.size() <= 5 &&
        std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    // At most five digits reach std::stoul, so it cannot throw: "65535" passes, "65536" is
    // refused, and so are "" and "-1".
    if (!digits || std::stoul(text) > UINT16_MAX) {
      *whyNot = "\"-w " + text + "\" is no port";
      return std::nullopt;
    }
    return static_cast<uint16_t>(std::stoul(text));
  }
  // Summed in a wider type so that the result cannot wrap: 59010 gives 59080, 65465 gives 65535,
  // and 65466 is refused.
  const unsigned long port = std::stoul(StreamPortText(command)) + kWebPortOffset;
  if (port > UINT16_MAX) {
    *whyNot =
        "stream port " + StreamPortText(command) + " leaves no port 70 above it (give one with -w)";
    return std::nullopt;
  }
  return static_cast<uint16_t>(port);
}

std::vector<std::string> WebAddresses(uint16_t port) {
  std::vector<std::string> hosts;
  std::string host = GetHostAddressText();
  // For a text of spaces alone the search returns npos, which erases everything, and the next test
  // drops it.
  host.erase(0, host.find_first_not_of(' '));
  if (!host.empty() && host != "(Unknown)") hosts.push_back(host);
  std::istringstream list(ListAdapterAddresses());
  for (std::string line; std::getline(list, line);) {
    // The host's own address can appear among the adapters' too; it keeps its first place and is
    // listed once.
    if (!line.empty() && std::find(hosts.begin(), hosts.end(), line) == hosts.end()) {
      hosts.push_back(line);
    }
  }
  std::vector<std::string> addresses;
  for (const std::string& address : hosts) {
    addresses.push_back("http://" + address + ":" + std::to_string(port) + "/");
  }
  return addresses;
}

WebListenerState StartWebListener(WebListener& listener, const CommandLine& command) {
  WebListenerState state;
  const std::optional<uint16_t> port = ChooseWebPort(command, &state.whyNot);
  // An empty optional does not equal 0, so a refused port passes this test and reaches the "not
  // started" line with its reason already set.
  if (port == 0) {
    state.whyNot = "it was turned off with -w 0";
    printf("Web listener off (-w 0)\n");
    return state;
  }
  if (port) {
    const std::string failure = listener.Start(*port);
    if (failure.empty()) {
      state.port = listener.port();
    } else {
      state.whyNot = failure;
    }
  }
  if (state.port == 0) {
    printf("Web listener not started: %s; streaming to apps goes on\n", state.whyNot.c_str());
    return state;
  }
  const std::vector<std::string> addresses = WebAddresses(state.port);
  if (addresses.empty()) {
    printf("Web listener on port %u (no network address yet)\n", state.port);
    return state;
  }
  std::string line;
  for (const std::string& address : addresses) line += (line.empty() ? "" : " ") + address;
  printf("Web listener on %s\n", line.c_str());
  return state;
}
