/*
 * Formats message boxes and routes each one in Show: to the calling thread's hold first, then to
 * the installed window, else to standard output.
 */
#include "ui/main_window.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "ui/diagnostics.h"

namespace {
// Borrowed pointer: nothing here deletes the window, so it must outlive its installation.
std::atomic<MainWindow*> messageBoxWindow{nullptr};
}

void SetMessageBoxWindow(MainWindow* window) {
  messageBoxWindow.store(window);
}

namespace {

void Show(const char* caption, const char* format, va_list args) {
  // Longer text is cut to 1023 characters and the terminating null.
  char text[1024];
  vsnprintf(text, sizeof text, format, args);
  // A held box keeps its text alone, so Release shows it without the caption.
  if (HeldDiagnostics::HoldBox(text)) return;
  MainWindow* window = messageBoxWindow.load();
  if (window && caption) {
    window->CaptionedMessageBox(caption, text);
  } else if (window) {
    window->MessageBox(text);
  } else {
    printf("Message box: %s\n", text);
  }
}

}  // namespace

void ShowMessageBox(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Show(nullptr, format, args);
  va_end(args);
}

void ReportRecordingEndedByFailure() {
  if (MainWindow* window = messageBoxWindow.load()) window->RecordingEndedByFailure();
}

void ShowCaptionedMessageBox(const char* caption, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Show(caption, format, args);
  va_end(args);
}
