// How well the level meter's timer keeps its 66 ms period: runs the meter of
// the main window with its event loop for a number of seconds (default 60)
// and compares every tick with its place on the wall clock (start + n x 66
// ms). Prints the tick count against the count the wall clock allows, the
// last tick's offset from its schedule (the drift), and the spread of all
// ticks' offsets.
#include <QApplication>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "controls/peak_meter_ctrl.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kPeriodMs = 66;

// Notes the time of every tick before animating.
class TimedMeter : public CPeakMeterCtrl {
 public:
  explicit TimedMeter(size_t capacity) { ticks.reserve(capacity); }
  void OnAnimationTick(unsigned timerId) override {
    if (ticks.size() < ticks.capacity()) ticks.push_back(Clock::now());
    CPeakMeterCtrl::OnAnimationTick(timerId);
  }
  std::vector<Clock::time_point> ticks;
};

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  TimedMeter meter(static_cast<size_t>(seconds) * 1000 / kPeriodMs + 100);
  meter.resize(24, 162);
  meter.SetBandLayout(2, 27);
  meter.ShowPeakLine(true);
  meter.ShowSegmentMarks(true);
  meter.SetLevelScale(26214, 32160, 32768);
  meter.show();

  const Clock::time_point start = Clock::now();
  if (!meter.StartAnimation(kPeriodMs)) {
    std::fprintf(stderr, "the timer did not start\n");
    return 1;
  }
  QTimer::singleShot(seconds * 1000, Qt::PreciseTimer, &app, &QCoreApplication::quit);
  app.exec();
  const Clock::time_point end = Clock::now();
  meter.StopAnimation();

  const auto period = std::chrono::milliseconds(kPeriodMs);
  std::vector<double> offsets;
  for (size_t i = 0; i < meter.ticks.size(); ++i) {
    offsets.push_back(Ms(meter.ticks[i] - (start + period * static_cast<int>(i + 1))));
  }
  if (offsets.empty()) return 1;
  const long allowed = static_cast<long>((end - start) / period);
  std::vector<double> sorted = offsets;
  std::sort(sorted.begin(), sorted.end());
  std::printf("run: %.1f s; ticks: %zu, the wall clock allows %ld\n", Ms(end - start) / 1000,
              offsets.size(), allowed);
  std::printf("drift of the last tick: %+.3f ms (%+.3f ms against the first tick)\n",
              offsets.back(), offsets.back() - offsets.front());
  std::printf("tick offsets from schedule: min %+.3f, median %+.3f, max %+.3f ms\n", sorted.front(),
              sorted[sorted.size() / 2], sorted.back());
  return 0;
}
