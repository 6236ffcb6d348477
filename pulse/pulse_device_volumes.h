// The device volumes on PulseAudio (and PipeWire's PulseAudio server): a
// device's levels are its channel volumes mapped linearly onto
// 0..kVolumeLevelMax, where kVolumeLevelMax is PA_VOLUME_NORM; its ports and
// mute are the sink's or source's own. Reads and writes go by the device's
// name over a connection of this object's own, made on first use and again
// after it was lost.
//
// The news come from that connection's subscription: DeviceChanged for a
// change of any sink or source, DevicesChanged for a device added or removed,
// a new default, and the connection lost. While no sound server answers, a
// thread of this object tries to connect once a second and tells
// DevicesChanged when one does, so a sound server that starts late or
// restarts is heard of without anyone asking.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "pulse/device_volumes.h"
#include "pulse/pulse_connection.h"

class PulseDeviceVolumes final : public DeviceVolumes {
 public:
  // Bounds the connection and every later wait on the server.
  static constexpr std::chrono::milliseconds kServerTimeout{5000};
  // How often a missing sound server is looked for.
  static constexpr std::chrono::milliseconds kReconnectInterval{1000};

  explicit PulseDeviceVolumes(std::chrono::milliseconds serverTimeout = kServerTimeout);
  ~PulseDeviceVolumes() override;

  bool Read(const std::string& id, DeviceVolume* device) override;
  std::string DefaultSink() override;
  bool SetLevels(const std::string& id, const std::vector<uint32_t>& levels) override;
  bool SetMute(const std::string& id, bool mute) override;
  bool SetPort(const std::string& id, const std::string& port) override;

 private:
  class News;
  // The live connection, or nullptr when no server answers (which wakes the
  // reconnecting thread). Quiet: a missing server is no failure to print.
  std::shared_ptr<PulseCore> Core();
  // Starts a change with `start` and waits for the server's answer: true
  // when the server made it.
  bool Change(
      const std::function<pa_operation*(pa_context*, pa_context_success_cb_t, void*)>& start);
  // The watching thread: connects while no server answers.
  void WatchForServer();
  // Wakes the watching thread.
  void WatchForServerSoon();
  // The connection's news that it failed.
  void LostServer();

  const std::shared_ptr<News> news_;
  PulseConnection connection_;
  std::mutex watchMutex_;
  std::condition_variable watchWake_;
  bool serverMissing_ = false;  // under watchMutex_
  bool stopping_ = false;       // under watchMutex_
  std::thread watcher_;
};
