// The connection a platform layer keeps to the sound server: made on first
// use, and again on the first use after it was lost or became outdated.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include "pulse/pulse_core.h"

class PulseConnection {
 public:
  // `timeout` bounds each connection and every later wait on the server;
  // `events` (may be null) hears the news of every connection made.
  PulseConnection(std::chrono::milliseconds timeout, std::shared_ptr<ServerEvents> events)
      : timeout_(timeout), events_(std::move(events)) {}

  // The live connection, connecting first when there is none.
  PulseResult Get(std::shared_ptr<PulseCore>* core);

 private:
  const std::chrono::milliseconds timeout_;
  const std::shared_ptr<ServerEvents> events_;
  std::mutex mutex_;
  std::shared_ptr<PulseCore> core_;
};
