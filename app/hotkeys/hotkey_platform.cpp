/*
 * Forwards registrations to the one installed back end and its presses to the one handler; with no
 * back end both calls return false.
 */
#include "app/hotkeys/hotkey_platform.h"

namespace {
HotkeyPlatform* installed = nullptr;
std::function<void(int)>& Handler() {
  static std::function<void(int)> handler;
  return handler;
}
}  // namespace

void SetHotkeyPlatform(HotkeyPlatform* platform) {
  installed = platform;
}

bool RegisterHotKey(int id, uint32_t modifiers, uint32_t virtualKey) {
  return installed && installed->Register(id, modifiers, virtualKey);
}

bool UnregisterHotKey(int id) {
  return installed && installed->Unregister(id);
}

void SetHotkeyHandler(std::function<void(int id)> handler) {
  Handler() = std::move(handler);
}

void DeliverHotkey(int id) {
  // Calling an empty std::function would throw, hence the test.
  if (Handler()) Handler()(id);
}
