// The status line's text and colour, worked out from what the streaming
// server reports of its clients: one connected, described itself or left.
// The line names the client that reported last among those still connected.
#pragma once

#include <string>
#include <vector>

#include "ui/main_window.h"

inline constexpr TextColor kDisconnectedColor{255, 64, 0};
inline constexpr TextColor kConnectedColor{0, 160, 0};

class ConnectionStatusText {
 public:
  // The text in its parts, so that a window too narrow for it can shorten
  // the name and keep the rest.
  struct Status {
    std::string lead;   // " Disconnected", " Connected" or " Connected to "
    std::string name;   // the client's description, or ""
    std::string count;  // " (n)" with more than one client, or ""
    TextColor color;
    bool connected;

    std::string Text() const { return lead + name + count; }
  };

  // count: connected clients. client: the connection the report is about.
  // text: its description, "" (it connected) or nullptr (it left).
  Status Update(int count, const char* text, ClientKey client);

 private:
  struct Client {
    ClientKey key;
    std::string description;  // at most 255 bytes; "" until it describes itself
  };

  // The whole composition of the line from the count and the name shown.
  static Status Compose(int count, const std::string& name);
  void Forget(ClientKey client);

  std::vector<Client> clients_;  // still connected, the latest report last
};
