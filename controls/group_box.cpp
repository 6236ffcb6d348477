#include "controls/group_box.h"

#include <QPainter>
#include <cstdlib>

#include "controls/crect.h"

namespace {

// The frame of the group box painted last, in its parent's coordinates; shared
// by every group box, used on the window's thread while painting.
CRect lastFrameRect;

// Moves each edge of frame that faces an edge of the frame painted last, at
// most 2 pixels from it, to 1 pixel beyond it. offset: frame to parent.
CRect MatchFacingEdges(CRect frame, QPoint offset) {
  CRect p = frame;
  p.Offset(offset.x(), offset.y());
  const CRect& last = lastFrameRect;
  if (last.right != 0) {
    const auto match = [](int& edge, int d) {
      if (std::abs(d) <= 2) edge += 1 - d;
    };
    match(frame.top, p.top - last.bottom);
    match(frame.bottom, p.bottom - last.top);
    match(frame.left, p.left - last.right);
    match(frame.right, p.right - last.left);
  }
  lastFrameRect = p;
  return frame;
}

// GDI's RoundRect: the outline runs along the inside of r, with a corner
// ellipse of ellipse x ellipse pixels.
void RoundRect(QPainter& painter, const CRect& r, int ellipse) {
  if (r.Width() <= 0 || r.Height() <= 0) return;
  painter.drawRoundedRect(QRect(r.left, r.top, r.Width() - 1, r.Height() - 1), ellipse / 2.0,
                          ellipse / 2.0, Qt::AbsoluteSize);
}

}  // namespace

CxGroupBox::CxGroupBox(QWidget* parent) : CxGroupBox(QString(), parent) {}

CxGroupBox::CxGroupBox(const QString& caption, QWidget* parent)
    : QGroupBox(caption, parent),
      borderColor_(palette().color(QPalette::Dark)),
      captionColor_(palette().color(QPalette::WindowText)),
      fillColor_(palette().color(QPalette::Button)),
      captionFont_(font()),
      captionBoxColor_(fillColor_) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void CxGroupBox::RedrawNow() {
  repaint();
}

void CxGroupBox::SetBorderColor(const QColor& color) {
  if (borderColor_ == color) return;
  borderColor_ = color;
  RedrawNow();
}

void CxGroupBox::SetCaptionColor(const QColor& color) {
  if (captionColor_ == color) return;
  captionColor_ = color;
  RedrawNow();
}

void CxGroupBox::SetFillColor(const QColor& color) {
  fillColor_ = color;
  RedrawNow();
}

void CxGroupBox::SetCaptionFace(const QString& face) {
  captionFont_.setFamily(face);
  RedrawNow();
}

void CxGroupBox::SetCaptionPointSize(int points) {
  captionFont_.setPointSize(points);
  RedrawNow();
}

void CxGroupBox::SetCaptionFont(const QFont& font) {
  captionFont_ = font;
  RedrawNow();
}

void CxGroupBox::SetBorderWidth(int width) {
  if (borderWidth_ == width) return;
  borderWidth_ = width;
  RedrawNow();
}

void CxGroupBox::SetCornerRadius(int radius) {
  if (cornerRadius_ == radius) return;
  cornerRadius_ = radius;
  RedrawNow();
}

void CxGroupBox::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const CRect rc = CRect::FromQRect(rect());
  painter.setFont(captionFont_);

  QString caption = title();
  int cx = 0;
  int cy = 0;
  if (!caption.isEmpty()) {
    caption = QStringLiteral("  %1  ").arg(caption);
    const QFontMetrics metrics = painter.fontMetrics();
    cx = metrics.horizontalAdvance(caption);
    cy = metrics.height();
  }

  // The frame line runs through the middle of the caption.
  const CRect frame = MatchFacingEdges({rc.left, rc.top + cy / 2, rc.right, rc.bottom},
                                       parentWidget() ? pos() : QPoint());

  CRect text{0, rc.top, 0, rc.top + cy};
  const Qt::Alignment align = alignment() & Qt::AlignHorizontal_Mask;
  if (align & Qt::AlignHCenter) {
    text.left = (rc.Width() - cx) / 2 + rc.left;
    text.right = text.left + cx;
  } else if (align & Qt::AlignRight) {
    text.right = rc.right - cornerRadius_ - 10;
    text.left = text.right - cx;
  } else {
    text.left = rc.left + cornerRadius_ + 10;
    text.right = text.left + cx;
  }

  painter.setPen(QPen(borderColor_, borderWidth_));
  painter.setBrush(kTransparentInterior ? QBrush(Qt::NoBrush) : QBrush(fillColor_));
  RoundRect(painter, frame, cornerRadius_);

  const int widen = frame.Width() / 17;
  const CRect box{text.left - widen, text.top - cy / 7, text.right + widen, text.bottom + cy / 7};
  painter.setBrush(captionBoxColor_);
  RoundRect(painter, box, kCaptionRoundnessSet ? kCaptionRoundness : cy);

  if (caption.isEmpty()) return;
  painter.setPen(captionColor_);
  painter.drawText(text.ToQRect(),
                   Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine | Qt::TextDontClip,
                   caption);
}
