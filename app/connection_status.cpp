#include "app/connection_status.h"

#include <cstdio>
#include <cstring>

#include "app/utf8_text.h"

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
    // At most 255 bytes survive, cut before a character that would not fit whole.
    const size_t length = Utf8CutLength(text, sizeof lastClientText_ - 1);
    memcpy(lastClientText_, text, length);
    lastClientText_[length] = '\0';
  }
  return {std::move(status), kConnectedColor, true};
}
