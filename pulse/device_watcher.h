// Something that wants to hear about one sink or source: a record stream
// about its source, a mixer about its device. Registered with PulseCore::Watch.
#pragma once

#include <cstdint>

#include "pulse/device_info.h"

class DeviceWatcher {
 public:
  virtual DeviceKind WatchedKind() const = 0;
  virtual uint32_t WatchedIndex() const = 0;
  // Called on the main loop thread with the loop lock held.
  virtual void DeviceChanged(const DeviceInfo& device) = 0;
  virtual void DeviceRemoved() = 0;

 protected:
  ~DeviceWatcher() = default;
};
