/*
 * Copies the server's sink and source records into DeviceInfo values that own their strings, and
 * converts between devices and their text ids. CommonInfo fills the fields both record types
 * share, and each From adds what its kind alone has.
 */
#include "pulse/device_info.h"

#include <string_view>

namespace {

// The server may leave texts null, and a std::string must not be built from a null pointer.
std::string Text(const char* text) {
  return text ? text : "";
}

std::string FormFactor(pa_proplist* properties) {
  const char* value =
      properties ? pa_proplist_gets(properties, PA_PROP_DEVICE_FORM_FACTOR) : nullptr;
  return Text(value);
}

// A template because sink and source ports are separate library types with the same field names.
template <typename Port>
void CopyPort(const Port* port, DeviceInfo* info) {
  if (!port) return;
  info->portName = Text(port->name);
  info->portDescription = Text(port->description);
  // A port whose availability is unknown counts as available.
  info->portUnavailable = port->available == PA_PORT_AVAILABLE_NO;
}

// What sinks and sources share, from either's info record.
template <typename PulseInfo>
DeviceInfo CommonInfo(DeviceKind kind, const PulseInfo& device) {
  DeviceInfo info;
  info.kind = kind;
  info.index = device.index;
  info.name = Text(device.name);
  info.description = Text(device.description);
  info.spec = device.sample_spec;
  info.channelMap = device.channel_map;
  CopyPort(device.active_port, &info);
  info.formFactor = FormFactor(device.proplist);
  info.volume = device.volume;
  info.mute = device.mute != 0;
  for (uint32_t i = 0; i < device.n_ports; ++i) {
    info.ports.push_back({Text(device.ports[i]->name), Text(device.ports[i]->description)});
  }
  return info;
}

}  // namespace

DeviceInfo DeviceInfo::From(const pa_sink_info& sink) {
  DeviceInfo info = CommonInfo(DeviceKind::kSink, sink);
  info.monitorSource = Text(sink.monitor_source_name);
  return info;
}

DeviceInfo DeviceInfo::From(const pa_source_info& source) {
  DeviceInfo info = CommonInfo(DeviceKind::kSource, source);
  // The server gives an invalid sink index for a source that monitors nothing.
  info.isMonitor = source.monitor_of_sink != PA_INVALID_INDEX;
  return info;
}

namespace {
constexpr std::string_view kSinkPrefix = "sink:";
constexpr std::string_view kSourcePrefix = "source:";
}  // namespace

std::string DeviceId(DeviceKind kind, const std::string& name) {
  return std::string(kind == DeviceKind::kSink ? kSinkPrefix : kSourcePrefix) + name;
}

bool ParseDeviceId(const std::string& id, DeviceKind* kind, std::string* name) {
  for (const DeviceKind candidate : {DeviceKind::kSink, DeviceKind::kSource}) {
    const std::string_view prefix = candidate == DeviceKind::kSink ? kSinkPrefix : kSourcePrefix;
    // The name must not be empty: "source:mic" gives kSource and "mic", but "source:" alone is
    // refused. On failure the outputs stay untouched.
    if (id.size() > prefix.size() && id.starts_with(prefix)) {
      *kind = candidate;
      *name = id.substr(prefix.size());
      return true;
    }
  }
  return false;
}
