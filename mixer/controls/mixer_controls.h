// The windows bound to mixer controls: a vertical volume slider, a horizontal
// balance slider and a mute check box.
//
// They stand for the Win32 trackbar (CSliderCtrl) and check box (CButton) of
// MFC. A trackbar's range, position and tick messages are QSlider's range,
// value and tick interval (Qt draws evenly spaced ticks; ticks at
// i x range / 6 become an interval of range / 6). The volume slider shows
// its minimum at the top, as a vertical trackbar does, so a louder setting
// sits higher; an arrow key or a wheel notch moves it by kVolumeStep, Page Up
// and Page Down by a fifth of its range. Positions and channel values are unsigned 32-bit as the
// mixer reports them; slider ranges stay below 2^31, as every mixer control here (0..65535) does.
#pragma once

#include <QCheckBox>
#include <QSlider>
#include <cstdint>

#include "mixer/mixer.h"

// The volume slider's step for an arrow key or a wheel notch, as for the
// global hotkeys: in its units, which run from 0 to the bound control's range.
inline constexpr uint32_t kVolumeStep = 4096;

class CMixerSliderCtrl final : public QSlider {
 public:
  explicit CMixerSliderCtrl(QWidget* parent);

  // Takes the control's bounds, range 0 to maximum - minimum, and shows the
  // louder of the two channel values.
  void Bind(const MixerControl& control, uint32_t channels, const uint32_t values[2]);
  // The volume shown, range minus position; *range is the slider's range.
  uint32_t GetVolume(uint32_t* volume, uint32_t* range) const;
  // Shows the louder of a and b and returns it.
  uint32_t SetVolume(uint32_t a, uint32_t b);

 protected:
  // A notch of the wheel is one step (kVolumeStep), whatever the desktop's
  // lines per notch; with Ctrl or Shift a page, as Qt has it.
  void wheelEvent(QWheelEvent* event) override;

 private:
  int wheelEighths_ = 0;  // of a degree, short of a notch
  uint32_t minimum_ = 0;
  uint32_t maximum_ = 0;
  uint32_t range_ = 0;
};

// Position 0 is all left, range the middle (equal levels), 2 x range all right.
class CMixerSliderHorz final : public QSlider {
 public:
  explicit CMixerSliderHorz(QWidget* parent);

  void Bind(const MixerControl& control, uint32_t channels, const uint32_t values[2]);
  // Spreads the larger of *left and *right over the two channels by the
  // position; returns the position, *fullRange twice the control's range.
  uint32_t GetBalance(uint32_t* left, uint32_t* right, uint32_t* fullRange) const;
  // Shows the balance of two channel levels. Levels of 15 and below are too
  // quiet to show one, so the balance last shown stays.
  void SetBalance(uint32_t left, uint32_t right);

 private:
  uint32_t minimum_ = 0;
  uint32_t maximum_ = 0;
  uint32_t range_ = 0;
  uint32_t fullRange_ = 0;
  uint32_t leftWeight_ = 1;
  uint32_t rightWeight_ = 1;
};

// A click reaches the control group that created the box.
class CMixerCheckBoxMute final : public QCheckBox {
 public:
  using QCheckBox::QCheckBox;
};
