// From a global hotkey press to the sink's new volume at the sound server,
// against a running EchoplumeServer on DISPLAY and the daemon of
// PULSE_SERVER (desktop_mixer.sh sets both up). Presses Alt+K and Alt+O in
// turn through the XTEST extension, as a keyboard would, and times each until
// the server reports the default sink's volume changed; prints every time,
// the median and the largest.
//
//   hotkey_latency [RUNS]
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "app/hotkeys/x11_keyboard.h"
#include "bench/sink_changes.h"
#include "mixer/mixer.h"
#include "pulse/pulse_device_volumes.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

void Key(xcb_connection_t* connection, uint8_t type, uint8_t keycode) {
  xcb_test_fake_input(connection, type, keycode, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? atoi(argv[1]) : 20;
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(connection)) {
    fprintf(stderr, "no X display\n");
    return 1;
  }
  const X11KeyboardMap keyboard(connection);
  const uint8_t alt = keyboard.Keycode(kKeysymAltLeft);
  const uint8_t keys[] = {keyboard.Keycode('k'), keyboard.Keycode('o')};

  static PulseDeviceVolumes volumes;
  SetDeviceVolumes(&volumes);
  SinkChanges changes;
  CMixer sink;
  if (sink.Open(volumes.DefaultSink(), &changes, false) != 0) {
    fprintf(stderr, "no sink\n");
    return 1;
  }

  std::vector<double> times;
  for (int run = 0; run < runs; ++run) {
    const int seen = changes.count();
    const auto start = Clock::now();
    Key(connection, XCB_KEY_PRESS, alt);
    Key(connection, XCB_KEY_PRESS, keys[run % 2]);
    Key(connection, XCB_KEY_RELEASE, keys[run % 2]);
    Key(connection, XCB_KEY_RELEASE, alt);
    xcb_flush(connection);
    if (!changes.WaitBeyond(seen, 2s)) {
      fprintf(stderr, "run %d: the sink did not change\n", run + 1);
      return 1;
    }
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    std::this_thread::sleep_for(100ms);  // the program idle again before the next press
  }
  printf("  ms:");
  for (double t : times) printf(" %.1f", t);
  std::sort(times.begin(), times.end());
  const size_t middle = times.size() / 2;
  const double median = times.size() % 2 ? times[middle] : (times[middle - 1] + times[middle]) / 2;
  printf("\n  median %.1f ms, min %.1f ms, max %.1f ms (%d presses)\n", median, times.front(),
         times.back(), runs);
  printf("goal (median under 50 ms): %s\n", median < 50 ? "met" : "missed");
  xcb_disconnect(connection);
  return 0;
}
