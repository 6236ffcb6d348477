// The desktop program's dialog templates: the main window (dialog 102) and
// the About box (dialog 100), each control with its id, kind, text and
// rectangle in dialog units, and the ids of the pictures and strings.
#pragma once

#include <span>

namespace resource {
inline constexpr int kMainDialog = 102;
inline constexpr int kAboutDialog = 100;
inline constexpr int kIconConnected = 128;  // the program's icon; the tray while connected
inline constexpr int kIconDisconnected = 140;
inline constexpr int kPicture = 133;
inline constexpr const char* kAboutMenuText = "&About Echoplume Server...";  // string 101
}  // namespace resource

// Control ids of the main window.
enum ControlId : int {
  kNoId = -1,
  kOkButton = 1,
  kCancelButton = 2,
  kMuteTemplate = 1000,
  kServerAddress = 1002,
  kStatus = 1003,
  kVolumeHeading = 1004,
  kLabelTemplate = 1005,
  kBalanceText = 1006,
  kBalanceTemplate = 1007,
  kVolumeText = 1008,
  kVolumeTemplate = 1009,
  kInputSelect = 1010,
  kSourceSelect = 1011,
  kVolumeFrame = 1012,
  kLevelMeter = 1013,
  kInputSelectLabel = 1014,
  kSampleRate = 1015,
  kPicture = 1016,
  kLevelHeading = 1017,
  kRecordHeading = 1018,
  kLevelFrame = 1019,
  kRecordFrame = 1020,
  kStopButton = 1022,
  kRecordButton = 1023,
  kRecordingState = 1024,  // what records and for how long, while it does
  kMinimizeTo = 1026,
  kChannelFront = 1030,
  kChannelCenter = 1031,
  kChannelSide = 1032,
  kChannelBack = 1033,
  kAddressHint = 1034,
  kAboutIcon = 1100,     // the About box's icon
  kAboutVersion = 1101,  // the About box's version line
};

enum class ControlKind {
  kText,          // left-aligned static text
  kRightText,     // right-aligned static text
  kCenteredText,  // centred static text
  kColorText,     // static text with a colour of its own (CColorStatic)
  kDropList,      // drop-down list
  kRadio,         // radio button; the radios of one dialog form one group
  kGroupBox,      // rounded group box (CxGroupBox)
  kFlatGroupBox,  // plain one-line frame
  kLevelMeter,    // CPeakMeterCtrl
  kSkinPush,      // bitmap push button (CxSkinButton)
  kSkinCheck,     // bitmap push-like check box (CxSkinButton)
  kPicture,       // static picture, as large as its bitmap
  kIcon,          // static icon
  kHorizontalSlider,
  kVerticalSlider,  // marks on both sides
  kCheckBox,
  kPushButton,
  kDefaultPushButton,
};

struct ControlTemplate {
  int id;
  ControlKind kind;
  const char* text;         // a drop-down list's items, one a line
  int x, y, width, height;  // dialog units
  bool hidden = false;
  bool disabled = false;
};

struct DialogTemplate {
  int id;
  const char* caption;
  const char* fontFace;
  int fontPoints;
  int width, height;  // client area, dialog units
  std::span<const ControlTemplate> controls;
};

extern const DialogTemplate kMainDialogTemplate;
extern const DialogTemplate kAboutDialogTemplate;
