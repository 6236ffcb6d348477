/*
 * Turns a hotkey id into a change of a column 0 widget, then passes the number held in that
 * widget's object name to the group's change handler.
 */
#include "app/hotkeys/global_hotkeys.h"

#include <algorithm>

#include "app/hotkeys/hotkey_platform.h"
#include "mixer/controls/control_group.h"

void RegisterGlobalHotkeys(bool on) {
  if (on) {
    // Without MOD_NOREPEAT a held key would keep flipping the mute; the volume keys omit it so
    // that holding them keeps stepping.
    RegisterHotKey(kHotkeyMute, MOD_ALT | MOD_NOREPEAT, kHotkeyMute);
    RegisterHotKey(kHotkeyVolumeDown, MOD_ALT, kHotkeyVolumeDown);
    RegisterHotKey(kHotkeyVolumeUp, MOD_ALT, kHotkeyVolumeUp);
  } else {
    UnregisterHotKey(kHotkeyMute);
    UnregisterHotKey(kHotkeyVolumeDown);
    UnregisterHotKey(kHotkeyVolumeUp);
  }
}

void OnGlobalHotkey(int id, CControlGroup* outputGroup) {
  if (!outputGroup) return;
  CMixerSliderCtrl* volume = nullptr;
  CMixerSliderHorz* balance = nullptr;
  CMixerCheckBoxMute* mute = nullptr;
  outputGroup->FindColumnControls(0, &volume, &balance, &mute);
  QWidget* changed = nullptr;
  if ((id == kHotkeyVolumeDown || id == kHotkeyVolumeUp) && volume) {
    uint32_t level = 0;
    uint32_t range = 0;
    volume->GetVolume(&level, &range);
    // Unsigned levels: taking off at most the level itself stops at 0 instead of wrapping, so with
    // a step of 10, level 4 gives 0.
    level = id == kHotkeyVolumeDown ? level - std::min(level, kVolumeStep)
                                    : std::min(level + kVolumeStep, range);
    volume->SetVolume(level, level);
    changed = volume;
  } else if (id == kHotkeyMute && mute) {
    mute->setChecked(!mute->isChecked());
    changed = mute;
  }
  if (changed) outputGroup->OnControlChanged(changed->objectName().toInt());
}
