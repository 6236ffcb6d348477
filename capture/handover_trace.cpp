/*
 * Keeps time-stamped events in a fixed ring and writes the newest to a file on request.
 * Initialising enabled creates the ring. Record uses the ring without a test, so callers must
 * check enabled first, as Note and WriteOut do.
 */
#include "capture/handover_trace.h"

#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace handover_trace {
namespace {

constexpr const char* kVariable = "ECHOPLUME_HANDOVER_TRACE";
// Indexed by the numeric value of Stage, so the order must match the enum: kWoke is 2 and prints
// as woke.
constexpr const char* kStageNames[] = {"arrived", "signalled", "woke", "full", "sent"};

struct Event {
  uint64_t ns;
  uint64_t value;
  Stage stage;
};

// Written by any thread; read only at exit.
class Ring {
 public:
  explicit Ring(const char* path) : path_(path), events_(new Event[kEvents]) {}

  void Add(Stage stage, uint64_t value) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The atomic increment gives each event its own number without a lock; event 1048576 wraps
    // round to slot 0.
    const uint64_t at = next_.fetch_add(1, std::memory_order_relaxed);
    events_[at % kEvents] = {
        static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec), value,
        stage};
  }

  void Dump() const {
    FILE* file = fopen(path_, "w");
    if (!file) return;
    const uint64_t end = next_.load();
    // Begins at the oldest event still held: after 1048586 events that is number 10.
    for (uint64_t at = end > kEvents ? end - kEvents : 0; at < end; ++at) {
      const Event& event = events_[at % kEvents];
      fprintf(file, "%llu %s %llu\n", static_cast<unsigned long long>(event.ns),
              kStageNames[static_cast<int>(event.stage)],
              static_cast<unsigned long long>(event.value));
    }
    fclose(file);
  }

 private:
  const char* path_;
  std::unique_ptr<Event[]> events_;
  std::atomic<uint64_t> next_{0};
};

Ring* TheRing() {
  static const std::unique_ptr<Ring> ring(getenv(kVariable) ? new Ring(getenv(kVariable))
                                                            : nullptr);
  return ring.get();
}

}  // namespace

const bool enabled = TheRing() != nullptr;

void Record(Stage stage, uint64_t value) {
  TheRing()->Add(stage, value);
}

void WriteOut() {
  if (enabled) TheRing()->Dump();
}

}  // namespace handover_trace
