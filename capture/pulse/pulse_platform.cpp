#include "capture/pulse/pulse_platform.h"

#include <new>

#include "capture/pulse/pulse_core.h"
#include "capture/pulse/pulse_devices.h"

PulsePlatform::PulsePlatform(std::chrono::milliseconds serverTimeout)
    : serverTimeout_(serverTimeout) {}

PulsePlatform::~PulsePlatform() = default;

HRESULT PulsePlatform::CreateDeviceEnumerator(IMMDeviceEnumerator** enumerator) {
  if (!enumerator) return E_POINTER;
  *enumerator = nullptr;
  std::shared_ptr<PulseCore> core;
  {
    std::lock_guard lock(mutex_);
    bool connected = false;
    if (core_) {
      PulseCore::Lock loopLock(*core_);
      connected = core_->Connected();
    }
    if (!connected) {
      core_.reset();
      const HRESULT hr = PulseCore::Connect(serverTimeout_, &core_);
      if (FAILED(hr)) return hr;
    }
    core = core_;
  }
  *enumerator = new (std::nothrow) PulseDeviceEnumerator(std::move(core));
  return *enumerator ? S_OK : E_OUTOFMEMORY;
}
