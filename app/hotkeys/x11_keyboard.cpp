/*
 * Translates between keysyms and the X server's keycodes and modifier bits. The constructor
 * fetches the keyboard table once, and Keycode and Has search that copy, while ModifierMask asks
 * the server anew on each call and matches its answer against the copy through Has.
 */
#include "app/hotkeys/x11_keyboard.h"

#include <algorithm>
#include <cstdlib>

X11KeyboardMap::X11KeyboardMap(xcb_connection_t* connection) : connection_(connection) {
  const xcb_setup_t* setup = xcb_get_setup(connection);
  first_ = setup->min_keycode;
  const uint8_t count = setup->max_keycode - setup->min_keycode + 1;
  xcb_get_keyboard_mapping_reply_t* reply = xcb_get_keyboard_mapping_reply(
      connection, xcb_get_keyboard_mapping(connection, first_, count), nullptr);
  // With no reply the table stays empty, so Keycode returns 0 for every keysym.
  if (!reply) return;
  perKeycode_ = reply->keysyms_per_keycode;
  const xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(reply);
  keysyms_.assign(keysyms, keysyms + xcb_get_keyboard_mapping_keysyms_length(reply));
  free(reply);
}

uint8_t X11KeyboardMap::Keycode(xcb_keysym_t keysym) const {
  const auto found = std::find(keysyms_.begin(), keysyms_.end(), keysym);
  if (found == keysyms_.end() || perKeycode_ == 0) return 0;
  // Each keycode owns perKeycode_ consecutive entries: with first_ 8 and 7 per keycode, index 215
  // is row 30, keycode 38.
  return static_cast<uint8_t>(first_ + (found - keysyms_.begin()) / perKeycode_);
}

bool X11KeyboardMap::Has(uint8_t keycode, xcb_keysym_t keysym) const {
  if (keycode < first_ || perKeycode_ == 0) return false;
  const size_t start = static_cast<size_t>(keycode - first_) * perKeycode_;
  for (size_t i = start; i < start + perKeycode_ && i < keysyms_.size(); ++i) {
    if (keysyms_[i] == keysym) return true;
  }
  return false;
}

uint16_t X11KeyboardMap::ModifierMask(xcb_keysym_t keysym) const {
  xcb_get_modifier_mapping_reply_t* reply =
      xcb_get_modifier_mapping_reply(connection_, xcb_get_modifier_mapping(connection_), nullptr);
  if (!reply) return 0;
  const xcb_keycode_t* keycodes = xcb_get_modifier_mapping_keycodes(reply);
  const int perModifier = reply->keycodes_per_modifier;
  uint16_t mask = 0;
  for (int modifier = 0; modifier < 8 && mask == 0; ++modifier) {
    for (int k = 0; k < perModifier; ++k) {
      const xcb_keycode_t keycode = keycodes[modifier * perModifier + k];
      // Keycode 0 marks an unused slot. A match in row 3 gives 1 << 3 = 0x08, and the outer loop
      // then stops.
      if (keycode != 0 && Has(keycode, keysym)) mask = static_cast<uint16_t>(1u << modifier);
    }
  }
  // The keycodes point into the reply, so it is freed only after the search.
  free(reply);
  return mask;
}
