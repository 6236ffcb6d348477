#include "app/connection_status.h"

#include <cstdio>
#include <cstring>

ConnectionStatusText::Status ConnectionStatusText::Update(int count, const char* text) {
  if (count < 1) {
    lastClientText_[0] = '\0';
    return {" Disconnected", kDisconnectedColor, false};
  }
  char suffix[32] = "";
  if (count > 1) snprintf(suffix, sizeof suffix, " (%d)", count);
  const bool remembered = text == nullptr;
  if (remembered) text = lastClientText_;

  std::string status =
      *text ? std::string(" Connected to ") + text + suffix : std::string(" Connected") + suffix;
  if (!remembered) {
    strncpy(lastClientText_, text, sizeof lastClientText_);
    lastClientText_[sizeof lastClientText_ - 1] = '\0';
  }
  return {std::move(status), kConnectedColor, true};
}
