// The audio platform on PulseAudio (and PipeWire's PulseAudio server):
// render endpoints are the sinks, capture endpoints the sources that are not
// monitors, and a loopback stream of a sink records its monitor.
#pragma once

#include <chrono>
#include <memory>

#include "capture/audio_platform.h"
#include "pulse/pulse_connection.h"

class EndpointEvents;

class PulsePlatform final : public AudioPlatform {
 public:
  // Bounds the connection and every later wait on the server.
  static constexpr std::chrono::milliseconds kServerTimeout{5000};

  explicit PulsePlatform(std::chrono::milliseconds serverTimeout = kServerTimeout);
  ~PulsePlatform() override;

  // Nothing to set up per thread.
  HRESULT CoInitializeEx() override { return S_OK; }
  void CoUninitialize() override {}
  // The first call connects to the sound server (PULSE_SERVER or the client
  // configuration), and so does the first call after the connection was
  // lost. Fails with AUDCLNT_E_SERVICE_NOT_RUNNING when none answers in time.
  HRESULT CreateDeviceEnumerator(IMMDeviceEnumerator** enumerator) override;

 private:
  // Shared with every enumerator handed out; registrations outlive a lost
  // connection and hear the next one.
  const std::shared_ptr<EndpointEvents> endpoints_;
  // Shared with every endpoint handed out, which resolves through it.
  const std::shared_ptr<PulseConnection> connection_;
};
