/*
 * Turns reports about clients and browsers into the status line's parts. The client list, the last
 * client count and the browser count are kept between calls, so a report of one kind is composed
 * with the latest of the other. There is no locking here: callers on several threads must take
 * turns, as the window does under its statusMutex_.
 */
#include "app/connection_status.h"

#include <algorithm>
#include <cstdio>

#include "app/utf8_text.h"

namespace {
constexpr size_t kRememberedBytes = 255;
}

// Browsers follow the apps' text: " Connected to Pixel (2), 1 browser", or
// " Connected to 2 browsers" without apps.
ConnectionStatusText::Status ConnectionStatusText::Compose(int count,
                                                           const std::string& name) const {
  const std::string browsers =
      browsers_ < 1 ? std::string()
                    : std::to_string(browsers_) + (browsers_ == 1 ? " browser" : " browsers");
  if (count < 1) {
    if (browsers.empty()) return {" Disconnected", "", "", kDisconnectedColor, false};
    return {" Connected to ", "", browsers, kConnectedColor, true};
  }
  char suffix[32] = "";
  if (count > 1) snprintf(suffix, sizeof suffix, " (%d)", count);
  const std::string tail = browsers.empty() ? suffix : suffix + (", " + browsers);
  // Without a name the "to" goes as well: two clients, the latest undescribed, give " Connected
  // (2)".
  return {name.empty() ? " Connected" : " Connected to ", name, tail, kConnectedColor, true};
}

std::string ConnectionStatusText::LatestName() const {
  return clients_.empty() ? std::string() : clients_.back().description;
}

void ConnectionStatusText::Forget(ClientKey client) {
  std::erase_if(clients_, [client](const Client& known) { return known.key == client; });
}

ConnectionStatusText::Status ConnectionStatusText::Update(int count, const char* text,
                                                          ClientKey client) {
  lastCount_ = count;
  if (count < 1) {
    // With nobody connected no old entry may survive, or its name could come back with the next
    // count.
    clients_.clear();
    return Compose(count, "");
  }
  // Removing the old entry first keeps one per client and moves it to the end. After reports from
  // A, B and A the order is B, A; when A leaves, B is named again.
  Forget(client);
  if (text == nullptr) return Compose(count, LatestName());
  // Shown whole this once; at most 255 bytes are kept, cut before a
  // character that would not fit whole.
  const std::string shown(text);
  clients_.push_back({client, shown.substr(0, Utf8CutLength(shown, kRememberedBytes))});
  return Compose(count, shown);
}

ConnectionStatusText::Status ConnectionStatusText::UpdateBrowsers(int browsers) {
  browsers_ = browsers;
  return Compose(lastCount_, LatestName());
}
