#include "mixer/controls/control_group.h"

#include <QCheckBox>
#include <algorithm>
#include <functional>

#include "resources/desktop/dialogs.h"

namespace {

constexpr uint32_t kItemsPerColumn = 3;
constexpr int kVolumeTicks = 6;
constexpr uint32_t kTwoChannelBytes = 2 * sizeof(uint32_t);

// The template's style, as far as the window's class has one.
void CopyStyle(const QWidget* pattern, QWidget* window) {
  if (auto* from = qobject_cast<const QSlider*>(pattern)) {
    static_cast<QSlider*>(window)->setTickPosition(from->tickPosition());
  } else if (auto* from = qobject_cast<const QLabel*>(pattern)) {
    static_cast<QLabel*>(window)->setAlignment(from->alignment());
  }
}

}  // namespace

CControlGroup::~CControlGroup() {
  for (uint32_t column = 0; column < columnCount_; ++column) {
    delete labels_[column];
    delete balanceSliders_[column];
    delete volumeSliders_[column];
    delete muteBoxes_[column];
  }
}

int CControlGroup::Build(CMixer* mixer, int destination, QWidget* parent, int x, int columnWidth,
                         int rowStep, int firstControlId, bool input) {
  mixer_ = mixer;
  parent_ = parent;
  nextControlId_ = firstControlId;
  columnCount_ = static_cast<uint32_t>(std::max(mixer->GetSourceCount(destination) + 1, 0));
  labels_ = std::make_unique<QLabel*[]>(columnCount_);
  balanceSliders_ = std::make_unique<CMixerSliderHorz*[]>(columnCount_);
  volumeSliders_ = std::make_unique<CMixerSliderCtrl*[]>(columnCount_);
  muteBoxes_ = std::make_unique<CMixerCheckBoxMute*[]>(columnCount_);
  items_ = std::make_unique<ControlItem[]>(columnCount_ * kItemsPerColumn);
  itemCount_ = 0;

  x -= columnWidth;
  int y = -rowStep;
  column_ = -1;
  MIXERLINEA line;
  if (mixer->GetDestinationLine(destination, &line) < 0) return x + 2 * columnWidth;

  const int controlCount = mixer->GetDestinationControlCount(destination);
  if (controlCount > 0 && !input) {
    if (line.dwComponentType == MIXERLINE_COMPONENTTYPE_DST_SPEAKERS) {
      x += columnWidth;
      y += rowStep;
    }
    BuildColumn(
        QString::fromUtf8(line.szName), line, controlCount,
        [&](int j, MIXERCONTROLA* out) {
          return mixer->GetDestinationControl(destination, j, out) >= 0;
        },
        [&](int j, void* buffer, uint32_t* size) {
          return mixer->GetDestinationControlValue(destination, j, buffer, size);
        },
        x, y, false);
  }

  int sourceCount = mixer->GetSourceCount(destination);
  if (!input) sourceCount = std::min(sourceCount, 1);
  const int firstSourceColumn = column_;
  for (int k = 0; k < sourceCount; ++k) {
    const int controls = mixer->GetSourceControlCount(destination, k);
    MIXERLINEA source;
    if (controls <= 0 || mixer->GetSourceLine(destination, k, &source) < 0) continue;
    if (column_ == firstSourceColumn) {
      x += columnWidth;
      y += rowStep;
    }
    const QString label =
        input ? QString::fromUtf8(source.szName) : QStringLiteral("Master Volume");
    BuildColumn(
        label, source, controls,
        [&](int j, MIXERCONTROLA* out) {
          return mixer->GetSourceControl(destination, k, j, out) >= 0;
        },
        [&](int j, void* buffer, uint32_t* size) {
          return mixer->GetSourceControlValue(destination, k, j, buffer, size);
        },
        x, y, true);
  }
  return x + columnWidth;
}

void CControlGroup::BuildColumn(const QString& label, const MIXERLINEA& line, int controlCount,
                                const ControlRecord& record, const ControlValue& value, int x,
                                int y, bool sourceColumn) {
  ++column_;
  QLabel* text = CreateFromTemplate<QLabel>(kLabelTemplate, x, y, true);
  text->setTextFormat(Qt::PlainText);
  text->setText(label);
  labels_[column_] = text;

  // Offers the line's controls in order until one binds.
  const auto offer = [&](const std::function<int(const MIXERCONTROLA&, const uint32_t*)>& create) {
    for (int j = 0; j < controlCount; ++j) {
      MIXERCONTROLA control;
      if (!record(j, &control)) continue;
      ChannelValues values;
      ReadValue([&](void* buffer, uint32_t* size) { return value(j, buffer, size); }, &values);
      if (create(control, values.items) == 1) return true;
    }
    return false;
  };
  const uint32_t channels = line.cChannels;
  const bool balanceBound = offer([&](const MIXERCONTROLA& control, const uint32_t* values) {
    return CreateBalanceSlider(control, values, channels, x, y);
  });
  CMixerSliderHorz* balance = balanceSliders_[column_];
  if (channels < 2 || (sourceColumn && !balanceBound)) balance->setEnabled(false);
  balance->hide();

  const bool volumeBound = offer([&](const MIXERCONTROLA& control, const uint32_t* values) {
    return CreateVolumeSlider(control, values, channels, x, y);
  });
  // A destination column keeps an unbound slider enabled; moving it writes nothing.
  if (sourceColumn && !volumeBound) volumeSliders_[column_]->setEnabled(false);

  const bool muteBound = offer([&](const MIXERCONTROLA& control, const uint32_t* values) {
    return CreateMuteBox(control, values, x, y);
  });
  if (!muteBound) {
    muteBoxes_[column_]->setEnabled(false);
    muteBoxes_[column_]->hide();
  }
}

int CControlGroup::CreateBalanceSlider(const MIXERCONTROLA& control, const uint32_t values[2],
                                       uint32_t channels, int x, int y) {
  CMixerSliderHorz*& slider = balanceSliders_[column_];
  if (!slider) {
    slider = CreateFromTemplate<CMixerSliderHorz>(kBalanceTemplate, x, y, true);
    const int middle = (slider->minimum() + slider->maximum()) / 2;
    slider->setValue(middle);
    slider->setTickInterval(middle - slider->minimum());
    AddItem(kBalanceControl, slider);
  }
  if (control.dwControlType != MIXERCONTROL_CONTROLTYPE_VOLUME) return -1;
  slider->Bind(control, channels, values);
  items_[itemCount_ - 1].mixerControlId = control.dwControlID;
  return 1;
}

int CControlGroup::CreateVolumeSlider(const MIXERCONTROLA& control, const uint32_t values[2],
                                      uint32_t channels, int x, int y) {
  CMixerSliderCtrl*& slider = volumeSliders_[column_];
  if (!slider) {
    slider = CreateFromTemplate<CMixerSliderCtrl>(kVolumeTemplate, x, y, false);
    slider->setValue(slider->minimum());
    slider->setTickInterval((slider->maximum() - slider->minimum()) / kVolumeTicks);
    AddItem(kVolumeControl, slider);
  }
  if (control.dwControlType != MIXERCONTROL_CONTROLTYPE_VOLUME) return -1;
  slider->Bind(control, channels, values);
  items_[itemCount_ - 1].mixerControlId = control.dwControlID;
  return 1;
}

int CControlGroup::CreateMuteBox(const MIXERCONTROLA& control, const uint32_t values[2], int x,
                                 int y) {
  CMixerCheckBoxMute*& box = muteBoxes_[column_];
  if (!box) {
    box = CreateFromTemplate<CMixerCheckBoxMute>(kMuteTemplate, x, y, true);
    box->setText(QStringLiteral("Mute"));
    AddItem(kMuteControl, box);
  }
  if (control.dwControlType != MIXERCONTROL_CONTROLTYPE_MUTE) return -1;
  box->setChecked(values[0] != 0);
  items_[itemCount_ - 1].mixerControlId = control.dwControlID;
  return 1;
}

template <class Window>
Window* CControlGroup::CreateFromTemplate(int templateId, int x, int y, bool templateFont) {
  const QWidget* pattern =
      parent_->findChild<QWidget*>(QString::number(templateId), Qt::FindDirectChildrenOnly);
  auto* window = new Window(parent_);
  if (pattern) {
    window->setGeometry(pattern->geometry().translated(x, y));
    if (templateFont) window->setFont(pattern->font());
    CopyStyle(pattern, window);
  }
  window->setObjectName(QString::number(nextControlId_++));
  window->show();
  return window;
}

void CControlGroup::AddItem(uint32_t kind, QWidget* window) {
  const uint32_t windowId = window->objectName().toUInt();
  items_[itemCount_++] = {windowId, kUnboundControl, static_cast<uint32_t>(column_), kind, window};
  // The user's own actions only; changes the program makes are not written back.
  if (auto* slider = qobject_cast<QAbstractSlider*>(window)) {
    QObject::connect(slider, &QAbstractSlider::actionTriggered, slider,
                     [this, windowId] { OnControlChanged(static_cast<int>(windowId)); });
  } else if (auto* box = qobject_cast<QAbstractButton*>(window)) {
    QObject::connect(box, &QAbstractButton::clicked, box,
                     [this, windowId] { OnControlChanged(static_cast<int>(windowId)); });
  }
}

const ControlItem* CControlGroup::FindItem(uint32_t windowId) const {
  for (uint32_t i = 0; i < itemCount_; ++i) {
    if (items_[i].windowId == windowId) return &items_[i];
  }
  return nullptr;
}

int CControlGroup::ReadValue(const std::function<int(void*, uint32_t*)>& read,
                             ChannelValues* values) {
  uint32_t size = kTwoChannelBytes;
  int result = read(values->items, &size);
  if (result == kMixerBufferTooSmall && size <= sizeof values->items) {
    result = read(values->items, &size);
  }
  return result;
}

int CControlGroup::WriteValue(uint32_t mixerControlId, ChannelValues* values) {
  uint32_t size = kTwoChannelBytes;
  int result = mixer_->SetControlValue(mixerControlId, values->items, &size);
  if (result == kMixerBufferTooSmall && size <= sizeof values->items) {
    const uint32_t louder = std::max(values->items[0], values->items[1]);
    std::fill(values->items + 2, values->items + size / sizeof(uint32_t), louder);
    result = mixer_->SetControlValue(mixerControlId, values->items, &size);
  }
  return result;
}

int CControlGroup::OnControlChanged(int windowId) {
  const ControlItem* item = FindItem(static_cast<uint32_t>(windowId));
  if (!item) return -1;
  CMixerSliderCtrl* volume = nullptr;
  CMixerSliderHorz* balance = nullptr;
  CMixerCheckBoxMute* mute = nullptr;
  FindColumnControls(static_cast<int>(item->column), &volume, &balance, &mute);
  ChannelValues values;
  uint32_t* items = values.items;
  uint32_t range = 0;
  switch (item->kind) {
    case kBalanceControl:
      if (balance) {
        ReadValue(
            [&](void* buffer, uint32_t* size) {
              return mixer_->GetControlValue(item->mixerControlId, buffer, size);
            },
            &values);
        balance->GetBalance(&items[0], &items[1], &range);
        return WriteValue(item->mixerControlId, &values);
      }
      break;
    case kVolumeControl:
      if (volume) {
        volume->GetVolume(&items[0], &range);
        items[1] = items[0];
        if (balance) balance->GetBalance(&items[0], &items[1], &range);
        WriteValue(item->mixerControlId, &values);
      }
      break;
    case kMuteControl: {
      const uint32_t muted = static_cast<QCheckBox*>(item->window)->isChecked() ? 1 : 0;
      items[0] = items[1] = muted;
      WriteValue(item->mixerControlId, &values);
      break;
    }
    default:
      return -1;
  }
  return 0;
}

int CControlGroup::OnMixerControlChanged(uint32_t mixerControlId) {
  ChannelValues values;
  const int read = ReadValue(
      [&](void* buffer, uint32_t* size) {
        return mixer_->GetControlValue(mixerControlId, buffer, size);
      },
      &values);
  if (read < 0) return -1;
  const ControlItem* item = nullptr;
  for (uint32_t i = 0; i < itemCount_ && !item; ++i) {
    if (items_[i].mixerControlId == mixerControlId) item = &items_[i];
  }
  if (!item) return -1;
  CMixerSliderCtrl* volume = nullptr;
  CMixerSliderHorz* balance = nullptr;
  CMixerCheckBoxMute* mute = nullptr;
  FindColumnControls(static_cast<int>(item->column), &volume, &balance, &mute);
  const uint32_t first = values.items[0];
  const uint32_t second = values.items[1];
  if (item->kind == kBalanceControl || item->kind == kVolumeControl) {
    if (volume) volume->SetVolume(first, second);
    if (balance) balance->SetBalance(first, second);
  } else if (item->kind == kMuteControl && mute) {
    mute->setChecked(first != 0 || second != 0);
  }
  return 0;
}

int CControlGroup::FindColumnControls(int column, CMixerSliderCtrl** volume,
                                      CMixerSliderHorz** balance, CMixerCheckBoxMute** mute) const {
  int found = 0;
  for (uint32_t i = 0; i < itemCount_ && found < static_cast<int>(kItemsPerColumn); ++i) {
    const ControlItem& item = items_[i];
    if (item.column != static_cast<uint32_t>(column)) continue;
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
  for (uint32_t c = 0; c < columnCount_; ++c) {
    if (!labels_[c]) continue;
    const bool shown = c == static_cast<uint32_t>(column);
    labels_[c]->setVisible(shown);
    if (volumeSliders_[c]) volumeSliders_[c]->setVisible(shown);
  }
}
