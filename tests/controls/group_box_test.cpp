#include "controls/group_box.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <memory>

namespace {

constexpr QRgb kWhite = qRgb(255, 255, 255);

QRgb Border() {
  return QApplication::palette().color(QPalette::Dark).rgb();
}

// A white parent, so the frame is all the boxes draw on it.
std::unique_ptr<QWidget> WhiteParent() {
  auto parent = std::make_unique<QWidget>();
  parent->resize(400, 200);
  QPalette colors = parent->palette();
  colors.setColor(QPalette::Window, Qt::white);
  parent->setPalette(colors);
  parent->setAutoFillBackground(true);
  return parent;
}

TEST(GroupBox, DrawsARoundedFrameWithoutCaption) {
  auto parent = WhiteParent();
  auto* box = new CxGroupBox(parent.get());
  box->setGeometry(10, 10, 100, 60);
  const QImage image = parent->grab().toImage().copy(10, 10, 100, 60);
  // Straight edges along the whole client rectangle.
  EXPECT_EQ(image.pixel(50, 0), Border());
  EXPECT_EQ(image.pixel(50, 59), Border());
  EXPECT_EQ(image.pixel(0, 30), Border());
  EXPECT_EQ(image.pixel(99, 30), Border());
  // Corners cut by the 20 x 20 ellipse; the interior left transparent.
  for (QPoint p :
       {QPoint(0, 0), QPoint(99, 0), QPoint(0, 59), QPoint(99, 59), QPoint(2, 2), QPoint(50, 30)}) {
    EXPECT_EQ(image.pixel(p), kWhite) << p.x() << "," << p.y();
  }
  // The curve itself: on the frame 10 pixels in from both edges' corner.
  EXPECT_EQ(image.pixel(10, 0), Border());
  EXPECT_EQ(image.pixel(0, 10), Border());
}

TEST(GroupBox, PutsTheCaptionInABoxOnTheFrameLine) {
  auto parent = WhiteParent();
  auto* box = new CxGroupBox(QStringLiteral("Levels"), parent.get());
  box->setGeometry(0, 0, 200, 80);
  const QFontMetrics metrics(box->font());
  const int cx = metrics.horizontalAdvance(QStringLiteral("  Levels  "));
  const int cy = metrics.height();
  ASSERT_GT(cy, 6);
  const QImage image = parent->grab().toImage();
  // The frame's top line runs through the middle of the caption...
  EXPECT_EQ(image.pixel(180, cy / 2), Border());
  EXPECT_EQ(image.pixel(180, 0), kWhite);
  // ...and the caption box, from 30 - 200 / 17 to 30 + cx + 200 / 17, covers it.
  const QRgb face = QApplication::palette().color(QPalette::Button).rgb();
  EXPECT_EQ(image.pixel(22, cy / 2), face);
  EXPECT_EQ(image.pixel(30 + cx + 8, cy / 2), face);
  EXPECT_EQ(image.pixel(30 + cx + 14, cy / 2), Border());
  // The text, padded by two spaces, in the window-text colour.
  int darkest = 255;
  for (int y = 0; y < cy; ++y) {
    for (int x = 30; x < 30 + cx; ++x) darkest = std::min(darkest, qGray(image.pixel(x, y)));
  }
  EXPECT_LT(darkest, 100);
}

// Group box B, painted after box A, with its left edge dx pixels right of A's
// right edge (A spans x 100 to 149): the column where B's left line is drawn.
int LeftLineOfSecondBox(int dx) {
  auto parent = WhiteParent();
  // Painted first, far from both, so the frame painted before A is known.
  (new CxGroupBox(parent.get()))->setGeometry(300, 150, 50, 40);
  (new CxGroupBox(parent.get()))->setGeometry(100, 20, 50, 40);
  (new CxGroupBox(parent.get()))->setGeometry(150 + dx, 20, 50, 40);
  const QImage image = parent->grab().toImage();
  for (int x = 150 + dx - 1; x < 150 + dx + 5; ++x) {
    if (x >= 150 && image.pixel(x, 40) == Border()) return x;
  }
  return -1;
}

TEST(GroupBox, FacingEdgesWithinTwoPixelsAreDrawnOnePixelApart) {
  struct Case {
    int dx;
    int line;
  };
  // Overlapping by up to 2, touching, or 1 apart: the line moves to 151, one
  // pixel beyond A's right edge (A's own line is at 149). 3 apart stays. (At 2
  // apart the edge moves out of B's window, 1 pixel to the left.)
  const Case cases[] = {{-2, 151}, {-1, 151}, {0, 151}, {1, 151}, {3, 153}};
  for (const Case& c : cases) EXPECT_EQ(LeftLineOfSecondBox(c.dx), c.line) << "dx " << c.dx;
}

TEST(GroupBox, BoxesAboveAndBelowMatchTheirFacingEdges) {
  auto parent = WhiteParent();
  (new CxGroupBox(parent.get()))->setGeometry(300, 150, 50, 40);
  (new CxGroupBox(parent.get()))->setGeometry(100, 10, 60, 40);  // rows 10 to 49
  (new CxGroupBox(parent.get()))->setGeometry(100, 49, 60, 40);  // overlaps by 1
  const QImage image = parent->grab().toImage();
  EXPECT_EQ(image.pixel(130, 48), kWhite);
  EXPECT_EQ(image.pixel(130, 49), Border()) << "the upper box's bottom line";
  EXPECT_EQ(image.pixel(130, 50), kWhite);
  EXPECT_EQ(image.pixel(130, 51), Border()) << "the lower box's top line, moved down by 2";
}

TEST(GroupBox, LetsClicksThroughToWhatItFrames) {
  QWidget parent;
  auto* framed = new QWidget(&parent);
  framed->setGeometry(20, 20, 30, 30);
  (new CxGroupBox(&parent))->setGeometry(10, 10, 100, 100);  // on top
  EXPECT_EQ(parent.childAt(30, 30), framed);
}

}  // namespace
