#include "app/connection_status.h"

#include <cstdio>
#include <cstring>

#include "app/utf8_text.h"

ConnectionStatusText::Status ConnectionStatusText::Update(int count, const char* text) {
  lastCount_ = count;
  if (count < 1) {
    lastClientText_[0] = '\0';
    return WithBrowsers({" Disconnected", kDisconnectedColor, false});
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
  return WithBrowsers({std::move(status), kConnectedColor, true});
}

ConnectionStatusText::Status ConnectionStatusText::UpdateBrowsers(int browsers) {
  browsers_ = browsers;
  return Update(lastCount_, nullptr);
}

// Browsers follow the apps' text: " Connected to Pixel (2), 1 browser", or
// " Connected to 2 browsers" without apps.
ConnectionStatusText::Status ConnectionStatusText::WithBrowsers(Status status) const {
  if (browsers_ < 1) return status;
  const std::string count = std::to_string(browsers_) + (browsers_ == 1 ? " browser" : " browsers");
  if (!status.connected) return {" Connected to " + count, kConnectedColor, true};
  status.text += ", " + count;
  return status;
}
