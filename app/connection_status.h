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

 private:
  char lastClientText_[256] = {};
};
