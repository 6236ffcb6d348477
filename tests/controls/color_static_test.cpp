/*
 * Checks that a label repaints only when its text really changes, takes text and colour from
 * another thread through its ColorStatic base, and fills its background with the button colour.
 * Waiting is done with qWaitFor, which runs the event loop while it polls.
 */
#include "controls/color_static.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <thread>

#include "paint_counter.h"

namespace {

TEST(ColorStatic, SetTextIfChangedRepaintsOnlyOnANewText) {
  CColorStatic label(" Disconnected");
  label.resize(150, 20);
  label.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&label));
  // Paints still pending from showing the window are drained before the counter is attached, or
  // they would be counted against the unchanged text.
  QCoreApplication::sendPostedEvents();
  QCoreApplication::processEvents();
  PaintCounter paints(&label);

  EXPECT_FALSE(label.SetTextIfChanged(QStringLiteral(" Disconnected")));
  QCoreApplication::sendPostedEvents();
  QCoreApplication::processEvents();
  EXPECT_EQ(paints.count(), 0);

  EXPECT_TRUE(label.SetTextIfChanged(QStringLiteral(" Connected")));
  EXPECT_EQ(label.text(), " Connected");
  EXPECT_TRUE(QTest::qWaitFor([&] { return paints.count() > 0; }));
}

TEST(ColorStatic, CallsFromAWorkerThreadReachTheLabel) {
  CColorStatic label;
  ColorStatic& seam = label;
  std::thread worker([&] {
    seam.SetTextIfChanged(" 48.0 kHz");
    seam.SetStaticTextColor({112, 112, 176});
  });
  worker.join();
  // Joining the worker only proves that its calls returned; their effect may still need this
  // thread's event loop, so the test polls.
  EXPECT_TRUE(QTest::qWaitFor([&] {
    return label.text() == " 48.0 kHz" &&
           label.palette().color(QPalette::WindowText) == QColor(112, 112, 176);
  }));
  // Text from the network is UTF-8; invalid bytes become replacement characters.
  std::thread([&] { seam.SetTextIfChanged(" Connected to Caf\xc3\xa9 \xff"); }).join();
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return label.text() == QString::fromUtf8(" Connected to Café \uFFFD"); }));
  EXPECT_EQ(label.textFormat(), Qt::PlainText);
}

TEST(ColorStatic, DrawsOnTheButtonFaceColour) {
  CColorStatic label;
  label.resize(40, 10);
  const QImage image = label.grab().toImage();
  EXPECT_EQ(image.pixel(20, 5), QApplication::palette().color(QPalette::Button).rgb());
}

}  // namespace
