// Global hotkeys on X11: a registration grabs its key on every root window
// of Qt's own xcb connection, once for each combination of the lock keys
// (Caps Lock, Num Lock, Scroll Lock) with the asked modifiers, so the
// hotkey works whichever locks are on. A grab another client holds already
// makes the registration fail and leaves nothing grabbed. Presses arrive in
// Qt's native event filter, on the window's thread. With MOD_NOREPEAT a held
// key gives one press: the server's auto-repeat sends either presses without
// releases, or a release and a press with the same time stamp.
#pragma once

#include <QAbstractNativeEventFilter>
#include <cstdint>
#include <vector>

#include "app/hotkeys/hotkey_platform.h"

struct xcb_connection_t;

class XcbHotkeyPlatform final : public HotkeyPlatform, private QAbstractNativeEventFilter {
 public:
  // Filters the application's native events from here on.
  explicit XcbHotkeyPlatform(xcb_connection_t* connection);
  // Releases every grab.
  ~XcbHotkeyPlatform() override;

  bool Register(int id, uint32_t modifiers, uint32_t virtualKey) override;
  bool Unregister(int id) override;

 private:
  struct Grab {
    int id;
    uint8_t keycode;
    uint16_t modifiers;  // X11 modifier mask without the locks
    bool noRepeat;
    bool held = false;
    uint32_t lastRelease = 0;  // server time
  };

  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;
  // The modifier masks with every combination of the locks.
  std::vector<uint16_t> LockVariants(uint16_t modifiers) const;
  void Ungrab(const Grab& grab);

  xcb_connection_t* const connection_;
  std::vector<uint32_t> roots_;
  uint16_t lockMasks_[3] = {};  // Caps Lock, Num Lock, Scroll Lock
  uint16_t altMask_ = 0;
  std::vector<Grab> grabs_;
};
