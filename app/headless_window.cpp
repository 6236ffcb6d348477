/*
 * Turns calls meant for a window into lines on standard output. Client and browser updates share
 * one status object. Its lock is held until the line is printed, so lines appear in the order of
 * the updates.
 */
#include "app/headless_window.h"

#include <cstdio>
#include <cstring>

#include "stream/log_text.h"

HeadlessWindow::HeadlessWindow() {
  ShowConnectionStatus(0, "", nullptr);
}

void HeadlessWindow::PrintedLabel::SetTextIfChanged(const char* text) {
  std::lock_guard lock(mutex_);
  if (text_ == text) return;
  text_ = text;
  // The status line carries the client's own description.
  printf("%s:%s%s\n", name_, *text == ' ' ? "" : " ", PrintableText(text).c_str());
  fflush(stdout);
}

void HeadlessWindow::ShowConnectionStatus(int count, const char* text, ClientKey client) {
  std::lock_guard lock(statusMutex_);
  const ConnectionStatusText::Status status = status_.Update(count, text, client);
  statusLine_.SetTextIfChanged(status.Text().c_str());
  statusLine_.SetStaticTextColor(status.color);
}

void HeadlessWindow::ShowBrowserListeners(int browsers) {
  std::lock_guard lock(statusMutex_);
  statusLine_.SetTextIfChanged(status_.UpdateBrowsers(browsers).Text().c_str());
}

bool HeadlessWindow::TakePendingInput(int* input) {
  // Reads and clears the flag in one step, so a choice is taken once; of two quick choices, the
  // later wins.
  if (!inputPending_.exchange(false)) return false;
  *input = selectedInput_.load();
  return true;
}

void HeadlessWindow::ChooseInput(int index) {
  selectedInput_.store(index);
  // Set after the index, so a poller that sees the flag never reads an older choice.
  inputPending_.store(true);
}

void HeadlessWindow::MessageBox(const char* text) {
  size_t length = strlen(text);
  while (length > 0 && text[length - 1] == '\n') --length;
  printf("Message box: %.*s\n", static_cast<int>(length), text);
  fflush(stdout);
}
