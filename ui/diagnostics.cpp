#include "ui/diagnostics.h"

#include <cstdarg>
#include <cstdio>

#include "ui/main_window.h"

namespace {
thread_local HeldDiagnostics* held = nullptr;
}  // namespace

void Print(const char* format, ...) {
  va_list args;
  va_start(args, format);
  if (held) {
    char text[1024];
    vsnprintf(text, sizeof text, format, args);
    held->lines_ += text;
  } else {
    vprintf(format, args);
  }
  va_end(args);
}

HeldDiagnostics::HeldDiagnostics() {
  held = this;
}

HeldDiagnostics::~HeldDiagnostics() {
  if (held == this) held = nullptr;
}

std::string HeldDiagnostics::Text() const {
  std::string text = lines_;
  for (const std::string& box : boxes_) text += "Message box: " + box + "\n";
  return text;
}

void HeldDiagnostics::Release() {
  if (held != this) return;
  held = nullptr;
  fputs(lines_.c_str(), stdout);
  for (const std::string& box : boxes_) ShowMessageBox("%s", box.c_str());
}

bool HeldDiagnostics::HoldBox(const char* text) {
  if (!held) return false;
  held->boxes_.push_back(text);
  return true;
}
