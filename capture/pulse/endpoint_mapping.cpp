#include "capture/pulse/endpoint_mapping.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace {

std::string Lower(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

bool Contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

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
  if (!portDescription.empty()) return std::string(portDescription);
  if (formFactor == "headphone") return "Headphones";
  if (formFactor == "headset") return "Headset";
  return "Speakers";
}

uint16_t BitsPerSample(pa_sample_format_t format) {
  switch (format) {
    case PA_SAMPLE_S24LE:
    case PA_SAMPLE_S24BE:
    case PA_SAMPLE_S24_32LE:
    case PA_SAMPLE_S24_32BE:
      return 24;
    default:
      return static_cast<uint16_t>(pa_sample_size_of_format(format) * 8);
  }
}

}  // namespace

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
  const bool isFloat = spec.format == PA_SAMPLE_FLOAT32LE || spec.format == PA_SAMPLE_FLOAT32BE;
  mix->wFormatTag = isFloat ? WAVE_FORMAT_IEEE_FLOAT : WAVE_FORMAT_PCM;
  mix->nChannels = spec.channels;
  mix->nSamplesPerSec = spec.rate;
  mix->wBitsPerSample = BitsPerSample(spec.format);
  mix->nBlockAlign = static_cast<uint16_t>(spec.channels * pa_sample_size_of_format(spec.format));
  mix->nAvgBytesPerSec = spec.rate * mix->nBlockAlign;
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
