// The volume controls of the sound server's devices: each device's channel
// volumes, its mute and its ports, read and set by the device's id, and news
// when they change. The mixer model (mixer/) is written against it.
//
// It stands for the part of the Windows multimedia library's wave mixer API
// that the mixer model uses (mixerOpen, mixerGetControlDetails,
// mixerSetControlDetails and the MM_MIXM_CONTROL_CHANGE messages) and maps
// onto PulseAudio (which also serves PipeWire):
//   mixer of a wave device           one sink or source, named by its endpoint
//                                    id ("sink:<name>", "source:<name>")
//   volume fader, mute switch        the device's channel volumes and its mute
//   recording-source multiplexer     the source's ports
//   MM_MIXM_CONTROL_CHANGE           DeviceChanged with the device's new state
//   devices arriving and leaving     DevicesChanged: a device came or went, the
//                                    default sink changed, or the sound server
//                                    came or went
// A device keeps its id across a restart of the sound server, as an endpoint
// keeps its identity across a restart of the Windows audio service: an id
// resolves to whichever device has that name now, or to nothing.
//
// Levels run from 0 to kVolumeLevelMax on each channel; kVolumeLevelMax is
// the sound server's normal volume (100 %), and louder settings read as
// kVolumeLevelMax.
//
// Back ends: pulse/pulse_device_volumes (PulseAudio) and
// pulse/sim/sim_device_volumes (a double for tests). The process installs one
// with SetDeviceVolumes before the first use.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "pulse/device_info.h"

inline constexpr uint32_t kVolumeLevelMax = 65535;

// One device as its volume controls show it.
struct DeviceVolume {
  std::string id{};
  DeviceKind kind = DeviceKind::kSink;
  std::string description{};
  std::vector<uint32_t> levels{};  // one per channel
  bool mute = false;
  std::vector<DevicePort> ports{};  // in the server's order
  std::string activePort{};         // a port's name; empty without ports
};

class DeviceVolumes {
 public:
  // Hears the news, on any thread; it must not wait for the thread that
  // reads or sets the devices, nor call back into the listeners' list.
  class Listener {
   public:
    // The volume, mute or port of a device changed (by anyone); `device` is
    // its state now.
    virtual void DeviceChanged(const DeviceVolume& device) = 0;
    // Ids may resolve differently now.
    virtual void DevicesChanged() = 0;

   protected:
    ~Listener() = default;
  };

  virtual ~DeviceVolumes() = default;

  // A fresh answer; false when no device has that id or no sound server answers.
  virtual bool Read(const std::string& id, DeviceVolume* device) = 0;
  // The default sink's id; empty when there is none or no sound server answers.
  virtual std::string DefaultSink() = 0;
  // One level per channel of the device. False when the device is gone or
  // refused the change.
  virtual bool SetLevels(const std::string& id, const std::vector<uint32_t>& levels) = 0;
  virtual bool SetMute(const std::string& id, bool mute) = 0;
  // port: the name of one of the device's ports.
  virtual bool SetPort(const std::string& id, const std::string& port) = 0;

  void Listen(Listener* listener);
  // No call reaches the listener once this returns.
  void Unlisten(Listener* listener);

 protected:
  void TellDeviceChanged(const DeviceVolume& device);
  void TellDevicesChanged();

 private:
  std::mutex listenersMutex_;  // held while telling
  std::vector<Listener*> listeners_;
};

// The installed back end; the process ends when none is installed.
DeviceVolumes& DeviceVolumesBackEnd();
// nullptr uninstalls the back end.
void SetDeviceVolumes(DeviceVolumes* volumes);
