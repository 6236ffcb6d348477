// The X server's keyboard: keysyms by keycode, and the modifier a key sets.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <vector>

inline constexpr xcb_keysym_t kKeysymNumLock = 0xFF7F;
inline constexpr xcb_keysym_t kKeysymScrollLock = 0xFF14;
inline constexpr xcb_keysym_t kKeysymAltLeft = 0xFFE9;
inline constexpr xcb_keysym_t kKeysymFirstLetter = 'a';  // a to z follow

class X11KeyboardMap {
 public:
  // Reads the mapping now; empty when the server does not answer.
  explicit X11KeyboardMap(xcb_connection_t* connection);

  // The first keycode that has `keysym`, or 0.
  uint8_t Keycode(xcb_keysym_t keysym) const;
  bool Has(uint8_t keycode, xcb_keysym_t keysym) const;
  // The modifier mask a key with `keysym` sets, or 0 when none does.
  uint16_t ModifierMask(xcb_keysym_t keysym) const;

 private:
  xcb_connection_t* const connection_;
  uint8_t first_ = 0;
  uint8_t perKeycode_ = 0;
  std::vector<xcb_keysym_t> keysyms_;
};
