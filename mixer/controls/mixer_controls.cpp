#include "mixer/controls/mixer_controls.h"

#include <QWheelEvent>
#include <algorithm>
#include <cstdlib>

namespace {
constexpr uint32_t kVolumeTicks = 6;
// A wheel's notch, in eighths of a degree.
constexpr int kWheelNotch = 120;
constexpr uint32_t kQuietestBalanceLevel = 15;

int Position(uint32_t position) {
  return static_cast<int>(position);
}
}  // namespace

CMixerSliderCtrl::CMixerSliderCtrl(QWidget* parent) : QSlider(Qt::Vertical, parent) {
  // The minimum at the top, and the arrow keys and the wheel move the way
  // the handle goes on screen.
  setInvertedAppearance(true);
  setInvertedControls(true);
  setSingleStep(static_cast<int>(kVolumeStep));
}

void CMixerSliderCtrl::wheelEvent(QWheelEvent* event) {
  if (event->modifiers() & (Qt::ControlModifier | Qt::ShiftModifier)) {
    QSlider::wheelEvent(event);
    return;
  }
  wheelEighths_ += event->angleDelta().y();
  const int notches = wheelEighths_ / kWheelNotch;
  wheelEighths_ -= notches * kWheelNotch;
  // Up is louder: towards the minimum at the top.
  for (int n = 0; n < std::abs(notches); ++n) {
    triggerAction(notches > 0 ? SliderSingleStepSub : SliderSingleStepAdd);
  }
  event->accept();
}

void CMixerSliderCtrl::Bind(const MixerControl& control, uint32_t /*channels*/,
                            const uint32_t values[2]) {
  minimum_ = control.minimum;
  maximum_ = control.maximum;
  range_ = maximum_ - minimum_;
  setRange(0, Position(range_));
  setTickInterval(Position(range_ / kVolumeTicks));
  setPageStep(Position(range_ / 5));  // a trackbar's page is a fifth of its range
  setValue(Position(range_ - std::max(values[0], values[1])));
}

uint32_t CMixerSliderCtrl::GetVolume(uint32_t* volume, uint32_t* range) const {
  // During a drag the position leads the value.
  *volume = range_ - static_cast<uint32_t>(sliderPosition());
  *range = range_;
  return *volume;
}

uint32_t CMixerSliderCtrl::SetVolume(uint32_t a, uint32_t b) {
  const uint32_t volume = std::max(a, b);
  setValue(Position(range_ - volume));
  return volume;
}

CMixerSliderHorz::CMixerSliderHorz(QWidget* parent) : QSlider(Qt::Horizontal, parent) {}

void CMixerSliderHorz::Bind(const MixerControl& control, uint32_t channels,
                            const uint32_t values[2]) {
  minimum_ = control.minimum;
  maximum_ = control.maximum;
  range_ = maximum_ - minimum_;
  fullRange_ = 2 * range_;
  if (channels < 2) return;
  setRange(0, Position(fullRange_));
  setTickInterval(Position(range_));
  leftWeight_ = values[0] != 0 ? values[0] : 1;
  rightWeight_ = values[1] != 0 ? values[1] : 1;
  SetBalance(leftWeight_, rightWeight_);
}

uint32_t CMixerSliderHorz::GetBalance(uint32_t* left, uint32_t* right, uint32_t* fullRange) const {
  const uint32_t position = static_cast<uint32_t>(sliderPosition());
  *fullRange = fullRange_;
  // Never bound to a control: no balance to apply (and nothing to divide by).
  if (range_ == 0) return position;
  const uint32_t level = std::max(*left, *right);
  if (position <= range_) {
    *left = level;
    *right = level * position / range_;
  } else {
    *right = level;
    *left = (fullRange_ - position) * level / range_;
  }
  return position;
}

void CMixerSliderHorz::SetBalance(uint32_t left, uint32_t right) {
  // Disabled by the group itself, not by a disabled window around it.
  if (!isEnabledTo(parentWidget())) {
    setValue((minimum() + maximum()) / 2);
    return;
  }
  if (left > kQuietestBalanceLevel || right > kQuietestBalanceLevel) {
    leftWeight_ = std::max(left, 1u);
    rightWeight_ = std::max(right, 1u);
  }
  uint32_t position;
  if (leftWeight_ > rightWeight_) {
    const uint32_t l = std::max(left, leftWeight_);
    const uint32_t r = std::max(right, rightWeight_);
    position = range_ - (l * range_ - r * range_) / l;
  } else {
    const uint32_t r = std::max(right, rightWeight_);
    const uint32_t l = std::max(left, leftWeight_);
    position = (r * range_ - l * range_) / r + range_;
  }
  setValue(Position(position));
}
