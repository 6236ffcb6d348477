// What the tests read off pictures of the desktop program: its tray icon's
// two pictures, the faces of its record buttons, the colours of its status
// line.
#pragma once

#include <QColor>
#include <QImage>
#include <QPoint>
#include <QRect>
#include <optional>

#include "ui/main_window.h"

inline constexpr TextColor kDisconnected{255, 64, 0};
inline constexpr TextColor kConnected{0, 160, 0};

// The faces of the record buttons: the record button's disc, as it is and
// pressed, and the stop button's square.
inline constexpr QRgb kRecordDisc = qRgb(206, 32, 30);
inline constexpr QRgb kRecordDiscPressed = qRgb(172, 22, 20);
inline constexpr QRgb kStopSquare = qRgb(38, 82, 196);

inline bool HasPixel(const QImage& image, TextColor color) {
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      if (image.pixel(x, y) == qRgb(color.red, color.green, color.blue)) return true;
    }
  }
  return false;
}

enum class TrayPicture { kUnknown, kConnected, kDisconnected };

// Icon 128 has green arcs, icon 140 orange-red ones.
inline TrayPicture PictureOf(const QImage& icon) {
  int green = 0;
  int orange = 0;
  for (int y = 0; y < icon.height(); ++y) {
    for (int x = 0; x < icon.width(); ++x) {
      const QColor c = icon.pixelColor(x, y);
      green += c.green() > 150 && c.red() < 120 && c.blue() < 140;
      orange += c.red() > 200 && c.green() < 140 && c.blue() < 80;
    }
  }
  if (green > 10 && orange == 0) return TrayPicture::kConnected;
  if (orange > 10 && green == 0) return TrayPicture::kDisconnected;
  return TrayPicture::kUnknown;
}

// The centre of the pixels of `color`, or nullopt when there are none.
inline std::optional<QPoint> CentreOf(const QImage& image, QRgb color) {
  QRect found;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      if ((image.pixel(x, y) & 0xFFFFFF) == (color & 0xFFFFFF)) found |= QRect(x, y, 1, 1);
    }
  }
  if (found.isNull()) return std::nullopt;
  return found.center();
}
