/*
 * Hands out one shared connection, replacing it when it is lost or outdated; the mutex keeps
 * concurrent callers from each connecting.
 */
#include "pulse/pulse_connection.h"

PulseResult PulseConnection::Get(std::shared_ptr<PulseCore>* core) {
  std::lock_guard lock(mutex_);
  bool connected = false;
  if (core_) {
    // The loop lock ends with this block, before the reset below can destroy the core it belongs
    // to.
    PulseCore::Lock loopLock(*core_);
    connected = core_->Connected() && !core_->Outdated();
  }
  if (!connected) {
    core_.reset();
    const PulseResult result = PulseCore::Connect(timeout_, events_, &core_);
    if (result != PulseResult::kOk) return result;
  }
  *core = core_;
  return PulseResult::kOk;
}
