// A rectangle by its four edges, right and bottom exclusive, so the drawing
// arithmetic of the controls reads edge by edge; ToQRect hands it to QPainter.
#pragma once

#include <QRect>

struct CRect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;

  static CRect FromQRect(const QRect& r) {
    return {r.left(), r.top(), r.left() + r.width(), r.top() + r.height()};
  }
  QRect ToQRect() const { return QRect(left, top, right - left, bottom - top); }
  int Width() const { return right - left; }
  int Height() const { return bottom - top; }
  void Offset(int dx, int dy) {
    left += dx;
    right += dx;
    top += dy;
    bottom += dy;
  }
  friend bool operator==(const CRect&, const CRect&) = default;
};
