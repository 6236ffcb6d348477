// Device volumes for tests: the devices are a test's table, a test changes
// them as another program or the sound server would, and any read or write
// can be made to fail. The program's writes and a test's changes tell the
// listeners at once, on the calling thread, with no lock of the sim held.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "pulse/device_volumes.h"

class SimDeviceVolumes final : public DeviceVolumes {
 public:
  explicit SimDeviceVolumes(std::vector<DeviceVolume> devices = {}, std::string defaultSink = "");

  bool Read(const std::string& id, DeviceVolume* device) override;
  std::string DefaultSink() override;
  bool SetLevels(const std::string& id, const std::vector<uint32_t>& levels) override;
  bool SetMute(const std::string& id, bool mute) override;
  bool SetPort(const std::string& id, const std::string& port) override;

  // From now on reads (or writes) fail, as with a device gone (or work again).
  void FailReads(bool failing = true) { failReads_ = failing; }
  void FailWrites(bool failing = true) { failWrites_ = failing; }

  // Another program's change of a device: DeviceChanged.
  void Change(const DeviceVolume& device);
  // A device came or went, or the default sink moved: DevicesChanged.
  void Add(const DeviceVolume& device);
  void Remove(const std::string& id);
  void SetDefaultSink(const std::string& id);

  // The device as it is now; a default one for an id that has none.
  DeviceVolume Device(const std::string& id) const;
  // How many of the program's writes reached a device.
  int WriteCount() const;

 private:
  // Applies `write` to the device unless writes fail or `write` refuses;
  // then tells the listeners.
  template <class Write>
  bool WriteDevice(const std::string& id, Write write);

  mutable std::mutex mutex_;
  std::map<std::string, DeviceVolume> devices_;
  std::string defaultSink_;
  std::atomic<bool> failReads_{false};
  std::atomic<bool> failWrites_{false};
  int writes_ = 0;
};
