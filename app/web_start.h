// The browser listener as both programs start it: its port from the command
// line, its line at start, and what the window's "Listen in a Browser"
// dialog shows.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "web/web_listener.h"

// The web port follows the stream port: 59080 beside the default 59010.
inline constexpr uint16_t kWebPortOffset = 70;

struct WebListenerState {
  uint16_t port = 0;   // 0: not running
  std::string whyNot;  // when not running: "-w 0", the port busy, ...
};

// The port "-w" gives (0: off), else the stream port (command line,
// ECHOPLUME_SERVER_PORT, default) plus kWebPortOffset. Nothing, with the
// reason in *whyNot, for a value that is no port.
std::optional<uint16_t> ChooseWebPort(const CommandLine& command, std::string* whyNot);

// "http://a.b.c.d:PORT/" for each address the window shows: the host's
// address first, then every other interface's.
std::vector<std::string> WebAddresses(uint16_t port);

// Starts `listener` on the chosen port, or not, and says which in one line.
WebListenerState StartWebListener(WebListener& listener, const CommandLine& command);
