// The status line's text and colour for a connection count and a client
// description, remembering the last description for later calls.
#pragma once

#include <string>

#include "ui/main_window.h"

inline constexpr TextColor kDisconnectedColor{255, 64, 0};
inline constexpr TextColor kConnectedColor{0, 160, 0};

class ConnectionStatusText {
 public:
  struct Status {
    std::string text;
    TextColor color;
    bool connected;
  };

  // text: a description, "" (forget the last one) or nullptr (reuse the last one).
  Status Update(int count, const char* text);
  // The status of the last Update with `browsers` listening in web browsers.
  Status UpdateBrowsers(int browsers);

 private:
  Status WithBrowsers(Status status) const;

  char lastClientText_[256] = {};
  int lastCount_ = 0;
  int browsers_ = 0;
};
