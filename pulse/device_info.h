// What the sound server tells about one sink or source, copied out of its
// info record so it can be kept and compared after the callback returns.
#pragma once

#include <pulse/pulseaudio.h>

#include <cstdint>
#include <string>
#include <vector>

enum class DeviceKind { kSink, kSource };

// "sink:<name>" or "source:<name>": stable across enumerations and restarts.
std::string DeviceId(DeviceKind kind, const std::string& name);
// The kind and name an id of DeviceId names; false for any other text.
bool ParseDeviceId(const std::string& id, DeviceKind* kind, std::string* name);

struct DevicePort {
  std::string name;
  std::string description;
};

struct DeviceInfo {
  DeviceKind kind = DeviceKind::kSink;
  uint32_t index = PA_INVALID_INDEX;
  std::string name;
  std::string description;
  pa_sample_spec spec{};
  pa_channel_map channelMap{};
  std::string portName;         // active port; empty when the device has none
  std::string portDescription;  // of the active port
  bool portUnavailable = false;
  std::string formFactor;     // the device.form_factor property, or empty
  std::string monitorSource;  // sinks: the name of their monitor source
  bool isMonitor = false;     // sources: the monitor of a sink
  pa_cvolume volume{};
  bool mute = false;
  std::vector<DevicePort> ports;  // in the server's order

  static DeviceInfo From(const pa_sink_info& sink);
  static DeviceInfo From(const pa_source_info& source);

  std::string Id() const { return DeviceId(kind, name); }
};
