/*
 * Creates a dialog's widgets from a template table. BuildDialog sets the font, measures it with
 * BaseUnitsOf, and then makes each control with NewControl and places it through MapDialogRect.
 * Because the measured font is also the one the children inherit, text and rectangles grow
 * together. The control's id becomes its object name, which is how ControlById finds it later.
 */
#include "app/dialog_builder.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <cstdlib>

#include "controls/color_static.h"
#include "controls/group_box.h"
#include "controls/peak_meter_ctrl.h"
#include "controls/skin_button.h"

namespace {

// a * b / c rounded to the nearest integer, as the dialog manager's MulDiv.
int MulDiv(int a, int b, int c) {
  // The product is formed in 64 bits so that it cannot overflow an int. Adding half the divisor,
  // with the product's sign, rounds halves away from zero: 7 * 6 / 4 gives (42 + 2) / 4 = 11, and
  // -7 gives -11.
  const long long product = static_cast<long long>(a) * b;
  return static_cast<int>((product + (product >= 0 ? c / 2 : -c / 2)) / c);
}

QLabel* NewText(const char* text, Qt::Alignment alignment, QWidget* parent) {
  auto* label = new QLabel(QString::fromUtf8(text), parent);
  // Text set on the label later is shown as it stands too, and never read as markup.
  label->setTextFormat(Qt::PlainText);
  label->setAlignment(alignment | Qt::AlignTop);
  label->setWordWrap(true);
  return label;
}

QPushButton* NewPushButton(const char* text, bool isDefault, QWidget* parent) {
  auto* button = new QPushButton(QString::fromUtf8(text), parent);
  // Buttons in a QDialog are auto-default unless told otherwise, and a focused one would then take
  // over the Enter key from the template's default button.
  button->setAutoDefault(false);
  button->setDefault(isDefault);
  return button;
}

// Makes the widget for one control; its place, id and state are left to BuildDialog. Kinds such as
// group boxes, skin buttons and pictures do not use the template's text. BuildDialog uses the
// result unchecked, so a new kind needs a case here before a template may name it.
QWidget* NewControl(const ControlTemplate& control, QWidget* parent) {
  const QString text = QString::fromUtf8(control.text);
  switch (control.kind) {
    case ControlKind::kText:
      return NewText(control.text, Qt::AlignLeft, parent);
    case ControlKind::kRightText:
      return NewText(control.text, Qt::AlignRight, parent);
    case ControlKind::kCenteredText:
      return NewText(control.text, Qt::AlignHCenter, parent);
    case ControlKind::kColorText: {
      auto* label = new CColorStatic(parent);
      label->setText(text);
      return label;
    }
    case ControlKind::kDropList: {
      auto* list = new QComboBox(parent);
      // One string holds all the items, separated by line breaks. Splitting an empty string would
      // yield one empty item, hence the test.
      if (!text.isEmpty()) list->addItems(text.split(QLatin1Char('\n')));
      return list;
    }
    case ControlKind::kRadio:
      return new QRadioButton(text, parent);
    case ControlKind::kGroupBox:
      return new CxGroupBox(parent);
    case ControlKind::kFlatGroupBox: {
      auto* frame = new QFrame(parent);
      frame->setFrameStyle(QFrame::Box | QFrame::Plain);
      return frame;
    }
    case ControlKind::kLevelMeter:
      return new CPeakMeterCtrl(parent);
    case ControlKind::kSkinPush:
      return new CxSkinButton(ButtonStyle::kPushButton, parent);
    case ControlKind::kSkinCheck:
      return new CxSkinButton(ButtonStyle::kAutoCheckBox | ButtonStyle::kPushLike, parent);
    case ControlKind::kPicture:
    case ControlKind::kIcon:
      return new QLabel(parent);
    case ControlKind::kHorizontalSlider:
      return new QSlider(Qt::Horizontal, parent);
    case ControlKind::kVerticalSlider: {
      auto* slider = new QSlider(Qt::Vertical, parent);
      slider->setTickPosition(QSlider::TicksBothSides);
      return slider;
    }
    case ControlKind::kCheckBox:
      return new QCheckBox(text, parent);
    case ControlKind::kPushButton:
      return NewPushButton(control.text, false, parent);
    case ControlKind::kDefaultPushButton:
      return NewPushButton(control.text, true, parent);
  }
  return nullptr;
}

}  // namespace

void PrepareQtEnvironment() {
  setenv("QT_ENABLE_HIGHDPI_SCALING", "0", /*overwrite=*/0);
}

DialogBaseUnits BaseUnitsOf(const QFont& font) {
  const QFontMetrics metrics(font);
  // Averages the 52 letters in whole numbers, rounding a half up: a width of 390 gives 390 / 26 =
  // 15, then (15 + 1) / 2 = 8 for an average of 7.5.
  const int letters = metrics.horizontalAdvance(
      QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
  return {(letters / 26 + 1) / 2, metrics.height()};
}

// Position and size are rounded separately. With a base width of 7, a control 50 units wide
// becomes (350 + 2) / 4 = 88 pixels.
QRect MapDialogRect(const QRect& dialogUnits, DialogBaseUnits units) {
  return QRect(MulDiv(dialogUnits.x(), units.width, 4), MulDiv(dialogUnits.y(), units.height, 8),
               MulDiv(dialogUnits.width(), units.width, 4),
               MulDiv(dialogUnits.height(), units.height, 8));
}

DialogBaseUnits BuildDialog(QWidget* dialog, const DialogTemplate& dialogTemplate) {
  // The same font is set on the dialog and measured for the units; if the two differed, text would
  // no longer fit its rectangles.
  const QFont font(QString::fromUtf8(dialogTemplate.fontFace), dialogTemplate.fontPoints);
  dialog->setFont(font);
  dialog->setWindowTitle(QString::fromUtf8(dialogTemplate.caption));
  const DialogBaseUnits units = BaseUnitsOf(font);
  dialog->setFixedSize(
      MapDialogRect(QRect(0, 0, dialogTemplate.width, dialogTemplate.height), units).size());
  // Template order matters: Qt takes the default tab order, and which overlapping sibling lies on
  // top, from the order of creation.
  for (const ControlTemplate& control : dialogTemplate.controls) {
    QWidget* widget = NewControl(control, dialog);
    // A control without an id gets no object name, so ControlById cannot find it.
    if (control.id != kNoId) widget->setObjectName(QString::number(control.id));
    QRect rect = MapDialogRect(QRect(control.x, control.y, control.width, control.height), units);
    // A drop-down list's template height includes its open list.
    if (control.kind == ControlKind::kDropList) rect.setHeight(widget->sizeHint().height());
    widget->setGeometry(rect);
    widget->setHidden(control.hidden);
    widget->setEnabled(!control.disabled);
  }
  return units;
}
