/*
 * Turns key grabs on the X server into hotkey deliveries. Register looks up the letter's keycode,
 * grabs it and keeps a Grab entry; nativeEventFilter matches later key events against those
 * entries and calls DeliverHotkey; Unregister and the destructor send the matching ungrabs.
 * Grabbing and ungrabbing both walk LockVariants over the same roots, and the lock masks are read
 * once in the constructor, so both cover the same set.
 */
#include "app/hotkeys/xcb_hotkeys.h"

#include <xcb/xcb.h>

#include <QCoreApplication>
#include <algorithm>
#include <cstdlib>

#include "app/hotkeys/x11_keyboard.h"

namespace {

// The low eight bits of an event's state are the modifiers; the mouse buttons lie above them.
constexpr uint16_t kModifierBits = 0xFF;

}  // namespace

XcbHotkeyPlatform::XcbHotkeyPlatform(xcb_connection_t* connection) : connection_(connection) {
  for (xcb_screen_iterator_t screen = xcb_setup_roots_iterator(xcb_get_setup(connection));
       screen.rem > 0; xcb_screen_next(&screen)) {
    roots_.push_back(screen.data->root);
  }
  const X11KeyboardMap keyboard(connection);
  lockMasks_[0] = XCB_MOD_MASK_LOCK;
  lockMasks_[1] = keyboard.ModifierMask(kKeysymNumLock);
  lockMasks_[2] = keyboard.ModifierMask(kKeysymScrollLock);
  altMask_ = keyboard.ModifierMask(kKeysymAltLeft);
  if (altMask_ == 0) altMask_ = XCB_MOD_MASK_1;
  QCoreApplication::instance()->installNativeEventFilter(this);
}

XcbHotkeyPlatform::~XcbHotkeyPlatform() {
  if (QCoreApplication::instance()) QCoreApplication::instance()->removeNativeEventFilter(this);
  for (const Grab& grab : grabs_) Ungrab(grab);
  // Ungrab only queues its requests, so they are sent here.
  xcb_flush(connection_);
}

// Doubles the list for each lock: Control (0x04) with Caps Lock 0x02 and Num Lock 0x10 gives 0x04,
// 0x06, 0x14 and 0x16. A lock that no modifier carries has mask 0 and adds nothing.
std::vector<uint16_t> XcbHotkeyPlatform::LockVariants(uint16_t modifiers) const {
  std::vector<uint16_t> variants{modifiers};
  for (uint16_t lock : lockMasks_) {
    if (lock == 0) continue;
    const size_t count = variants.size();
    for (size_t i = 0; i < count; ++i) variants.push_back(variants[i] | lock);
  }
  return variants;
}

bool XcbHotkeyPlatform::Register(int id, uint32_t modifiers, uint32_t virtualKey) {
  if (virtualKey < 'A' || virtualKey > 'Z') return false;
  if (std::any_of(grabs_.begin(), grabs_.end(), [id](const Grab& g) { return g.id == id; })) {
    return false;
  }
  // The mapping is read anew for each registration; 'C' looks up 'a' + 2, which is 'c'. The grab
  // keeps the keycode, so a later ungrab names the same key even after a layout change.
  const uint8_t keycode =
      X11KeyboardMap(connection_).Keycode(kKeysymFirstLetter + (virtualKey - 'A'));
  if (keycode == 0) return false;
  uint16_t mask = 0;
  if (modifiers & MOD_ALT) mask |= altMask_;
  if (modifiers & MOD_CONTROL) mask |= XCB_MOD_MASK_CONTROL;
  if (modifiers & MOD_SHIFT) mask |= XCB_MOD_MASK_SHIFT;
  const Grab grab{id, keycode, mask, (modifiers & MOD_NOREPEAT) != 0};

  std::vector<xcb_void_cookie_t> requests;
  for (uint32_t root : roots_) {
    for (uint16_t variant : LockVariants(mask)) {
      // The events go to the root window, so to this filter, not to Qt's windows.
      requests.push_back(xcb_grab_key_checked(connection_, 0, root, variant, keycode,
                                              XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    }
  }
  bool granted = true;
  for (xcb_void_cookie_t request : requests) {
    if (xcb_generic_error_t* error = xcb_request_check(connection_, request)) {
      granted = false;  // BadAccess: another client holds it
      free(error);
    }
  }
  if (!granted) {
    // Some variants may have been granted although another one failed.
    Ungrab(grab);
    xcb_flush(connection_);
    return false;
  }
  grabs_.push_back(grab);
  return true;
}

bool XcbHotkeyPlatform::Unregister(int id) {
  const auto found =
      std::find_if(grabs_.begin(), grabs_.end(), [id](const Grab& g) { return g.id == id; });
  if (found == grabs_.end()) return false;
  Ungrab(*found);
  grabs_.erase(found);
  xcb_flush(connection_);
  return true;
}

// Only this client's grabs go; another client's grab of the same key stays.
void XcbHotkeyPlatform::Ungrab(const Grab& grab) {
  for (uint32_t root : roots_) {
    for (uint16_t variant : LockVariants(grab.modifiers)) {
      xcb_ungrab_key(connection_, grab.keycode, root, variant);
    }
  }
}

bool XcbHotkeyPlatform::nativeEventFilter(const QByteArray& eventType, void* message,
                                          qintptr* /*result*/) {
  if (eventType != "xcb_generic_event_t") return false;
  const auto* event = static_cast<const xcb_generic_event_t*>(message);
  // The top bit only marks events that a client sent.
  const uint8_t type = event->response_type & 0x7F;
  if (type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE) return false;
  const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(event);
  if (std::find(roots_.begin(), roots_.end(), key->event) == roots_.end()) return false;
  const uint16_t locks = lockMasks_[0] | lockMasks_[1] | lockMasks_[2];
  for (Grab& grab : grabs_) {
    if (grab.keycode != key->detail) continue;
    if (type == XCB_KEY_RELEASE) {
      // The modifiers are not compared, as the user may let go of Ctrl before the letter.
      if (!grab.held) continue;
      grab.held = false;
      grab.lastRelease = key->time;
      return true;
    }
    if ((key->state & kModifierBits & ~locks) != grab.modifiers) continue;
    const bool repeat = grab.held || key->time == grab.lastRelease;
    grab.held = true;
    // A repeat held back here is consumed all the same.
    if (!(grab.noRepeat && repeat)) DeliverHotkey(grab.id);
    return true;
  }
  return false;
}
