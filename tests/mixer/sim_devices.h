// Devices of the sim device volumes, and a callback window that queues the
// mixer's change messages, for the tests of the mixer model and its windows.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "mixer/mixer.h"
#include "pulse/device_volumes.h"

inline DeviceVolume SimSink(const std::string& name, std::string description,
                            std::vector<uint32_t> levels, bool mute = false) {
  return {.id = "sink:" + name,
          .kind = DeviceKind::kSink,
          .description = std::move(description),
          .levels = std::move(levels),
          .mute = mute};
}

// A source whose ports are (name, description) pairs, the one named `active` in use.
inline DeviceVolume SimSource(const std::string& name, std::string description,
                              std::vector<uint32_t> levels, std::vector<DevicePort> ports = {},
                              std::string active = "") {
  return {.id = "source:" + name,
          .kind = DeviceKind::kSource,
          .description = std::move(description),
          .levels = std::move(levels),
          .ports = std::move(ports),
          .activePort = std::move(active)};
}

// The callback window of a test: the messages in the order posted.
class MessageQueue final : public MixerCallbackWindow {
 public:
  void PostMixerMessage(uint32_t message, uint32_t id) override {
    std::lock_guard lock(mutex_);
    messages_.push_back({message, id});
  }
  // The control ids of the change messages since the last call.
  std::vector<uint32_t> TakeChanges() {
    std::lock_guard lock(mutex_);
    std::vector<uint32_t> ids;
    for (const auto& [message, id] : messages_) {
      if (message == MM_MIXM_CONTROL_CHANGE) ids.push_back(id);
    }
    messages_.clear();
    return ids;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<uint32_t, uint32_t>> messages_;
};
