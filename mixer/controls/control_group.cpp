/*
 * Builds the label, sliders and mute box of a mixer line and carries values between those windows
 * and the mixer. Build() makes the columns through BuildColumn(), which offers the line's controls
 * to the Create methods; these make a window once per column and record it in items_. From then on
 * items_ is the map in both directions: OnControlChanged() goes from a window id to a mixer
 * control, OnMixerControlChanged() from a mixer control to the windows of its column. The balance
 * slider is hidden but holds the left/right ratio that a volume change keeps.
 */
#include "mixer/controls/control_group.h"

#include <QCheckBox>
#include <algorithm>

#include "resources/desktop/dialogs.h"

namespace {

// Balance, volume and mute; the label is not an item.
constexpr uint32_t kItemsPerColumn = 3;
constexpr int kVolumeTicks = 6;
// The windows show the first two channels of a control.
constexpr size_t kShownChannels = 2;

// The template's style, as far as the window's class has one.
void CopyStyle(const QWidget* pattern, QWidget* window) {
  if (auto* from = qobject_cast<const QSlider*>(pattern)) {
    static_cast<QSlider*>(window)->setTickPosition(from->tickPosition());
  } else if (auto* from = qobject_cast<const QLabel*>(pattern)) {
    static_cast<QLabel*>(window)->setAlignment(from->alignment());
  }
}

}  // namespace

// The windows are also children of the parent, which would delete them itself, so the group has to
// go before the parent does.
CControlGroup::~CControlGroup() {
  for (size_t column = 0; column < labels_.size(); ++column) {
    delete labels_[column];
    delete balanceSliders_[column];
    delete volumeSliders_[column];
    delete muteBoxes_[column];
  }
}

int CControlGroup::Build(CMixer* mixer, int destination, QWidget* parent, int x, int columnWidth,
                         int firstControlId, bool input) {
  mixer_ = mixer;
  parent_ = parent;
  nextControlId_ = firstControlId;
  items_.clear();
  column_ = -1;

  // Taken off here and added back with the first column. With x 10 and width 50, a column sits at
  // 10 and the result is 60; an input without readable sources returns 10, taking no room.
  x -= columnWidth;
  MixerLine line;
  if (mixer->GetDestinationLine(destination, &line) < 0) return x + 2 * columnWidth;
  if (!input) {
    x += columnWidth;
    BuildColumn(line, x);
    return x + columnWidth;
  }
  const int sourceCount = mixer->GetSourceCount(destination);
  for (int k = 0; k < sourceCount; ++k) {
    MixerLine source;
    // A source that cannot be read gets no column, so column numbers may differ from the mixer's
    // source indexes.
    if (mixer->GetSourceLine(destination, k, &source) < 0) continue;
    // The source columns lie on top of each other, one column width in.
    if (column_ < 0) x += columnWidth;
    BuildColumn(source, x);
  }
  return x + columnWidth;
}

void CControlGroup::BuildColumn(const MixerLine& line, int x) {
  ++column_;
  QLabel* text = CreateFromTemplate<QLabel>(kLabelTemplate, x, true);
  // Keeps a line name containing markup from being shown as rich text.
  text->setTextFormat(Qt::PlainText);
  text->setText(QString::fromStdString(line.name));
  labels_.push_back(text);
  // Empty slots keep the four lists the same length, so column_ indexes them all; the Create
  // methods fill them.
  balanceSliders_.push_back(nullptr);
  volumeSliders_.push_back(nullptr);
  muteBoxes_.push_back(nullptr);

  // Offers the line's controls in order until one binds.
  const auto offer = [&](const auto& create) {
    // The first control offered creates the window whatever its type, so a line with a volume but
    // no mute control still gets an unbound box.
    for (const MixerControl& control : line.controls) {
      std::vector<uint32_t> values;
      ReadValue(control.id, &values);
      if (create(control, values.data()) == 1) return;
    }
  };
  offer([&](const MixerControl& control, const uint32_t* values) {
    return CreateBalanceSlider(control, values, line.channels, x);
  });
  CMixerSliderHorz* balance = balanceSliders_[column_];
  if (line.channels < 2) balance->setEnabled(false);
  balance->hide();
  offer([&](const MixerControl& control, const uint32_t* values) {
    return CreateVolumeSlider(control, values, line.channels, x);
  });
  offer([&](const MixerControl& control, const uint32_t* values) {
    return CreateMuteBox(control, values, x);
  });
}

int CControlGroup::CreateBalanceSlider(const MixerControl& control, const uint32_t values[2],
                                       uint32_t channels, int x) {
  // A reference to the column's slot, so the new window is stored in balanceSliders_ and a second
  // offer finds it.
  CMixerSliderHorz*& slider = balanceSliders_[column_];
  if (!slider) {
    slider = CreateFromTemplate<CMixerSliderHorz>(kBalanceTemplate, x, true);
    const int middle = (slider->minimum() + slider->maximum()) / 2;
    slider->setValue(middle);
    slider->setTickInterval(middle - slider->minimum());
    AddItem(kBalanceControl, slider);
  }
  if (control.type != MIXERCONTROL_CONTROLTYPE_VOLUME) return -1;
  slider->Bind(control, channels, values);
  // One kind is offered to the end before the next starts, so the last item is this slider's.
  items_.back().mixerControlId = control.id;
  return 1;
}

int CControlGroup::CreateVolumeSlider(const MixerControl& control, const uint32_t values[2],
                                      uint32_t channels, int x) {
  CMixerSliderCtrl*& slider = volumeSliders_[column_];
  if (!slider) {
    slider = CreateFromTemplate<CMixerSliderCtrl>(kVolumeTemplate, x, false);
    // The minimum is the top of the inverted slider, the loudest position.
    slider->setValue(slider->minimum());
    slider->setTickInterval((slider->maximum() - slider->minimum()) / kVolumeTicks);
    AddItem(kVolumeControl, slider);
  }
  if (control.type != MIXERCONTROL_CONTROLTYPE_VOLUME) return -1;
  slider->Bind(control, channels, values);
  items_.back().mixerControlId = control.id;
  return 1;
}

int CControlGroup::CreateMuteBox(const MixerControl& control, const uint32_t values[2], int x) {
  CMixerCheckBoxMute*& box = muteBoxes_[column_];
  if (!box) {
    box = CreateFromTemplate<CMixerCheckBoxMute>(kMuteTemplate, x, true);
    box->setText(QStringLiteral("Mute"));
    AddItem(kMuteControl, box);
  }
  if (control.type != MIXERCONTROL_CONTROLTYPE_MUTE) return -1;
  box->setChecked(values[0] != 0);
  items_.back().mixerControlId = control.id;
  return 1;
}

// Finds the template among the parent's direct children by its number as object name; without one
// the window keeps its default geometry and style. New windows are named the same way, so their
// ids must not meet a template's, or a later lookup could find the wrong one.
template <class Window>
Window* CControlGroup::CreateFromTemplate(int templateId, int x, bool templateFont) {
  const QWidget* pattern =
      parent_->findChild<QWidget*>(QString::number(templateId), Qt::FindDirectChildrenOnly);
  auto* window = new Window(parent_);
  if (pattern) {
    window->setGeometry(pattern->geometry().translated(x, 0));
    if (templateFont) window->setFont(pattern->font());
    CopyStyle(pattern, window);
  }
  window->setObjectName(QString::number(nextControlId_++));
  window->show();
  return window;
}

void CControlGroup::AddItem(uint32_t kind, QWidget* window) {
  const uint32_t windowId = window->objectName().toUInt();
  items_.push_back({windowId, kUnboundControl, static_cast<uint32_t>(column_), kind, window});
  // The user's own actions only; changes the program makes are not written back.
  if (auto* slider = qobject_cast<QAbstractSlider*>(window)) {
    // actionTriggered comes after the slider's position has moved but before its value has, which
    // is why the sliders are read by position. The id is captured, not the item, since items_ may
    // move its contents as it grows.
    QObject::connect(slider, &QAbstractSlider::actionTriggered, slider,
                     [this, windowId] { OnControlChanged(static_cast<int>(windowId)); });
  } else if (auto* box = qobject_cast<QAbstractButton*>(window)) {
    QObject::connect(box, &QAbstractButton::clicked, box,
                     [this, windowId] { OnControlChanged(static_cast<int>(windowId)); });
  }
}

const ControlItem* CControlGroup::FindItem(uint32_t windowId) const {
  for (const ControlItem& item : items_) {
    if (item.windowId == windowId) return &item;
  }
  return nullptr;
}

int CControlGroup::ReadValue(uint32_t mixerControlId, std::vector<uint32_t>* values) const {
  const int result = mixer_->GetControlValue(mixerControlId, values);
  if (values->size() < kShownChannels) values->resize(kShownChannels, 0);
  return result;
}

int CControlGroup::OnControlChanged(int windowId) {
  const ControlItem* item = FindItem(static_cast<uint32_t>(windowId));
  if (!item) return -1;
  CMixerSliderCtrl* volume = nullptr;
  CMixerSliderHorz* balance = nullptr;
  CMixerCheckBoxMute* mute = nullptr;
  FindColumnControls(static_cast<int>(item->column), &volume, &balance, &mute);
  std::vector<uint32_t> values(kShownChannels, 0);
  uint32_t range = 0;
  switch (item->kind) {
    case kBalanceControl:
      if (balance) {
        // The mixer's louder channel sets the level. With range 100 and values 80 and 20, position
        // 50 gives 80 left and 40 right.
        ReadValue(item->mixerControlId, &values);
        balance->GetBalance(&values[0], &values[1], &range);
        values.resize(kShownChannels);
        return mixer_->SetControlValue(item->mixerControlId, values);
      }
      break;
    case kVolumeControl:
      if (volume) {
        volume->GetVolume(&values[0], &range);
        values[1] = values[0];
        // Lowers one side by the hidden slider's ratio: volume 80 with range 100 and position 150
        // gives 40 left and 80 right. An unbound balance leaves both equal.
        if (balance) balance->GetBalance(&values[0], &values[1], &range);
        mixer_->SetControlValue(item->mixerControlId, values);
      }
      break;
    case kMuteControl: {
      const uint32_t muted = static_cast<QCheckBox*>(item->window)->isChecked() ? 1 : 0;
      values[0] = values[1] = muted;
      mixer_->SetControlValue(item->mixerControlId, values);
      break;
    }
    default:
      return -1;
  }
  return 0;
}

int CControlGroup::OnMixerControlChanged(uint32_t mixerControlId) {
  std::vector<uint32_t> values;
  if (ReadValue(mixerControlId, &values) < 0) return -1;
  // A volume control is bound to both sliders and the balance item comes first, so either kind
  // stands for the pair below.
  const auto bound = std::find_if(items_.begin(), items_.end(), [&](const ControlItem& item) {
    return item.mixerControlId == mixerControlId;
  });
  if (bound == items_.end()) return -1;
  CMixerSliderCtrl* volume = nullptr;
  CMixerSliderHorz* balance = nullptr;
  CMixerCheckBoxMute* mute = nullptr;
  FindColumnControls(static_cast<int>(bound->column), &volume, &balance, &mute);
  const uint32_t first = values[0];
  const uint32_t second = values[1];
  if (bound->kind == kBalanceControl || bound->kind == kVolumeControl) {
    if (volume) volume->SetVolume(first, second);
    if (balance) balance->SetBalance(first, second);
  } else if (bound->kind == kMuteControl && mute) {
    mute->setChecked(first != 0 || second != 0);
  }
  return 0;
}

int CControlGroup::FindColumnControls(int column, CMixerSliderCtrl** volume,
                                      CMixerSliderHorz** balance, CMixerCheckBoxMute** mute) const {
  int found = 0;
  for (const ControlItem& item : items_) {
    if (found == static_cast<int>(kItemsPerColumn)) break;
    if (item.column != static_cast<uint32_t>(column)) continue;
    // The casts hold because AddItem() is given each kind only with its own class.
    switch (item.kind) {
      case kBalanceControl:
        *balance = static_cast<CMixerSliderHorz*>(item.window);
        break;
      case kVolumeControl:
        *volume = static_cast<CMixerSliderCtrl*>(item.window);
        break;
      case kMuteControl:
        *mute = static_cast<CMixerCheckBoxMute*>(item.window);
        break;
    }
    ++found;
  }
  return found;
}

void CControlGroup::ShowSourceColumn(int column) {
  for (size_t c = 0; c < labels_.size(); ++c) {
    // A number without a column, such as -1, hides the labels and volume sliders of all columns.
    const bool shown = c == static_cast<size_t>(column);
    labels_[c]->setVisible(shown);
    if (volumeSliders_[c]) volumeSliders_[c]->setVisible(shown);
  }
}
