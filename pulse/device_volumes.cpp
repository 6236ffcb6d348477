/*
 * Keeps the listeners for device news and the process's one installed back end. Listeners are
 * called with the list's mutex held, so Unlisten waits for a round under way to end, and a
 * listener must not register or unregister from its callback.
 */
#include "pulse/device_volumes.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

void DeviceVolumes::Listen(Listener* listener) {
  std::lock_guard lock(listenersMutex_);
  listeners_.push_back(listener);
}

void DeviceVolumes::Unlisten(Listener* listener) {
  std::lock_guard lock(listenersMutex_);
  std::erase(listeners_, listener);
}

void DeviceVolumes::TellDeviceChanged(const DeviceVolume& device) {
  std::lock_guard lock(listenersMutex_);
  for (Listener* listener : listeners_) listener->DeviceChanged(device);
}

void DeviceVolumes::TellDevicesChanged() {
  std::lock_guard lock(listenersMutex_);
  for (Listener* listener : listeners_) listener->DevicesChanged();
}

namespace {
std::atomic<DeviceVolumes*> installed{nullptr};
}  // namespace

DeviceVolumes& DeviceVolumesBackEnd() {
  DeviceVolumes* volumes = installed.load();
  if (!volumes) {
    fprintf(stderr, "No device volume back end installed\n");
    abort();
  }
  return *volumes;
}

// The pointer is stored without ownership, so the caller keeps the back end alive while it is
// installed.
void SetDeviceVolumes(DeviceVolumes* volumes) {
  installed.store(volumes);
}
