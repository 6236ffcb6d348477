// The pure mappings from what the sound server tells about a device to what
// the audio platform layer hands out: endpoint states, device descriptions,
// mix formats and failure codes.
#pragma once

#include <cstdint>
#include <string_view>

#include "capture/audio_platform.h"
#include "pulse/device_info.h"
#include "pulse/listener_set.h"
#include "pulse/pulse_core.h"

// DEVICE_STATE_UNPLUGGED when the active port is unavailable, else active.
uint32_t EndpointState(const DeviceInfo& device);

// The device description that PKEY_Device_DeviceDesc reads: "Microphone" for
// a microphone and "... (Aux Jack)" for a line input, judged from the active
// port or the form factor; otherwise the kind of output or the port's name.
std::string DescribeDevice(DeviceKind kind, std::string_view portName,
                           std::string_view portDescription, std::string_view formFactor);

// The rate a stream of a device at `deviceRate` runs at: 44100 and 48000 Hz as
// they are; the sound server resamples other rates to 44100 Hz (the 44.1 kHz
// family: 22050, 88200, 176400, ...) or else to 48000 Hz.
uint32_t StreamRate(uint32_t deviceRate);

// The shared-mode mix format of a device: what its streams really deliver. The
// sound server converts every sample format for its clients and the streams
// ask for 32-bit float, so that is the format at the device's channel count,
// whatever the device's own sample format, at StreamRate. Allocated with
// CoTaskMemAlloc.
HRESULT MakeMixFormat(const pa_sample_spec& spec, WAVEFORMATEX** format);

// A missing device reads as AUDCLNT_E_DEVICE_INVALIDATED, a server that does
// not answer as AUDCLNT_E_SERVICE_NOT_RUNNING.
HRESULT ToHresult(PulseResult result);

// Registration of a notification interface: E_POINTER for none, E_INVALIDARG
// when registered already, E_NOTFOUND when removing one that is not.
template <typename Listener>
HRESULT AddListener(ListenerSet<Listener>& listeners, Listener* listener) {
  if (!listener) return E_POINTER;
  return listeners.Add(listener) ? S_OK : E_INVALIDARG;
}
template <typename Listener>
HRESULT RemoveListener(ListenerSet<Listener>& listeners, Listener* listener) {
  if (!listener) return E_POINTER;
  return listeners.Remove(listener) ? S_OK : E_NOTFOUND;
}
