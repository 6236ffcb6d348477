// A drag of the main window's output volume slider across its range in 100
// steps, one every 8 ms as mouse moves come, against the daemon of
// PULSE_SERVER (desktop_mixer.sh starts one). Each step writes the sink's
// volume; the mixer's change messages then set the slider again. Counts the
// changes the server reports for the sink (every step should reach it) and
// times every event the window's thread handles: the steps, the change
// messages and everything else. Goal: none over 16 ms.
//
//   QT_QPA_PLATFORM=offscreen slider_drag
#include <QApplication>
#include <QSlider>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "app/dialog_builder.h"
#include "app/echoplume_server_dlg.h"
#include "bench/sink_changes.h"
#include "capture/sim/sim_platform.h"
#include "mixer/mixer.h"
#include "pulse/pulse_device_volumes.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kSteps = 100;
constexpr int kStepIntervalMs = 8;
constexpr int kOutputVolumeSlider = 6002;

// Times every event handed out on the window's thread (outermost only).
class TimedApplication final : public QApplication {
 public:
  using QApplication::QApplication;

  bool notify(QObject* receiver, QEvent* event) override {
    if (depth_++ > 0) {
      const bool handled = QApplication::notify(receiver, event);
      --depth_;
      return handled;
    }
    const auto start = Clock::now();
    const bool handled = QApplication::notify(receiver, event);
    --depth_;
    times_.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    return handled;
  }
  std::vector<double>& times() { return times_; }

 private:
  int depth_ = 0;
  std::vector<double> times_;
};

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  PrepareQtEnvironment();
  TimedApplication application(argc, argv);
  static SimPlatform audio;
  audio.AddEndpoint({.id = "out", .flow = eRender, .friendlyName = "Speakers"});
  audio.SetDefault(eRender, "out");
  SetAudioPlatform(&audio);
  static PulseDeviceVolumes volumes;
  SetDeviceVolumes(&volumes);

  const auto started = [](auto...) { return true; };
  CEchoplumeServerDlg window(0, WorkerThreads{started, started, started});
  window.OnInitDialog();
  window.show();
  auto* slider = ControlById<QSlider>(&window, kOutputVolumeSlider);
  if (!slider) {
    fprintf(stderr, "no output mixer\n");
    return 1;
  }
  // A second listener on the same sink counts what reached the server.
  SinkChanges changes;
  CMixer sink;
  sink.Open(volumes.DefaultSink(), &changes, false);

  application.processEvents();
  application.times().clear();
  std::vector<double> steps;
  int step = 0;
  QTimer drag;
  drag.callOnTimeout([&] {
    if (step == kSteps) {
      slider->setSliderDown(false);
      drag.stop();
      QTimer::singleShot(500, &application, [] { QCoreApplication::quit(); });
      return;
    }
    ++step;
    const auto start = Clock::now();
    slider->setSliderPosition(slider->maximum() * step / kSteps);
    steps.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  });
  slider->setSliderDown(true);
  slider->setSliderPosition(0);
  drag.start(kStepIntervalMs);
  application.exec();

  const int reached = changes.count();
  const std::vector<double>& events = application.times();
  const double longest = *std::max_element(events.begin(), events.end());
  const auto slow = std::count_if(events.begin(), events.end(), [](double t) { return t > 16; });
  printf("Output slider drag, %d steps every %d ms:\n", kSteps, kStepIntervalMs);
  printf("  changes reported by the server for the sink: %d (of %d steps)\n", reached, kSteps);
  printf("  a step (write included): median %.2f ms, max %.2f ms\n", Median(steps),
         *std::max_element(steps.begin(), steps.end()));
  printf("  events on the window's thread: %zu, median %.3f ms, max %.2f ms, over 16 ms: %zd\n",
         events.size(), Median(events), longest, slow);
  printf("  slider at %d (volume %d)\n", slider->value(), slider->maximum() - slider->value());
  printf("goal (every step reaches the server, no event over 16 ms): %s\n",
         reached >= kSteps && slow == 0 ? "met" : "missed");
  return 0;
}
