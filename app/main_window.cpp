/*
 * Formats a message and shows it in the window last set, or prints it to standard output while
 * none is set.
 */
#include "app/main_window.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace {
std::atomic<MainWindow*> messageBoxWindow{nullptr};
}

void SetMessageBoxWindow(MainWindow* window) {
  messageBoxWindow.store(window);
}

void ShowMessageBox(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  // Longer text is cut to 1023 bytes.
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (MainWindow* window = messageBoxWindow.load()) {
    window->MessageBox(text);
  } else {
    printf("Message box: %s\n", text);
  }
}
