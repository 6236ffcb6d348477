/*
 * Turns level values from any thread into an animated bar meter in three stages. SetLevels only
 * parks values under the lock; OnAnimationTick, on the timer thread, collects them, asks for a
 * repaint and moves each band one step; paintEvent, on the widget's thread, reads the bands
 * without the lock, which works because each field of a band is atomic. The arrays are replaced
 * only in ResetBands, which stops the timer first. UpdateTimer keeps the timer in line with
 * animating_ and shown_.
 */
#include "controls/peak_meter_ctrl.h"

#include <QPainter>
#include <QThread>
#include <algorithm>

#include "controls/crect.h"

namespace {

int Darken(int component, int amount) {
  return component >= amount ? component - amount : 0;
}

// a * b / c without overflow of the product, truncated toward zero.
int MulDiv(int64_t a, int64_t b, int64_t c) {
  return static_cast<int>(a * b / c);
}

void FillCell(QPainter& painter, const CRect& cell, QRgb color) {
  if (cell.Width() > 0 && cell.Height() > 0) painter.fillRect(cell.ToQRect(), QColor(color));
}

// A 1-pixel line from (x1, y) to (x2, y), the end point left out.
void HorizontalLine(QPainter& painter, int x1, int x2, int y, QRgb color) {
  FillCell(painter, {x1, y, x2, y + 1}, color);
}

// A 1-pixel line from (x, y1) to (x, y2), the end point left out.
void VerticalLine(QPainter& painter, int x, int y1, int y2, QRgb color) {
  FillCell(painter, {x, y1, x + 1, y2}, color);
}

}  // namespace

QRgb DarkenColor(QRgb color, int amount) {
  return qRgb(Darken(qRed(color), amount), Darken(qGreen(color), amount),
              Darken(qBlue(color), amount));
}

// What both layouts compute once per paint.
struct CPeakMeterCtrl::Layout {
  CRect r;
  // With one configured segment this is a tenth of the full scale, e.g. 10 cells for 100, drawn
  // without gaps as a solid bar. It must not be 0, since both layouts divide by it.
  int cells = 0;  // S: segments drawn per band
  int amberIndex = 0;
  int redIndex = 0;
  int gapB = 0;  // between bands
  int gapS = 0;  // between segments
  bool marks = false;
  QRgb unlit = 0;
  QRgb mark = 0;
  QRgb low = 0;
  QRgb mid = 0;
  QRgb high = 0;
  int fullScale = 1;

  // Truncates: with 8 cells and full scale 100, level 60 lights 60 * 8 / 100 = 4 cells. Thresholds
  // 60 and 80 give amberIndex 4 and redIndex 6 the same way, so cells 0 to 3 take low, 4 and 5
  // mid, 6 and 7 high.
  int Lit(int level) const { return MulDiv(level, cells, fullScale); }
  QRgb SegmentColor(int j, int lit) const {
    if (j >= lit) return unlit;
    if (j <= amberIndex - 1) return low;
    if (j <= redIndex - 1) return mid;
    if (j <= cells) return high;
    return unlit;
  }
  bool MarkDue(int j) const { return marks && (j == amberIndex || j == cells - 1); }
};

CPeakMeterCtrl::CPeakMeterCtrl(QWidget* parent)
    : QWidget(parent), backgroundColor_(palette().color(QPalette::Button).rgb()) {
  ResetBands();
}

// The timer thread has to be joined here: timer_ is declared before bands_ and pending_, so its
// own destructor would run only after those arrays are gone, with ticks still using them.
CPeakMeterCtrl::~CPeakMeterCtrl() {
  StopAnimation();
}

bool CPeakMeterCtrl::SetLevels(const int* values, int first, int count) {
  if (first < 0 || !values) return false;
  std::lock_guard lock(lock_);
  // Summed in 64 bits so first + count cannot overflow, then cut to the records that exist: with 8
  // bands, first 6 and count 4 store bands 6 and 7.
  const int end = static_cast<int>(std::min<int64_t>(int64_t{first} + count, bandRecords_));
  // A set flag means no tick has taken the earlier values yet, so they are merged by maximum;
  // otherwise they are old and get overwritten.
  const bool keepLarger = pendingFlag_.load(std::memory_order_relaxed);
  for (int i = first; i < end; ++i) {
    pending_[i] = keepLarger ? std::max(pending_[i], values[i]) : values[i];
  }
  pendingCount_ = count;
  pendingFirst_ = first;
  pendingFlag_.store(true, std::memory_order_release);
  return true;
}

void CPeakMeterCtrl::SetBandLayout(int bandCount, int segmentCount) {
  // Rejecting 0 keeps later divisions valid: painting divides by the band count, the tick by the
  // segment count.
  if (bandCount <= 0 || segmentCount <= 0) return;
  bandCount_ = bandCount;
  segmentCount_ = segmentCount;
  ResetBands();
}

void CPeakMeterCtrl::SetLevelScale(int amber, int red, int fullScale) {
  amberThreshold_ = amber;
  redThreshold_ = red;
  fullScale_ = fullScale;
}

void CPeakMeterCtrl::SetStyleFlags(uint32_t flags) {
  styleFlags_ = flags;
}

void CPeakMeterCtrl::ShowSegmentMarks(bool on) {
  if (segmentMarks_ == on) return;
  segmentMarks_ = on;
  RequestRedraw();
}

void CPeakMeterCtrl::ShowPeakLine(bool on) {
  if (peakLine_ == on) return;
  peakLine_ = on;
  RequestRedraw();
}

// While already animating, a new period is ignored until StopAnimation has been called. On a
// hidden meter this returns true without starting a thread, and showEvent starts the timer later
// with the stored period.
bool CPeakMeterCtrl::StartAnimation(unsigned periodMs) {
  if (!animating_) {
    animating_ = true;
    timerPeriod_ = periodMs;
  }
  return UpdateTimer();
}

bool CPeakMeterCtrl::StopAnimation() {
  const bool was = animating_;
  animating_ = false;
  timer_.Stop();
  return was;
}

bool CPeakMeterCtrl::IsAnimating() const {
  return animating_;
}

bool CPeakMeterCtrl::UpdateTimer() {
  if (!animating_ || !Shown()) {
    timer_.Stop();
    return true;
  }
  if (timer_.Id() != 0) return true;
  // A failed start also clears animating_, so later show events do not try again until
  // StartAnimation is called.
  animating_ = timer_.Start(timerPeriod_, [this](unsigned id) { OnAnimationTick(id); }) != 0;
  return animating_;
}

void CPeakMeterCtrl::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  shown_.store(true, std::memory_order_relaxed);
  UpdateTimer();
}

void CPeakMeterCtrl::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  shown_.store(false, std::memory_order_relaxed);
  UpdateTimer();
}

void CPeakMeterCtrl::ResetBands() {
  // The tick walks the band records outside the lock: a running timer pauses
  // while they are replaced.
  timer_.Stop();
  auto bands = std::make_unique<AtomicBand[]>(bandCount_);
  const int full = fullScale_;
  for (int i = 0; i < bandCount_; ++i) {
    bands[i].shownLevel = bands[i].targetLevel = bands[i].peakLevel = full;
    bands[i].peakHoldTicks = peakHoldTicks_;
  }
  auto pending = std::make_unique<int[]>(bandCount_);
  {
    // Both arrays are built before the lock is taken and the old ones freed after its release, so
    // a producer in SetLevels waits only for the swaps.
    std::lock_guard lock(lock_);
    bands_.swap(bands);
    pending_.swap(pending);
    bandRecords_ = bandCount_;
    // Values stored for the old layout are dropped with it.
    pendingFlag_ = false;
  }
  UpdateTimer();
}

bool CPeakMeterCtrl::TakePendingLevels() {
  if (!pendingFlag_.load(std::memory_order_acquire)) return false;
  std::lock_guard lock(lock_);
  if (!pendingFlag_.load(std::memory_order_relaxed)) return false;
  pendingFlag_.store(false, std::memory_order_relaxed);
  if (pendingFirst_ < 0 || !pending_) return false;
  const int full = fullScale_;
  const int end =
      static_cast<int>(std::min<int64_t>(int64_t{pendingFirst_} + pendingCount_, bandRecords_));
  for (int i = pendingFirst_; i < end; ++i) {
    const int v = std::max(std::min(pending_[i], full), 0);
    AtomicBand& band = bands_[i];
    band.targetLevel.store(v, std::memory_order_relaxed);
    // Strictly higher: a repeat of the current peak level does not restart its hold.
    if (band.peakLevel.load(std::memory_order_relaxed) < v) {
      band.peakLevel.store(v, std::memory_order_relaxed);
      band.peakHoldTicks.store(peakHoldTicks_, std::memory_order_relaxed);
    }
  }
  return true;
}

void CPeakMeterCtrl::OnAnimationTick(unsigned /*timerId*/) {
  const bool fresh = TakePendingLevels();
  RequestRedraw();
  const Animation animation{fullScale_, segmentCount_};
  for (int i = 0; i < bandRecords_; ++i) AnimateBand(bands_[i], fresh, animation);
}

void CPeakMeterCtrl::AnimateBand(AtomicBand& band, bool fresh, const Animation& animation) {
  constexpr auto relaxed = std::memory_order_relaxed;
  const bool oneSegment = animation.segments < 2;
  const int step = animation.fullScale / animation.segments;
  int shown = band.shownLevel.load(relaxed);
  int target = band.targetLevel.load(relaxed);
  // Idle decay: a bar at rest sinks one segment a tick.
  if (shown > 0 && shown == target && !fresh) {
    shown = std::max(shown - (oneSegment ? animation.fullScale * 10 / 100 : step), 0);
    target = shown;
    band.targetLevel.store(target, relaxed);
  }
  // Easing: jump up at once, fall by about a quarter of the distance.
  if (target > shown) {
    shown = target;
  } else if (target < shown) {
    // From 100 towards 60: (60 - 100 - 2) / 4 = -10, so 90 comes next. One level away the quotient
    // is 0, so at least 1 is taken and the bar reaches its target instead of stalling above it.
    int d = (target - shown - 2) / 4;
    if (d >= 0) d = -1;
    shown += d;
  }
  band.shownLevel.store(shown, relaxed);
  // Peak hold, then fall.
  int hold = band.peakHoldTicks.load(relaxed);
  // A hold of 10 lasts nine ticks; the tenth brings it to 0 and already lowers the peak, by half a
  // segment (12 >> 1 = 6 with 8 segments at scale 100). It then falls each tick until a higher
  // level renews the hold.
  if (hold > 0) band.peakHoldTicks.store(--hold, relaxed);
  const int peak = band.peakLevel.load(relaxed);
  if (hold == 0 && peak > 0) {
    band.peakLevel.store(std::max(peak - (oneSegment ? 5 : step >> 1), 0), relaxed);
  }
}

void CPeakMeterCtrl::RequestRedraw() {
  if (QThread::currentThread() == thread()) {
    update();
    return;
  }
  // One queued repaint at a time, however long the widget's thread is busy.
  if (redrawQueued_.exchange(true)) return;
  QMetaObject::invokeMethod(
      this,
      [this] {
        // Cleared before update(), so a request arriving from now on queues another repaint and is
        // not lost.
        redrawQueued_ = false;
        update();
      },
      Qt::QueuedConnection);
}

int CPeakMeterCtrl::GetBandCount() const {
  return bandRecords_;
}

CPeakMeterCtrl::BandLevel CPeakMeterCtrl::GetBandLevel(int band) const {
  const AtomicBand& b = bands_[band];
  return {b.shownLevel, b.targetLevel, b.peakLevel, b.peakHoldTicks};
}

void CPeakMeterCtrl::paintEvent(QPaintEvent*) {
  const int segments = segmentCount_;
  Layout layout;
  layout.r = CRect::FromQRect(rect());
  layout.fullScale = fullScale_;
  layout.cells = segments > 1 ? segments : layout.fullScale * 10 / 100;
  layout.amberIndex = MulDiv(amberThreshold_, layout.cells, layout.fullScale);
  layout.redIndex = MulDiv(redThreshold_, layout.cells, layout.fullScale);
  layout.gapB = bandCount_ > 1 ? 1 : 0;
  layout.gapS = segments > 1 ? 1 : 0;
  const QRgb markColor = DarkenColor(backgroundColor_, 15);
  layout.unlit = segmentMarks_ ? markColor : backgroundColor_;
  layout.marks = segmentMarks_;
  layout.mark = markColor;
  layout.low = lowColor_;
  layout.mid = midColor_;
  layout.high = highColor_;

  QPainter painter(this);
  FillCell(painter, layout.r, backgroundColor_);
  if (styleFlags_ & MeterStyleHorizontal) {
    DrawHorizontal(painter, layout);
  } else {
    DrawVertical(painter, layout);
  }
}

void CPeakMeterCtrl::DrawVertical(QPainter& painter, const Layout& layout) const {
  const CRect& r = layout.r;
  // Integer division leaves spare pixels as background: a width of 205 with 8 bands gives 25 each
  // and 5 unused at the right; spare height stays at the top.
  const int bandWidth = r.Width() / bandRecords_;
  const int segHeight = r.Height() / layout.cells;
  const int gapB = layout.gapB;
  CRect cell{r.left, r.bottom - segHeight, r.left + bandWidth, r.bottom};
  for (int b = 0; b < bandRecords_; ++b) {
    const int lit = layout.Lit(bands_[b].shownLevel);
    const CRect base = cell;
    for (int j = 0; j < layout.cells; ++j) {
      const CRect shrunk{cell.left + gapB, cell.top + layout.gapS, cell.right - gapB, cell.bottom};
      if (layout.MarkDue(j)) {
        // Drawn before the segment, which then covers its middle; only the pixels in the gaps on
        // either side remain visible.
        const int y = shrunk.top + (shrunk.Height() >> 1);
        HorizontalLine(painter, shrunk.left - gapB, shrunk.right + gapB, y, layout.mark);
      }
      FillCell(painter, shrunk, layout.SegmentColor(j, lit));
      cell.Offset(0, -segHeight);
    }
    if (peakLine_) {
      const int peak = bands_[b].peakLevel;
      const QRgb color = peak > redThreshold_ ? DarkenColor(qRgb(255, 0, 0), 40)
                                              : DarkenColor(backgroundColor_, 80);
      // Scaled to the height the segments really take, not the widget's, so line and bar agree: 8
      // segments of 12 pixels make 96, and peak 50 at scale 100 lies 48 above the base.
      const int y = base.bottom - MulDiv(peak, int64_t{segHeight} * layout.cells, layout.fullScale);
      HorizontalLine(painter, base.left + gapB, base.right - gapB, y, color);
    }
    cell.Offset(bandWidth, segHeight * layout.cells);
  }
}

void CPeakMeterCtrl::DrawHorizontal(QPainter& painter, const Layout& layout) const {
  const CRect& r = layout.r;
  const int segWidth = r.Width() / layout.cells;
  const int bandHeight = r.Height() / bandRecords_;
  const int gapB = layout.gapB;
  CRect cell{r.left, r.top, r.left + segWidth, r.top + bandHeight};
  // Puts the spare height above the first row, so the last row ends at the bottom edge.
  cell.Offset(0, r.Height() - bandHeight * bandRecords_);
  for (int b = 0; b < bandRecords_; ++b) {
    const int lit = layout.Lit(bands_[b].shownLevel);
    for (int j = 0; j < layout.cells; ++j) {
      const CRect shrunk{cell.left + layout.gapS, cell.top + gapB, cell.right, cell.bottom - gapB};
      if (layout.MarkDue(j)) {
        const int x = shrunk.left + (shrunk.Width() >> 1);
        VerticalLine(painter, x, shrunk.top - gapB, shrunk.bottom + gapB, layout.mark);
      }
      FillCell(painter, shrunk, layout.SegmentColor(j, lit));
      cell.Offset(segWidth, 0);
    }
    cell.Offset(-segWidth * layout.cells, bandHeight);
  }
}
