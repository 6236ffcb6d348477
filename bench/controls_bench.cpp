// The level meter's costs on the window's side and on the audio path: one
// paint of the main window's meter (2 bands x 27 segments, marks and peak
// lines) and one SetLevels call, with the operator new calls it makes.
// Runs on Qt's offscreen platform unless QT_QPA_PLATFORM says otherwise.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <optional>

#include "controls/peak_meter_ctrl.h"
#include "tests/support/allocation_counter.h"

namespace {

// The main window's meter at its 96-dpi size (14 x 81 dialog units), both
// bars lit into the amber and peaks held above them.
void Configure(CPeakMeterCtrl& meter) {
  meter.resize(24, 162);
  meter.SetStyleFlags(0);
  meter.SetBandLayout(2, 27);
  meter.ShowPeakLine(true);
  meter.ShowSegmentMarks(true);
  meter.SetLevelScale(26214, 32160, 32768);
  const int peaks[] = {32000, 30000};
  meter.SetLevels(peaks, 0, 2);
  meter.OnAnimationTick(1);
  const int levels[] = {27000, 20000};
  meter.SetLevels(levels, 0, 2);
  meter.OnAnimationTick(1);
}

// The paint handler alone, into an image like the backing store.
void BM_MeterPaintIntoImage(benchmark::State& state) {
  CPeakMeterCtrl meter;
  Configure(meter);
  QImage image(meter.size(), QImage::Format_RGB32);
  for (auto _ : state) {
    meter.render(&image);
    benchmark::DoNotOptimize(image.constBits());
  }
}
BENCHMARK(BM_MeterPaintIntoImage);

// A synchronous repaint of the shown widget: paint event, backing store, flush.
void BM_MeterRepaint(benchmark::State& state) {
  CPeakMeterCtrl meter;
  Configure(meter);
  meter.show();
  QCoreApplication::processEvents();
  for (auto _ : state) meter.repaint();
}
BENCHMARK(BM_MeterRepaint);

// SetLevels as the capture thread calls it, with the meter's timer running
// (arg 1) or not (arg 0); "allocs" is operator new calls per SetLevels.
void BM_SetLevels(benchmark::State& state) {
  CPeakMeterCtrl meter;
  Configure(meter);
  if (state.range(0)) meter.StartAnimation(66);
  int values[] = {12000, 11000};
  const int before = CountedAllocations();
  StartCountingAllocations(CountedThreads::kOnlyThis);
  for (auto _ : state) {
    values[0] ^= 1;
    benchmark::DoNotOptimize(meter.SetLevels(values, 0, 2));
  }
  StopCountingAllocations();
  state.counters["allocs"] =
      benchmark::Counter(CountedAllocations() - before, benchmark::Counter::kAvgIterations);
  meter.StopAnimation();
}
BENCHMARK(BM_SetLevels)->Arg(0)->Arg(1);

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
