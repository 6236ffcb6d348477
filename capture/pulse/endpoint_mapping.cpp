/*
 * Turns facts about a sink or source into the values the audio interfaces return: an endpoint
 * state, a readable name, a mix format and an HRESULT. The functions keep no state between calls.
 * DescribeDevice lowercases its text once and hands it to the source or the sink rules, and
 * MakeMixFormat takes its rate from StreamRate, so a device at an unusual rate is advertised at
 * the rate its streams run at.
 */
#include "capture/pulse/endpoint_mapping.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace {

constexpr uint16_t kStreamBitsPerSample = 32;
constexpr uint32_t kRate44k = 44100;
constexpr uint32_t kRate48k = 48000;
// Rates of the 44.1 kHz family (22050, 88200, 176400, ...) are multiples of this.
constexpr uint32_t kRate44kFamily = 11025;

std::string Lower(std::string_view text) {
  std::string lower(text);
  // std::tolower is undefined for negative values other than EOF, so bytes go in as unsigned char;
  // UTF-8 bytes above 127 are negative where char is signed.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

bool Contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// `port` is the lowercased name and description together, while `portDescription` keeps its
// spelling for the result. The port is judged before the form factor, so a line port on a headset
// still reads as a line input.
std::string DescribeSource(std::string_view port, std::string_view portDescription,
                           std::string_view formFactor) {
  if (Contains(port, "mic")) {
    return Contains(Lower(portDescription), "microphone") ? std::string(portDescription)
                                                          : "Microphone";
  }
  if (Contains(port, "line")) {
    return (portDescription.empty() ? std::string("Line In") : std::string(portDescription)) +
           " (Aux Jack)";
  }
  if (formFactor == "microphone" || formFactor == "webcam" || formFactor == "headset" ||
      formFactor == "handset") {
    return "Microphone";
  }
  return portDescription.empty() ? "Input" : std::string(portDescription);
}

std::string DescribeSink(std::string_view port, std::string_view portDescription,
                         std::string_view formFactor) {
  if (Contains(port, "headphone")) return "Headphones";
  if (Contains(port, "lineout") || Contains(port, "line out") || Contains(port, "line-out")) {
    return "Line Out";
  }
  if (Contains(port, "speaker")) return "Speakers";
  // The form factor counts only when no keyword matched and the port has no description.
  if (!portDescription.empty()) return std::string(portDescription);
  if (formFactor == "headphone") return "Headphones";
  if (formFactor == "headset") return "Headset";
  return "Speakers";
}

}  // namespace

uint32_t StreamRate(uint32_t deviceRate) {
  if (deviceRate == kRate44k || deviceRate == kRate48k) return deviceRate;
  // 88200 is 8 x 11025 and becomes 44100; 96000 leaves a remainder of 7800 and becomes 48000.
  return deviceRate % kRate44kFamily == 0 ? kRate44k : kRate48k;
}

uint32_t EndpointState(const DeviceInfo& device) {
  return device.portUnavailable ? DEVICE_STATE_UNPLUGGED : DEVICE_STATE_ACTIVE;
}

std::string DescribeDevice(DeviceKind kind, std::string_view portName,
                           std::string_view portDescription, std::string_view formFactor) {
  const std::string port = Lower(std::string(portName) + " " + std::string(portDescription));
  const std::string form = Lower(formFactor);
  return kind == DeviceKind::kSource ? DescribeSource(port, portDescription, form)
                                     : DescribeSink(port, portDescription, form);
}

HRESULT MakeMixFormat(const pa_sample_spec& spec, WAVEFORMATEX** format) {
  if (!format) return E_POINTER;
  *format = nullptr;
  if (!pa_sample_spec_valid(&spec)) return AUDCLNT_E_UNSUPPORTED_FORMAT;
  auto* mix = static_cast<WAVEFORMATEX*>(CoTaskMemAlloc(sizeof(WAVEFORMATEX)));
  if (!mix) return E_OUTOFMEMORY;
  mix->wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
  mix->nChannels = spec.channels;
  mix->nSamplesPerSec = StreamRate(spec.rate);
  mix->wBitsPerSample = kStreamBitsPerSample;
  // Stereo gives 2 x 32 / 8 = 8 bytes per frame, so 384000 bytes per second at 48000 Hz.
  mix->nBlockAlign = static_cast<uint16_t>(spec.channels * kStreamBitsPerSample / 8);
  mix->nAvgBytesPerSec = mix->nSamplesPerSec * mix->nBlockAlign;
  mix->cbSize = 0;
  *format = mix;
  return S_OK;
}

HRESULT ToHresult(PulseResult result) {
  switch (result) {
    case PulseResult::kOk:
      return S_OK;
    case PulseResult::kNoServer:
      return AUDCLNT_E_SERVICE_NOT_RUNNING;
    case PulseResult::kNoDevice:
      return AUDCLNT_E_DEVICE_INVALIDATED;
    case PulseResult::kOutOfMemory:
      return E_OUTOFMEMORY;
    case PulseResult::kFailed:
      break;
  }
  return E_FAIL;
}
