// What the PulseAudio back end knows about one sink or source, and the pure
// mappings from it to endpoint ids, device descriptions and mix formats.
#pragma once

#include <pulse/pulseaudio.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "capture/audio_platform.h"

enum class DeviceKind { kSink, kSource };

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

  // "sink:<name>" or "source:<name>": stable across enumerations and restarts.
  std::string Id() const;
  uint32_t State() const { return portUnavailable ? DEVICE_STATE_UNPLUGGED : DEVICE_STATE_ACTIVE; }
};

// The device description that PKEY_Device_DeviceDesc reads: "Microphone" for
// a microphone and "... (Aux Jack)" for a line input, judged from the active
// port or the form factor; otherwise the kind of output or the port's name.
std::string DescribeDevice(DeviceKind kind, std::string_view portName,
                           std::string_view portDescription, std::string_view formFactor);

// The shared-mode mix format for a device's sample spec: the device's rate and
// channel count, 32-bit float for float devices and the device's own bit depth
// (8, 16, 24 or 32-bit PCM) otherwise. Allocated with CoTaskMemAlloc.
HRESULT MakeMixFormat(const pa_sample_spec& spec, WAVEFORMATEX** format);
