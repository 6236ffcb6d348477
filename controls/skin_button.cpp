/*
 * Draws a button from one bitmap per state and keeps its own check state beside Qt's.
 * LoadStateBitmaps turns a mask image into the widget's region, which then limits both what is
 * painted and where hitButton accepts a click. Mouse and keyboard handlers update hover_, pressed_
 * and checked_, and paintEvent picks the bitmap from hover_, checked_ and Qt's down state. The
 * button's own code changes checked_ before calling setChecked, because FollowOutsideToggle takes
 * a toggled signal that disagrees with checked_ for a click from outside.
 */
#include "controls/skin_button.h"

#include <qdrawutil.h>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionFocusRect>
#include <algorithm>
#include <vector>

#include "controls/crect.h"
#include "resources/resource_paths.h"

namespace {

// Strips the alpha byte, which is 0xFF in RGB32 pixels, so colours compare equal to the constants
// below.
constexpr QRgb kRgbMask = 0x00FFFFFF;
constexpr QRgb kWhite = 0x00FFFFFF;
constexpr QRgb kBlack = 0x00000000;
constexpr QRgb kNearWhite = 0x00FEFEFE;

// The fixed 32-bit format lets the mask code read rows as QRgb. Id 0 and a failed load both give a
// null image.
QImage LoadBitmap(unsigned id) {
  if (id == 0) return {};
  QImage image(BitmapResourcePath(id));
  return image.isNull() ? image : image.convertToFormat(QImage::Format_RGB32);
}

QRgb Rgb(const QImage& image, int x, int y) {
  return image.pixel(x, y) & kRgbMask;
}

void FrameRect(QPainter& painter, const CRect& r, const QColor& color) {
  if (r.Width() <= 0 || r.Height() <= 0) return;
  painter.fillRect(QRect(r.left, r.top, r.Width(), 1), color);
  painter.fillRect(QRect(r.left, r.bottom - 1, r.Width(), 1), color);
  painter.fillRect(QRect(r.left, r.top, 1, r.Height()), color);
  painter.fillRect(QRect(r.right - 1, r.top, 1, r.Height()), color);
}

// The bitmap over the background: transparent where the mask is not black
// (the XOR-AND-XOR of a masked blit). Pixels beyond the mask stay opaque.
QImage ApplyMask(const QImage& bitmap, const QImage& mask) {
  QImage out = bitmap.convertToFormat(QImage::Format_ARGB32);
  const int w = std::min(out.width(), mask.width());
  const int h = std::min(out.height(), mask.height());
  for (int y = 0; y < h; ++y) {
    auto* row = reinterpret_cast<QRgb*>(out.scanLine(y));
    const auto* maskRow = reinterpret_cast<const QRgb*>(mask.constScanLine(y));
    for (int x = 0; x < w; ++x) {
      if ((maskRow[x] & kRgbMask) != kBlack) row[x] = 0;
    }
  }
  return out;
}

}  // namespace

// Takes each row as one span from its first to its last pixel that is not transparent. With key K,
// the row K K A K A K gives region x = 2 to 4, the gap at 3 included. Such a row is rewritten for
// ApplyMask, black inside the span and white outside; in mode 3 the gap turns white too, so it is
// not painted but still belongs to the region.
QRegion RegionFromMask(QImage* mask, std::optional<QRgb> transparent, int drawMode) {
  if (!mask || mask->isNull()) return {};
  const QRgb key = transparent ? (*transparent & kRgbMask) : Rgb(*mask, 0, 0);
  const auto isTransparent = [key](QRgb c) {
    return c == key || (key == kNearWhite && c == kWhite);
  };
  QRegion region;
  for (int y = mask->height() - 1; y >= 0; --y) {
    auto* row = reinterpret_cast<QRgb*>(mask->scanLine(y));
    const int width = mask->width();
    int left = 0;
    while (left < width && isTransparent(row[left] & kRgbMask)) ++left;
    if (left == width) continue;
    // Needs no lower bound: the pixel at left is not transparent and stops the scan.
    int right = width - 1;
    while (isTransparent(row[right] & kRgbMask)) --right;
    for (int x = 0; x < width; ++x) {
      const bool inside = x >= left && x <= right && !(drawMode == 3 && (row[x] & kRgbMask) == key);
      row[x] = qRgb(inside ? 0 : 255, inside ? 0 : 255, inside ? 0 : 255);
    }
    region += QRect(left, y, right - left + 1, 1);
  }
  return region;
}

CxSkinButton::CxSkinButton(uint32_t style, QWidget* parent)
    : QAbstractButton(parent), style_(style), textColor_(palette().color(QPalette::ButtonText)) {
  const uint32_t low = style & 0xFF;
  // All bits of a pattern must be set: 0x03 is a check button, 0x09 a radio button, 0x02 neither.
  // 0x0B fits both and counts as check, the one tested first.
  if ((low & 0x3) == 0x3) {
    kind_ = SkinKindCheck;
  } else if ((low & 0x9) == 0x9) {
    kind_ = SkinKindRadio;
  }
  setCheckable(kind_ != SkinKindPush);
  setMouseTracking(true);
  connect(this, &QAbstractButton::toggled, this, &CxSkinButton::FollowOutsideToggle);
}

void CxSkinButton::LoadStateBitmaps(unsigned normal, unsigned down, unsigned over,
                                    unsigned disabled, unsigned disabledDown, unsigned mask,
                                    int16_t drawMode, int16_t border, int16_t focusMargin) {
  normal_ = LoadBitmap(normal);
  down_ = LoadBitmap(down);
  over_ = LoadBitmap(over);
  disabledDown_ = LoadBitmap(disabledDown);
  disabled_ = LoadBitmap(disabled != 0 ? disabled : normal);
  drawMode_ = std::clamp<int16_t>(drawMode, 0, 4);
  border_ = border;
  focusMargin_ = std::max<int16_t>(focusMargin, 0);

  mask_ = {};
  bool masked = false;
  QRegion region;
  if (mask == kMaskFromNormal) {
    if (normal != 0) {
      // An image of its own, since RegionFromMask overwrites it in black and white while normal_
      // must keep its colours.
      mask_ = LoadBitmap(normal);
      region = RegionFromMask(&mask_, std::nullopt, drawMode_);
      masked = true;
    }
  } else if (mask != 0) {
    mask_ = LoadBitmap(mask);
    region = RegionFromMask(&mask_, kWhite, drawMode_);
    masked = true;
  }
  if (masked) {
    if (!region.isEmpty()) setMask(region);
    // The region is in mask pixels and is not scaled, so in these modes the button takes the
    // mask's size to match it. Modes 1 and 2 leave the button's size alone.
    const bool fitsMask = drawMode_ == 0 || drawMode_ == 3 || drawMode_ == 4;
    if (fitsMask && !mask_.isNull()) resize(mask_.size());
  }
  update();
}

void CxSkinButton::SetCheck(int check) {
  // Stored first: setChecked emits toggled at once, and FollowOutsideToggle ignores it only when
  // checked_ already agrees. On a push button just checked_ changes, which still gives the down
  // look in paintEvent.
  checked_ = check != 0;
  if (isCheckable()) setChecked(checked_);
  // At once, not posted: two radios checked in a row would otherwise uncheck
  // each other later and leave none checked.
  if (kind_ == SkinKindRadio && check != 0 && parentWidget()) {
    for (auto* other : parentWidget()->findChildren<CxSkinButton*>(Qt::FindDirectChildrenOnly)) {
      if (other != this) other->UncheckRadio();
    }
  }
  update();
}

// Changes this button alone and looks at no siblings, so SetCheck can call it on each of them
// without starting another round.
void CxSkinButton::UncheckRadio() {
  if (kind_ != SkinKindRadio || !checked_) return;
  checked_ = false;
  setChecked(false);
  update();
}

void CxSkinButton::ToggleFromUser() {
  if (kind_ == SkinKindCheck) {
    SetCheck(checked_ ? 0 : 1);
  } else if (kind_ == SkinKindRadio) {
    SetCheck(1);
  }
}

// Qt's check state moves without SetCheck only when something outside the
// button toggles it, as a screen reader's toggle action does: that is the
// user's click.
void CxSkinButton::FollowOutsideToggle(bool checked) {
  if (checked == checked_) return;
  // A radio button switched off from outside is put back on here: SetCheck(1) runs, and the nested
  // toggled signal agrees with checked_ and ends at the test above. clicked is emitted by hand
  // because setChecked emits only toggled.
  ToggleFromUser();
  emit clicked(checked_);
}

bool CxSkinButton::hitButton(const QPoint& pos) const {
  return mask().isEmpty() ? rect().contains(pos) : mask().contains(pos);
}

void CxSkinButton::mousePressEvent(QMouseEvent* event) {
  const bool left = event->button() == Qt::LeftButton;
  if (left) hover_ = false;
  QAbstractButton::mousePressEvent(event);
  if (left) pressed_ = true;
}

void CxSkinButton::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    // Runs before the base class handler, which emits clicked, so slots see the new check state.
    // Losing focus clears pressed_, and the release then toggles nothing.
    if (pressed_ && hitButton(event->position().toPoint())) ToggleFromUser();
    pressed_ = false;
  }
  QAbstractButton::mouseReleaseEvent(event);
}

void CxSkinButton::mouseMoveEvent(QMouseEvent* event) {
  // Repaints only on entering the hover state, not on each move; a drag that began with a left
  // press here does not count as hover.
  if (!(pressed_ && (event->buttons() & Qt::LeftButton)) && !hover_) {
    hover_ = true;
    update();
  }
  QAbstractButton::mouseMoveEvent(event);
}

void CxSkinButton::leaveEvent(QEvent* event) {
  hover_ = false;
  update();
  QAbstractButton::leaveEvent(event);
}

void CxSkinButton::keyPressEvent(QKeyEvent* event) {
  // A held space key toggles once, not once per key repeat.
  if (event->key() == Qt::Key_Space && !event->isAutoRepeat()) ToggleFromUser();
  QAbstractButton::keyPressEvent(event);
}

void CxSkinButton::focusOutEvent(QFocusEvent* event) {
  pressed_ = false;
  QAbstractButton::focusOutEvent(event);
}

void CxSkinButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const CRect item = CRect::FromQRect(rect());
  CRect textRect{item.left + focusMargin_ + 2, item.top, item.right - focusMargin_ - 2,
                 item.bottom};
  const QString caption = text();
  const bool downLook = isDown() || checked_;

  // Mode 4 shows the normal bitmap alone, whatever the state, without caption, border or focus
  // frame.
  if (drawMode_ == 4) {
    ShowBitmap(painter, normal_, item);
    return;
  }
  if (!isEnabled()) {
    if (downLook) {
      ShowBitmap(painter, disabledDown_.isNull() ? down_ : disabledDown_, item);
      textRect.Offset(1, 1);
    } else {
      ShowBitmap(painter, disabled_, item);
    }
    if (border_ != 0) DrawButtonBorder(painter, item, false);
    // Drawn twice for an engraved look: light first, then the disabled colour one pixel up and to
    // the left.
    DrawCaption(painter, caption, textRect, palette().color(QPalette::Light));
    textRect.Offset(-1, -1);
    DrawCaption(painter, caption, textRect,
                palette().color(QPalette::Disabled, QPalette::ButtonText));
    return;
  }
  if (downLook) {
    ShowBitmap(painter, down_, item);
    textRect.Offset(1, 1);
    if (border_ != 0) DrawButtonBorder(painter, item, true);
  } else {
    const bool overLook = !normal_.isNull() && hover_ && !over_.isNull();
    ShowBitmap(painter, overLook ? over_ : normal_, item);
    if (border_ != 0) DrawButtonBorder(painter, item, false);
  }
  if (hasFocus() && focusMargin_ > 0) {
    QStyleOptionFocusRect option;
    option.initFrom(this);
    option.rect = item.ToQRect().adjusted(focusMargin_, focusMargin_, -focusMargin_, -focusMargin_);
    style()->drawPrimitive(QStyle::PE_FrameFocusRect, &option, &painter, this);
  }
  DrawCaption(painter, caption, textRect, textColor_);
}

void CxSkinButton::ShowBitmap(QPainter& painter, const QImage& bitmap, const CRect& item) const {
  if (bitmap.isNull()) {
    painter.fillRect(item.ToQRect(), palette().color(QPalette::Button));
  } else {
    BlitStateBitmap(painter, bitmap, item);
  }
}

void CxSkinButton::BlitStateBitmap(QPainter& painter, const QImage& bitmap,
                                   const CRect& item) const {
  const QRect target = item.ToQRect();
  if (drawMode_ == 2) {
    painter.drawTiledPixmap(target, QPixmap::fromImage(bitmap));
    return;
  }
  const bool natural = drawMode_ == 1;
  const auto fit = [&](const QImage& image) {
    return natural ? image : image.scaled(target.size(), Qt::IgnoreAspectRatio);
  };
  // Bitmap and mask go through the same fit, so their pixels stay aligned. In mode 1 neither is
  // scaled, and the clip below cuts a bitmap larger than the button.
  const QImage shown = mask_.isNull() ? fit(bitmap) : ApplyMask(fit(bitmap), fit(mask_));
  painter.save();
  painter.setClipRect(target);
  painter.drawImage(target.topLeft(), shown);
  painter.restore();
}

void CxSkinButton::DrawButtonBorder(QPainter& painter, const CRect& item, bool sunken) const {
  if (style_ & ButtonStyle::kFlat) {
    FrameRect(painter, item, Qt::black);
    const CRect inner{item.left + 1, item.top + 1, item.right - 1, item.bottom - 1};
    FrameRect(painter, inner, sunken ? Qt::black : Qt::white);
  } else {
    qDrawWinButton(&painter, item.ToQRect(), palette(), sunken, nullptr);
  }
}

void CxSkinButton::DrawCaption(QPainter& painter, const QString& text, CRect rect,
                               const QColor& color) const {
  if (text.isEmpty()) return;
  int flags = Qt::TextShowMnemonic;
  // kCenter is both mask and value: all its bits set means centred, kRight alone right, anything
  // else left. kVCenter serves the vertical placement the same way.
  switch (style_ & ButtonStyle::kCenter) {
    case ButtonStyle::kCenter:
      flags |= Qt::AlignHCenter;
      break;
    case ButtonStyle::kRight:
      flags |= Qt::AlignRight;
      break;
    default:
      flags |= Qt::AlignLeft;
  }
  const uint32_t vertical = style_ & ButtonStyle::kVCenter;
  if (style_ & ButtonStyle::kMultiLine) {
    flags |= Qt::TextWordWrap | Qt::AlignTop;
    // Wrapped text is placed by hand: its height is measured here, then rect.top moves. In a rect
    // from 0 to 60, text 32 high starts at 30 - 16 = 14 when centred and at 60 - 32 = 28 at the
    // bottom. rect is a copy, so the caller can reuse its own for a second drawing.
    const int height = painter.fontMetrics()
                           .boundingRect(QRect(rect.left, rect.top, rect.Width(), 0), flags, text)
                           .height();
    if (vertical == ButtonStyle::kVCenter) {
      rect.top += (rect.bottom - rect.top) / 2 - height / 2;
    } else if (vertical == ButtonStyle::kBottom) {
      rect.top = rect.bottom - height;
    }
  } else {
    flags |= Qt::TextSingleLine;
    if (vertical == ButtonStyle::kVCenter) {
      flags |= Qt::AlignVCenter;
    } else if (vertical == ButtonStyle::kBottom) {
      flags |= Qt::AlignBottom;
    } else {
      flags |= Qt::AlignTop;
    }
  }
  painter.setPen(color);
  painter.drawText(rect.ToQRect(), flags, text);
}
