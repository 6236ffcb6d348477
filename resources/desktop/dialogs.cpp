/*
 * Describes both dialogs as constant tables, with no code that creates a window. Each template
 * pairs a caption, font and client size with a span over its control array. The span does not own
 * the array, which therefore has to have static storage. The arrays are local to this source, so
 * other code reaches the controls through the two templates.
 */
#include "resources/desktop/dialogs.h"

namespace {

using K = ControlKind;
// These name the two trailing flags of an entry. Disabled comes after hidden, so an entry that
// sets it must also state hidden; flags left out are false.
constexpr bool kHidden = true;
constexpr bool kDisabled = true;

// Entries with kNoId share that id, so they cannot be told apart by it. The "Minimize to" items
// must keep the order of MinToTrayOption, because their indices 0 to 2 are what gets stored. Some
// rectangles depend on each other: the level meter (176 to 190 across, 103 to 184 down) sits
// inside the flat frame (174 to 191, 98 to 186), so move them together.
constexpr ControlTemplate kMainControls[] = {
    {kNoId, K::kRightText, "Server Address:", 3, 16, 56, 13},
    {kServerAddress, K::kText, "", 65, 16, 90, 13},
    {kAddressHint, K::kRightText, "(Hover to see all)", 6, 26, 50, 8},
    {kNoId, K::kRightText, "Status:", 3, 34, 56, 13},
    {kStatus, K::kColorText, " Disconnected", 65, 34, 90, 13},
    {kNoId, K::kText, "Minimize to", 216, 5, 39, 8},
    {kMinimizeTo, K::kDropList, "Tray\nTray on Start\nTask Bar", 257, 3, 58, 86},
    {kInputSelectLabel, K::kText, "Input Select:", 178, 19, 55, 8},
    {kInputSelect, K::kDropList, "", 177, 29, 124, 99},
    {kSampleRate, K::kColorText, "Audio Source:", 178, 47, 54, 8},
    {kSourceSelect, K::kDropList, "", 177, 57, 124, 101},
    {kChannelFront, K::kRadio, "Front L/R", 9, 62, 47, 10, kHidden},
    {kChannelCenter, K::kRadio, "Fr C/LFE", 59, 62, 47, 10, kHidden},
    {kChannelSide, K::kRadio, "Side L/R", 109, 62, 47, 10, kHidden},
    {kChannelBack, K::kRadio, "Back L/R", 159, 62, 47, 10, kHidden},
    {kVolumeHeading, K::kText, "Audio Output          Audio Input", 19, 84, 140, 8},
    {kVolumeFrame, K::kGroupBox, "", 8, 77, 138, 117},
    {kLevelHeading, K::kText, "Level", 173, 84, 47, 8},
    {kLevelFrame, K::kGroupBox, "", 160, 77, 45, 117},
    {kNoId, K::kFlatGroupBox, "", 174, 98, 17, 88},
    {kLevelMeter, K::kLevelMeter, "", 176, 103, 14, 81},
    {kRecordHeading, K::kText, "Record to File", 237, 84, 75, 8},
    {kRecordFrame, K::kGroupBox, "", 220, 77, 83, 48},
    {kStopButton, K::kSkinPush, "", 232, 96, 17, 14},
    {kRecordButton, K::kSkinCheck, "", 264, 96, 17, 14},
    {kPicture, K::kPicture, "", 217, 132, 93, 61},
    {kLabelTemplate, K::kCenteredText, "Label", 11, 99, 61, 8, kHidden},
    {kBalanceTemplate, K::kHorizontalSlider, "Slider1", 26, 92, 31, 15, kHidden},
    {kVolumeTemplate, K::kVerticalSlider, "Slider2", 29, 111, 27, 63, kHidden},
    {kMuteTemplate, K::kCheckBox, "Mute", 29, 176, 33, 10, kHidden},
    {kBalanceText, K::kText, "Balance", 28, 81, 36, 8, kHidden},
    {kVolumeText, K::kText, "Volume", 29, 102, 33, 8, kHidden},
    {kOkButton, K::kDefaultPushButton, "OK", 255, 23, 50, 14, kHidden, kDisabled},
    {kCancelButton, K::kPushButton, "Cancel", 260, 23, 50, 14, kHidden},
    // Under the record buttons' frame, over the top of the picture.
    {kRecordingState, K::kCenteredText, "", 220, 125, 83, 8, kHidden},
};

// In the main window's font: the Windows program's "MS Sans Serif" 8 is a
// font of its own system, which a Linux desktop replaces by whatever it has.
constexpr ControlTemplate kAboutControls[] = {
    {kAboutIcon, K::kIcon, "", 11, 17, 20, 20},
    {kAboutVersion, K::kText, "", 40, 10, 200, 8},
    {kNoId, K::kText, "Streams this computer's sound to phones on the network", 40, 23, 200, 8},
    {kNoId, K::kText, "Copyright (C) the Echoplume developers", 40, 36, 200, 8},
    {kOkButton, K::kDefaultPushButton, "OK", 253, 7, 50, 14},
};

// Both templates use this face and size. Dialog units conventionally scale with the dialog's font,
// so a change here can affect the whole layout.
constexpr const char* kDialogFont = "Arial";
constexpr int kDialogFontPoints = 10;

}  // namespace

// The controls have to fit in 320 by 200: the rightmost ends at 257 + 58 = 315 and the lowest
// frames at 77 + 117 = 194.
const DialogTemplate kMainDialogTemplate{
    resource::kMainDialog, "Echoplume Server", kDialogFont, kDialogFontPoints, 320, 200,
    kMainControls};

// The texts end at 40 + 200 = 240, clear of the OK button, which starts at 253.
const DialogTemplate kAboutDialogTemplate{
    resource::kAboutDialog, "About EchoplumeServer", kDialogFont, kDialogFontPoints, 310, 55,
    kAboutControls};
