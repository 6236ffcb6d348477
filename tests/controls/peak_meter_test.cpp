#include "controls/peak_meter_ctrl.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QTest>
#include <atomic>
#include <thread>
#include <vector>

#include "paint_counter.h"

namespace {

using Band = CPeakMeterCtrl::BandLevel;

QRgb Background() {
  return QApplication::palette().color(QPalette::Button).rgb();
}

constexpr QRgb kGreen = qRgb(0, 220, 0);
constexpr QRgb kAmber = qRgb(245, 180, 0);
constexpr QRgb kRed = qRgb(255, 0, 0);
constexpr QRgb kPeakRed = qRgb(215, 0, 0);

QRgb Pixel(const QImage& image, int x, int y) {
  return image.pixel(x, y);
}

// The main window's meter, configured in the window's order: 2 bands of 27
// segments, peak line and marks on, scale 26214 / 32160 / 32768 (so the bands
// start at 100, effectively empty). 20 x 108 pixels: bands 10 wide, segments
// 4 high, so segment j of band b fills x 10b+1 to 10b+8 and y 105-4j to
// 107-4j, with gap columns 10b and 10b+9 and a gap row 104-4j. Ticks are
// driven by the tests.
std::unique_ptr<CPeakMeterCtrl> MainWindowMeter() {
  auto meter = std::make_unique<CPeakMeterCtrl>();
  meter->resize(20, 108);
  meter->SetStyleFlags(0);
  meter->SetBandLayout(2, 27);
  meter->ShowPeakLine(true);
  meter->ShowSegmentMarks(true);
  meter->SetLevelScale(26214, 32160, 32768);
  return meter;
}

// The meter after one tick with these values.
QImage Painted(CPeakMeterCtrl& meter, int left, int right) {
  const int values[] = {left, right};
  meter.SetLevels(values, 0, 2);
  meter.OnAnimationTick(1);
  return meter.grab().toImage();
}

QRgb Segment(const QImage& image, int band, int j) {
  return Pixel(image, 10 * band + 5, 105 - 4 * j);
}

class MeterTest : public testing::Test {
 protected:
  void Set(int left, int right) {
    const int values[] = {left, right};
    ASSERT_TRUE(meter->SetLevels(values, 0, 2));
  }
  void Tick() { meter->OnAnimationTick(1); }
  Band Level(int band) const { return meter->GetBandLevel(band); }

  std::unique_ptr<CPeakMeterCtrl> meter = MainWindowMeter();
};

TEST_F(MeterTest, TheLargestValueBetweenTwoTicksIsTaken) {
  Set(32768, 16384);
  Set(8192, 4096);
  Tick();
  EXPECT_EQ(Level(0).targetLevel, 32768);
  EXPECT_EQ(Level(1).targetLevel, 16384);
}

TEST_F(MeterTest, TheLastCallChoosesTheBandsOfTheTick) {
  Set(5000, 6000);
  const int onlyRight[] = {-1, 7000};
  meter->SetLevels(onlyRight, 1, 1);
  Tick();
  EXPECT_EQ(Level(0).targetLevel, 100);  // still the reset level, on a scale of 100 then
  EXPECT_EQ(Level(1).targetLevel, 7000);
  // The first call after the tick overwrites band 0's stale 5000.
  Set(3000, 0);
  Tick();
  EXPECT_EQ(Level(0).targetLevel, 3000);
}

TEST_F(MeterTest, ValuesAreClampedToTheScale) {
  Set(40000, -5);
  Tick();
  EXPECT_EQ(Level(0).shownLevel, 32768);
  EXPECT_EQ(Level(0).peakLevel, 32768);
  EXPECT_EQ(Level(1).targetLevel, 0);
}

TEST_F(MeterTest, BadArgumentsChangeNothing) {
  const int values[] = {30000, 30000};
  EXPECT_FALSE(meter->SetLevels(values, -1, 2));
  EXPECT_FALSE(meter->SetLevels(nullptr, 0, 2));
  EXPECT_TRUE(meter->SetLevels(values, 2, 5));  // beyond the bands: skipped
  Tick();
  EXPECT_EQ(Level(0).targetLevel, 100);
  EXPECT_EQ(Level(1).targetLevel, 100);
}

TEST_F(MeterTest, ABarRisesAtOnceAndFallsByAQuarter) {
  Set(1000, 1000);
  Tick();
  ASSERT_EQ(Level(0).shownLevel, 1000);
  const std::vector<int> falls = {750, 562, 421, 316, 237, 178};
  for (int expected : falls) {
    Set(0, 0);
    Tick();
    EXPECT_EQ(Level(0).shownLevel, expected);
  }
  int ticks = 0;
  while (Level(0).shownLevel > 0 && ticks < 50) {
    Set(0, 0);
    Tick();
    ++ticks;
  }
  EXPECT_EQ(Level(0).shownLevel, 0);
}

TEST_F(MeterTest, ABarAtRestSinksOneSegmentATick) {
  Set(32768, 1000);
  Tick();
  int expected = 32768;
  for (int tick = 1; expected > 0; ++tick) {
    Tick();
    expected = std::max(expected - 1213, 0);
    ASSERT_EQ(Level(0).shownLevel, expected) << "tick " << tick;
    ASSERT_EQ(Level(1).shownLevel, 0) << "1000 is gone in one tick";
    ASSERT_LT(tick, 30);
  }
}

TEST_F(MeterTest, APeakIsHeldNineTicksThenFalls) {
  Set(20000, 0);
  Tick();  // tick k: the peak rises
  for (int tick = 1; tick <= 8; ++tick) {
    Tick();
    ASSERT_EQ(Level(0).peakLevel, 20000) << "tick k+" << tick;
  }
  Tick();
  EXPECT_EQ(Level(0).peakLevel, 20000 - 606);
  Tick();
  EXPECT_EQ(Level(0).peakLevel, 20000 - 2 * 606);
}

TEST_F(MeterTest, ResetBandsShowsFullScaleThenDecays) {
  Set(0, 0);
  Tick();
  meter->ResetBands();
  ASSERT_EQ(meter->GetBandCount(), 2);
  for (int band = 0; band < 2; ++band) {
    EXPECT_EQ(Level(band), (Band{32768, 32768, 32768, 10}));
  }
  Tick();
  EXPECT_EQ(Level(0).shownLevel, 32768 - 1213);
}

TEST(PeakMeter, SegmentsLightInTheirColours) {
  struct Case {
    int level;
    int green, amber, red;
  };
  const Case cases[] = {{26214, 21, 0, 0}, {26700, 21, 1, 0}, {32160, 21, 5, 0}, {32768, 21, 5, 1}};
  const QRgb unlit = DarkenColor(Background(), 15);
  for (const Case& c : cases) {
    auto meter = MainWindowMeter();
    meter->ShowPeakLine(false);
    const QImage image = Painted(*meter, c.level, 0);
    for (int j = 0; j < 27; ++j) {
      QRgb expected = unlit;
      if (j < c.green) {
        expected = kGreen;
      } else if (j < c.green + c.amber) {
        expected = kAmber;
      } else if (j < c.green + c.amber + c.red) {
        expected = kRed;
      }
      EXPECT_EQ(Segment(image, 0, j), expected) << "level " << c.level << " segment " << j;
      EXPECT_EQ(Segment(image, 1, j), unlit);
    }
  }
}

TEST(PeakMeter, MarksSitInTheGapsAtTheAmberAndTopSegments) {
  const QImage image = MainWindowMeter()->grab().toImage();
  const QRgb mark = DarkenColor(Background(), 15);
  for (int j = 0; j < 27; ++j) {
    const int y = 106 - 4 * j;
    const QRgb expected = (j == 21 || j == 26) ? mark : Background();
    EXPECT_EQ(Pixel(image, 0, y), expected) << "segment " << j;
    EXPECT_EQ(Pixel(image, 19, y), expected) << "segment " << j;
    EXPECT_EQ(Pixel(image, 5, 104 - 4 * j), Background()) << "gap above segment " << j;
  }
}

TEST(PeakMeter, ThePeakLineTurnsRedAboveTheRedThreshold) {
  struct Case {
    int peak;
    int y;
    QRgb color;
  };
  const Case cases[] = {{16384, 54, DarkenColor(Background(), 80)},
                        {32160, 3, DarkenColor(Background(), 80)},
                        {32161, 3, kPeakRed},
                        {32768, 0, kPeakRed}};
  for (const Case& c : cases) {
    auto meter = MainWindowMeter();
    meter->ShowSegmentMarks(false);
    const QImage image = Painted(*meter, c.peak, 0);
    EXPECT_EQ(Pixel(image, 1, c.y), c.color) << c.peak;
    EXPECT_EQ(Pixel(image, 8, c.y), c.color) << c.peak;
    EXPECT_NE(Pixel(image, 9, c.y), c.color) << c.peak << ": the end point is left out";
  }
}

TEST(PeakMeter, OneSegmentMeansTenPercentCells) {
  CPeakMeterCtrl meter;  // scale 60 / 80 / 100
  meter.resize(10, 100);
  meter.SetBandLayout(1, 1);
  const QImage image = meter.grab().toImage();
  // Ten cells of 10 pixels, no gaps: 6 green, 2 amber, 2 red at full scale.
  for (int y = 0; y < 100; ++y) {
    const int cell = (99 - y) / 10;
    const QRgb expected = cell < 6   ? qRgb(0, 220, 0)
                          : cell < 8 ? qRgb(245, 180, 0)
                                     : qRgb(255, 0, 0);
    if (y == 0) continue;  // the peak line at full scale
    ASSERT_EQ(Pixel(image, 5, y), expected) << "row " << y;
  }
  // Idle decay of 10 % a tick; the peak falls 5 a tick once its hold ends.
  for (int tick = 1; tick <= 10; ++tick) {
    meter.OnAnimationTick(1);
    EXPECT_EQ(meter.GetBandLevel(0).shownLevel, 100 - 10 * tick);
    EXPECT_EQ(meter.GetBandLevel(0).peakLevel, tick < 10 ? 100 : 95) << "tick " << tick;
  }
}

TEST(PeakMeter, HorizontalStyleDrawsNoPeakLine) {
  CPeakMeterCtrl meter;
  meter.resize(108, 20);
  meter.SetStyleFlags(CPeakMeterCtrl::MeterStyleHorizontal);
  meter.SetBandLayout(2, 27);
  meter.SetLevelScale(26214, 32160, 32768);
  meter.ShowPeakLine(true);
  const QImage image = Painted(meter, 32768, 13107);
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      ASSERT_NE(Pixel(image, x, y), kPeakRed) << x << "," << y;
    }
  }
  // Band 0 is the top row, segments run left to right: the left end is green,
  // the right end red; band 1 at 40 % lights only its left part.
  EXPECT_EQ(Pixel(image, 2, 5), kGreen);
  EXPECT_EQ(Pixel(image, 106, 5), kRed);
  EXPECT_EQ(Pixel(image, 2, 15), kGreen);
  EXPECT_EQ(Pixel(image, 106, 15), Background());
}

TEST(PeakMeter, FlagSettersRepaintOnlyOnAChange) {
  CPeakMeterCtrl meter;
  meter.resize(20, 100);
  meter.ShowPeakLine(false);  // before the window is shown: stored only
  meter.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&meter));
  QCoreApplication::sendPostedEvents();
  QCoreApplication::processEvents();
  PaintCounter paints(&meter);
  meter.ShowPeakLine(false);
  meter.ShowSegmentMarks(false);
  QCoreApplication::sendPostedEvents();
  QCoreApplication::processEvents();
  EXPECT_EQ(paints.count(), 0);
  meter.ShowSegmentMarks(true);
  EXPECT_TRUE(QTest::qWaitFor([&] { return paints.count() == 1; }));
  meter.ShowPeakLine(true);
  EXPECT_TRUE(QTest::qWaitFor([&] { return paints.count() == 2; }));
}

// The real timer thread against a producer on a thread of its own.
TEST(PeakMeter, AnimatesOnItsTimerWhileAnotherThreadFeedsIt) {
  CPeakMeterCtrl meter;
  meter.resize(20, 108);
  meter.SetBandLayout(2, 27);
  meter.SetLevelScale(26214, 32160, 32768);
  meter.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&meter));
  PaintCounter paints(&meter);

  ASSERT_TRUE(meter.StartAnimation(10));
  EXPECT_TRUE(meter.IsAnimating());
  EXPECT_TRUE(meter.StartAnimation(10)) << "a second start keeps the running timer";

  std::atomic<bool> feeding{true};
  std::thread producer([&] {
    const int values[] = {32768, 16384};
    while (feeding) {
      meter.SetLevels(values, 0, 2);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const bool rose = QTest::qWaitFor([&] {
    return meter.GetBandLevel(0).shownLevel == 32768 && meter.GetBandLevel(1).shownLevel == 16384;
  });
  feeding = false;
  producer.join();
  EXPECT_TRUE(rose);
  // Without values the bars sink to 0 within 28 ticks, and the meter repaints.
  EXPECT_TRUE(QTest::qWaitFor([&] { return meter.GetBandLevel(0).shownLevel == 0; }));
  EXPECT_GT(paints.count(), 5);

  EXPECT_TRUE(meter.StopAnimation());
  EXPECT_FALSE(meter.IsAnimating());
  EXPECT_FALSE(meter.StopAnimation());
}

// A meter ticks only while it shows: hidden (its window in the tray or
// minimised) its timer stops, and it says so to the capture.
TEST(PeakMeter, TicksOnlyWhileShown) {
  struct CountingMeter : CPeakMeterCtrl {
    void OnAnimationTick(unsigned timerId) override {
      ++ticks;
      CPeakMeterCtrl::OnAnimationTick(timerId);
    }
    std::atomic<int> ticks{0};
  } meter;
  meter.resize(20, 108);
  ASSERT_TRUE(meter.StartAnimation(5));
  EXPECT_TRUE(meter.IsAnimating());
  EXPECT_FALSE(meter.Shown());
  QTest::qWait(50);
  EXPECT_EQ(meter.ticks, 0) << "never shown";

  meter.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&meter));
  EXPECT_TRUE(meter.Shown());
  EXPECT_TRUE(QTest::qWaitFor([&] { return meter.ticks > 3; }));

  meter.hide();
  EXPECT_FALSE(meter.Shown());
  EXPECT_TRUE(meter.IsAnimating());
  const int ticks = meter.ticks;
  QTest::qWait(50);
  EXPECT_EQ(meter.ticks, ticks);

  meter.show();
  EXPECT_TRUE(QTest::qWaitFor([&] { return meter.ticks > ticks; }));
  EXPECT_TRUE(meter.StopAnimation());
}

}  // namespace
