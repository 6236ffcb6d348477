// Alt+O, Alt+K and Alt+M: the output volume up and down and its mute, from
// any program, acting on the output control group exactly as the user's own
// move of its slider or click of its box would.
#pragma once

#include <cstdint>

#include "app/hotkeys/hotkey_platform.h"

class CControlGroup;

// Each id is the virtual-key code of its key.
inline constexpr int kHotkeyVolumeUp = 'O';
inline constexpr int kHotkeyVolumeDown = 'K';
inline constexpr int kHotkeyMute = 'M';
inline constexpr HotkeyPurpose kGlobalHotkeyPurposes[] = {
    {kHotkeyVolumeUp, "raise-output-volume", "Raise the output volume"},
    {kHotkeyVolumeDown, "lower-output-volume", "Lower the output volume"},
    {kHotkeyMute, "switch-output-mute", "Switch output mute"},
};

// on: registers M, K, then O; off: unregisters 77, 75 and 79. A combination
// another program holds does nothing here.
void RegisterGlobalHotkeys(bool on);
// A press of hotkey `id`: steps the volume slider of column 0 or inverts its
// mute box, and writes that to the mixer. Nothing without the group.
void OnGlobalHotkey(int id, CControlGroup* outputGroup);
