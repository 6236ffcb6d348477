// The status line's text and colour, worked out from what the streaming
// server reports of its clients (one connected, described itself or left)
// and from the count of listeners in web browsers. The line names the client
// that reported last among those still connected.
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
    std::string lead;  // " Disconnected", " Connected" or " Connected to "
    std::string name;  // the client's description, or ""
    std::string tail;  // " (n)" with more than one client, then the browsers
    TextColor color;
    bool connected;

    std::string Text() const { return lead + name + tail; }
  };

  // count: connected clients. client: the connection the report is about.
  // text: its description, "" (it connected) or nullptr (it left).
  Status Update(int count, const char* text, ClientKey client);
  // The status with `browsers` listening in web browsers.
  Status UpdateBrowsers(int browsers);

 private:
  struct Client {
    ClientKey key;
    std::string description;  // at most 255 bytes; "" until it describes itself
  };

  // The whole composition of the line from the count, the name shown and
  // the browsers.
  Status Compose(int count, const std::string& name) const;
  // The description of the latest report among the clients still connected.
  std::string LatestName() const;
  void Forget(ClientKey client);

  std::vector<Client> clients_;  // still connected, the latest report last
  int lastCount_ = 0;
  int browsers_ = 0;
};
