#include "app/connection_status.h"

#include <algorithm>
#include <cstdio>

#include "app/utf8_text.h"

namespace {
constexpr size_t kRememberedBytes = 255;
}

ConnectionStatusText::Status ConnectionStatusText::Compose(int count, const std::string& name) {
  if (count < 1) return {" Disconnected", "", "", kDisconnectedColor, false};
  char suffix[32] = "";
  if (count > 1) snprintf(suffix, sizeof suffix, " (%d)", count);
  return {name.empty() ? " Connected" : " Connected to ", name, suffix, kConnectedColor, true};
}

void ConnectionStatusText::Forget(ClientKey client) {
  std::erase_if(clients_, [client](const Client& known) { return known.key == client; });
}

ConnectionStatusText::Status ConnectionStatusText::Update(int count, const char* text,
                                                          ClientKey client) {
  if (count < 1) {
    clients_.clear();
    return Compose(count, "");
  }
  Forget(client);
  if (text == nullptr) {
    return Compose(count, clients_.empty() ? std::string() : clients_.back().description);
  }
  // Shown whole this once; at most 255 bytes are kept, cut before a
  // character that would not fit whole.
  const std::string shown(text);
  clients_.push_back({client, shown.substr(0, Utf8CutLength(shown, kRememberedBytes))});
  return Compose(count, shown);
}
