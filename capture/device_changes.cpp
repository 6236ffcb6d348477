#include "capture/device_changes.h"

#include <chrono>
#include <mutex>

#include "capture/audio_platform.h"
#include "ui/diagnostics.h"

namespace {

// How often a failed registration is tried again.
constexpr auto kRegisterInterval = std::chrono::seconds(2);

class DeviceChangeListener final : public IMMNotificationClient {
 public:
  DeviceChangeListener() : changed_(Event::Create(false, false)) {}

  HRESULT QueryInterface(InterfaceId iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (iid != InterfaceId::IUnknown && iid != InterfaceId::IMMNotificationClient) {
      return E_NOINTERFACE;
    }
    *object = static_cast<IMMNotificationClient*>(this);
    AddRef();
    return S_OK;
  }
  // Lives for the process: the platform's references do not own it.
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }

  HRESULT OnDeviceStateChanged(const char*, uint32_t) override { return Changed(); }
  HRESULT OnDeviceAdded(const char*) override { return Changed(); }
  HRESULT OnDeviceRemoved(const char*) override { return S_OK; }
  HRESULT OnDefaultDeviceChanged(EDataFlow, ERole, const char*) override { return Changed(); }
  HRESULT OnPropertyValueChanged(const char*, PropertyKey) override { return S_OK; }

  HRESULT Changed() {
    if (changed_) changed_->Set();
    return S_OK;
  }

  bool Wait(int timeoutMs) {
    if (changed_) return changed_->Wait(timeoutMs);
    Platform().Sleep(timeoutMs);
    return false;
  }

 private:
  Event* const changed_;
};

DeviceChangeListener listener;
std::mutex registrationMutex;
bool registered = false;
std::chrono::steady_clock::time_point nextAttempt{};

// Registers the listener with the platform, quietly: a sound server that is
// not there now is the network thread's to report.
void RegisterListener() {
  std::lock_guard lock(registrationMutex);
  const auto now = std::chrono::steady_clock::now();
  if (registered || now < nextAttempt) return;
  nextAttempt = now + kRegisterInterval;
  HeldDiagnostics quiet;
  IMMDeviceEnumerator* enumerator = nullptr;
  if (FAILED(Platform().CreateDeviceEnumerator(&enumerator))) return;
  registered = SUCCEEDED(enumerator->RegisterEndpointNotificationCallback(&listener));
  enumerator->Release();
}

}  // namespace

bool WaitForAudioNews(int timeoutMs) {
  RegisterListener();
  return listener.Wait(timeoutMs);
}

void NotifyCaptureEnded() {
  listener.Changed();
}

void ResetDeviceChangeWatch() {
  std::lock_guard lock(registrationMutex);
  if (registered) {
    IMMDeviceEnumerator* enumerator = nullptr;
    if (SUCCEEDED(Platform().CreateDeviceEnumerator(&enumerator))) {
      enumerator->UnregisterEndpointNotificationCallback(&listener);
      enumerator->Release();
    }
  }
  registered = false;
  nextAttempt = {};
}
