/*
 * Creates the endpoint events and the connection once and hands both to each enumerator.
 */
#include "capture/pulse/pulse_platform.h"

#include <new>

#include "capture/pulse/endpoint_mapping.h"
#include "capture/pulse/pulse_devices.h"

// Members are initialised in the order of their declaration, so endpoints_ must stay declared
// before connection_, whose constructor receives it.
PulsePlatform::PulsePlatform(std::chrono::milliseconds serverTimeout)
    : endpoints_(std::make_shared<EndpointEvents>()),
      connection_(std::make_shared<PulseConnection>(serverTimeout, endpoints_)) {}

PulsePlatform::~PulsePlatform() = default;

HRESULT PulsePlatform::CreateDeviceEnumerator(IMMDeviceEnumerator** enumerator) {
  if (!enumerator) return E_POINTER;
  *enumerator = nullptr;
  std::shared_ptr<PulseCore> core;
  const HRESULT hr = ToHresult(connection_->Get(&core));
  if (FAILED(hr)) return hr;
  *enumerator = new (std::nothrow) PulseDeviceEnumerator(connection_, std::move(core), endpoints_);
  return *enumerator ? S_OK : E_OUTOFMEMORY;
}
