// Time stamps at each hand-over of captured audio, for the latency
// benchmarks: where a buffer's milliseconds go between the sound server's
// delivery and the send to the clients.
//
// Off unless ECHOPLUME_HANDOVER_TRACE names a file: then a ring of events is
// allocated before main, and WriteOut (as the program stops) puts the newest
// kEvents in that file, one event a line: "<CLOCK_MONOTONIC ns> <stage>
// <value>". Noting an event takes no lock and allocates nothing, so the
// capture thread may; while off it is one test of a flag.
#pragma once

#include <cstdint>

namespace handover_trace {

enum class Stage : uint8_t {
  kArrived,     // the record stream's read callback: value = frames it took
  kSignalled,   // the callback woke the capture thread: value = frames delivered so far
  kWoke,        // the capture thread woke: value = 0 on a signal, 1 on its time-out
  kBufferFull,  // a buffer was complete: value = its bytes
  kSent,        // the buffer's handler (fan-out and send) returned: value = its bytes
};

inline constexpr uint64_t kEvents = uint64_t{1} << 20;

extern const bool enabled;
void Record(Stage stage, uint64_t value);
// Writes the events noted so far to the file; nothing while off.
void WriteOut();

inline void Note(Stage stage, uint64_t value) {
  if (enabled) Record(stage, value);
}

}  // namespace handover_trace
