/*
 * Print appends to the calling thread's innermost hold, found through held, or writes to standard
 * output when there is none; holds form a stack linked by outer_.
 */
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
    // Measured on a copy, because vsnprintf uses up a va_list and args is needed again for the
    // real write.
    va_list measure;
    va_copy(measure, args);
    const int length = vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length > 0) {
      std::string text(static_cast<size_t>(length), '\0');
      vsnprintf(text.data(), text.size() + 1, format, args);
      held->lines_ += text;
    }
  } else {
    vprintf(format, args);
  }
  va_end(args);
}

HeldDiagnostics::HeldDiagnostics() : outer_(held) {
  held = this;
}

HeldDiagnostics::~HeldDiagnostics() {
  // After Release, held already points further out, so nothing is popped twice.
  if (held == this) held = outer_;
}

std::string HeldDiagnostics::Text() const {
  std::string text = lines_;
  for (const std::string& box : boxes_) text += "Message box: " + box + "\n";
  return text;
}

void HeldDiagnostics::Release() {
  if (held != this) return;
  // Popped before the replay; otherwise Print would append the lines to this same hold again.
  held = outer_;
  Print("%s", lines_.c_str());
  for (const std::string& box : boxes_) ShowMessageBox("%s", box.c_str());
}

bool HeldDiagnostics::HoldBox(const char* text) {
  if (!held) return false;
  held->boxes_.push_back(text);
  return true;
}
