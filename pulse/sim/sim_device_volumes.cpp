/*
 * Keeps devices in a map guarded by one mutex and answers reads with copies. Writes through the
 * DeviceVolumes interface pass through WriteDevice, which applies, counts and announces them; the
 * test's own changes go straight to the map and are not counted. Listeners are told after the
 * mutex is released, so they may call back in.
 */
#include "pulse/sim/sim_device_volumes.h"

#include <algorithm>

SimDeviceVolumes::SimDeviceVolumes(std::vector<DeviceVolume> devices, std::string defaultSink)
    : defaultSink_(std::move(defaultSink)) {
  // When two devices share an id, the later one wins.
  for (DeviceVolume& device : devices) devices_[device.id] = std::move(device);
}

bool SimDeviceVolumes::Read(const std::string& id, DeviceVolume* device) {
  std::lock_guard lock(mutex_);
  const auto found = devices_.find(id);
  if (failReads_ || found == devices_.end()) return false;
  *device = found->second;
  return true;
}

std::string SimDeviceVolumes::DefaultSink() {
  std::lock_guard lock(mutex_);
  // A default that names no device in the table reads as empty, but the name is kept, so adding
  // that device makes it the default again.
  return failReads_ || !devices_.count(defaultSink_) ? "" : defaultSink_;
}

template <class Write>
bool SimDeviceVolumes::WriteDevice(const std::string& id, Write write) {
  DeviceVolume written;
  {
    std::lock_guard lock(mutex_);
    const auto found = devices_.find(id);
    // The callback edits the table entry itself, so it must refuse before it changes anything.
    if (failWrites_ || found == devices_.end() || !write(found->second)) return false;
    ++writes_;
    written = found->second;
  }
  TellDeviceChanged(written);
  return true;
}

bool SimDeviceVolumes::SetLevels(const std::string& id, const std::vector<uint32_t>& levels) {
  return WriteDevice(id, [&](DeviceVolume& device) {
    // One level per channel is required: a stereo device refuses a list of one or three.
    if (levels.size() != device.levels.size()) return false;
    device.levels = levels;
    return true;
  });
}

bool SimDeviceVolumes::SetMute(const std::string& id, bool mute) {
  return WriteDevice(id, [&](DeviceVolume& device) {
    device.mute = mute;
    return true;
  });
}

bool SimDeviceVolumes::SetPort(const std::string& id, const std::string& port) {
  return WriteDevice(id, [&](DeviceVolume& device) {
    const auto named = [&](const DevicePort& p) { return p.name == port; };
    if (std::none_of(device.ports.begin(), device.ports.end(), named)) return false;
    device.activePort = port;
    return true;
  });
}

void SimDeviceVolumes::Change(const DeviceVolume& device) {
  {
    std::lock_guard lock(mutex_);
    // An unknown id is inserted, yet listeners still hear of a change rather than an addition.
    devices_[device.id] = device;
  }
  TellDeviceChanged(device);
}

void SimDeviceVolumes::Add(const DeviceVolume& device) {
  {
    std::lock_guard lock(mutex_);
    devices_[device.id] = device;
  }
  TellDevicesChanged();
}

void SimDeviceVolumes::Remove(const std::string& id) {
  {
    std::lock_guard lock(mutex_);
    // Erasing an unknown id does nothing, though the listeners are told all the same.
    devices_.erase(id);
  }
  TellDevicesChanged();
}

void SimDeviceVolumes::SetDefaultSink(const std::string& id) {
  {
    std::lock_guard lock(mutex_);
    defaultSink_ = id;
  }
  TellDevicesChanged();
}

// Ignores FailReads, so a test can inspect the table while reads are failing.
DeviceVolume SimDeviceVolumes::Device(const std::string& id) const {
  std::lock_guard lock(mutex_);
  const auto found = devices_.find(id);
  return found == devices_.end() ? DeviceVolume{} : found->second;
}

int SimDeviceVolumes::WriteCount() const {
  std::lock_guard lock(mutex_);
  return writes_;
}
