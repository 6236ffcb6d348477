// The global hotkey layer. It stands for Win32's RegisterHotKey and
// UnregisterHotKey with no window: a registered key combination reaches the
// registering thread as WM_HOTKEY with the hotkey's id, whichever program has
// the focus. A registration goes to the back end the program installs with
// SetHotkeyPlatform (app/hotkeys/desktop_hotkeys chooses it):
// app/hotkeys/xcb_hotkeys (key grabs on the X11 root window),
// app/hotkeys/portal_hotkeys (the desktop portal, on Wayland), or
// app/hotkeys/sim_hotkeys in tests. Without one, as on a Wayland desktop whose
// portal cannot bind shortcuts, nothing registers. Presses reach the handler
// set with SetHotkeyHandler, on the window's thread.
#pragma once

#include <cstdint>
#include <functional>

// Modifiers of a registration, as Windows numbers them.
inline constexpr uint32_t MOD_ALT = 0x0001;
inline constexpr uint32_t MOD_CONTROL = 0x0002;
inline constexpr uint32_t MOD_SHIFT = 0x0004;
// Holding the keys gives one press, not one per auto-repeat.
inline constexpr uint32_t MOD_NOREPEAT = 0x4000;

// The line a desktop without global hotkeys gets.
inline constexpr const char* kHotkeysNotAvailable =
    "Global hotkeys are not available on this desktop\n";

// What a desktop that lets the user choose the keys (the portal's dialog)
// shows of a hotkey.
struct HotkeyPurpose {
  int id;
  const char* name;         // an id that says what it does
  const char* description;  // for the user
};

class HotkeyPlatform {
 public:
  virtual ~HotkeyPlatform() = default;
  // virtualKey: 'A' to 'Z'. False when the combination cannot be had (another
  // program holds it, or the id is registered already).
  virtual bool Register(int id, uint32_t modifiers, uint32_t virtualKey) = 0;
  virtual bool Unregister(int id) = 0;
};

// nullptr uninstalls the back end.
void SetHotkeyPlatform(HotkeyPlatform* platform);
bool RegisterHotKey(int id, uint32_t modifiers, uint32_t virtualKey);
bool UnregisterHotKey(int id);

// Where presses go; an empty handler drops them.
void SetHotkeyHandler(std::function<void(int id)> handler);
// Back ends, on the window's thread: a registered hotkey was pressed.
void DeliverHotkey(int id);
