// The segmented ("LED") level meter of the main window: one bar per channel
// made of coloured segments, with a peak line above each bar.
//
// Stands for an MFC CWnd painted with GDI through an off-screen memory DC and
// animated by a periodic multimedia timer, its pending values guarded by a
// critical section. Here it is a QWidget painted with QPainter into Qt's
// backing store (an off-screen buffer that reaches the screen in one copy),
// animated by a PeriodicTimer thread of its own, with a std::mutex for the
// lock. The tick never paints: RequestRedraw queues update() to the widget's
// thread. The timer runs only while the meter shows (not while its window is
// hidden in the tray or minimised): a hidden meter has nothing to animate, and
// tells the capture so (Shown).
#pragma once

#include <QRgb>
#include <QWidget>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "controls/periodic_timer.h"
#include "ui/main_window.h"

// Each of red, green and blue lowered by amount, stopping at 0.
QRgb DarkenColor(QRgb color, int amount);

class CPeakMeterCtrl : public QWidget, public LevelMeter {
  Q_OBJECT

 public:
  // Style flag: bands are rows and segments run from left to right.
  static constexpr uint32_t MeterStyleHorizontal = 1;

  // One band's animation state, on the meter's level scale.
  struct BandLevel {
    int shownLevel = 0;     // level drawn now
    int targetLevel = 0;    // latest level taken from the pending values
    int peakLevel = 0;      // level of the peak line
    int peakHoldTicks = 0;  // ticks left before the peak starts to fall
    friend bool operator==(const BandLevel&, const BandLevel&) = default;
  };

  explicit CPeakMeterCtrl(QWidget* parent = nullptr);
  ~CPeakMeterCtrl() override;

  // Any thread. Stores values[first] to values[first + count - 1] (indexed by
  // band, not from first) for the next tick; between two ticks each band
  // keeps the largest value given, and the next tick takes the bands of the
  // last call. Takes only the control's lock; never allocates or paints.
  // False, changing nothing, when first < 0 or values is null.
  bool SetLevels(const int* values, int first, int count) override;

  // The configuration, on the widget's thread. The band count changes only
  // while no producer feeds values.
  // Both counts > 0: stores them and resets the bands; otherwise ignored.
  void SetBandLayout(int bandCount, int segmentCount);
  // Levels where the amber and red segments start, and the level that lights
  // every segment (positive; at least 10 with one segment). Not validated.
  void SetLevelScale(int amber, int red, int fullScale);
  void SetStyleFlags(uint32_t flags);
  // Unlit segments darker, and marks at the first amber and the top segment.
  void ShowSegmentMarks(bool on);
  // A line at each band's peak (vertical layout only).
  void ShowPeakLine(bool on);

  // Ticks every periodMs milliseconds on the control's timer thread, while
  // the meter shows, until StopAnimation. False when the timer could not start.
  bool StartAnimation(unsigned periodMs);
  // True when the meter was animating.
  bool StopAnimation();
  bool IsAnimating() const;
  bool Shown() const override { return shown_.load(std::memory_order_relaxed); }

  // Every band back to full scale (the scale of this moment), its peak held;
  // one record per band. A running timer pauses meanwhile.
  void ResetBands();
  // One animation step: takes the pending values, then eases each bar and
  // lets its peak fall. Runs on the timer thread.
  virtual void OnAnimationTick(unsigned timerId);
  // Any thread: a repaint of the whole meter on the widget's thread.
  void RequestRedraw();

  int GetBandCount() const;
  // The state of a band below GetBandCount(), read without the lock (each
  // field whole).
  BandLevel GetBandLevel(int band) const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  struct AtomicBand {
    std::atomic<int> shownLevel{0};
    std::atomic<int> targetLevel{0};
    std::atomic<int> peakLevel{0};
    std::atomic<int> peakHoldTicks{0};
  };
  struct Layout;
  // The scale a tick works with, read once per tick.
  struct Animation {
    int fullScale;
    int segments;
  };

  // The timer runs while the meter animates and shows.
  bool UpdateTimer();
  bool TakePendingLevels();
  static void AnimateBand(AtomicBand& band, bool fresh, const Animation& animation);
  void DrawVertical(QPainter& painter, const Layout& layout) const;
  void DrawHorizontal(QPainter& painter, const Layout& layout) const;

  uint32_t styleFlags_ = 0;
  QRgb backgroundColor_;
  QRgb lowColor_ = qRgb(0, 220, 0);
  QRgb midColor_ = qRgb(245, 180, 0);
  QRgb highColor_ = qRgb(255, 0, 0);
  int amberThreshold_ = 60;
  int redThreshold_ = 80;
  std::atomic<int> fullScale_{100};  // also read by the tick
  int bandCount_ = 8;
  std::atomic<int> segmentCount_{8};  // also read by the tick
  const int peakHoldTicks_ = 10;
  bool segmentMarks_ = false;
  bool peakLine_ = true;
  PeriodicTimer timer_;
  unsigned timerPeriod_ = 10;
  bool animating_ = false;
  std::atomic<bool> shown_{false};

  // Written on the widget's thread by ResetBands, under the lock; read by the
  // tick and the producers.
  std::unique_ptr<AtomicBand[]> bands_;
  int bandRecords_ = 0;

  std::mutex lock_;  // guards the four pending fields
  std::unique_ptr<int[]> pending_;
  int pendingFirst_ = 0;
  int pendingCount_ = 0;
  std::atomic<bool> pendingFlag_{false};  // also read without the lock first

  std::atomic<bool> redrawQueued_{false};
};
