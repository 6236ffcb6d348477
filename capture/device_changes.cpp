/*
 * Funnels the platform's endpoint callbacks and the end of a capture into one event that another
 * thread waits on. WaitForAudioNews first makes sure the listener is registered, then waits; news
 * that arrives in between stays marked, and several pieces of news before a wait collapse into
 * one. registrationMutex guards the registration state only, so marking and waiting never need it.
 * ResetDeviceChangeWatch undoes the registration and lets the next wait register again at once.
 */
#include "capture/device_changes.h"

#include <chrono>
#include <mutex>

#include "capture/audio_platform.h"
#include "ui/diagnostics.h"

DeviceNews::DeviceNews(Kind kind) : kind_(kind), changed_(Event::Create(false, false)) {}

DeviceNews::~DeviceNews() {
  delete changed_;
}

HRESULT DeviceNews::QueryInterface(InterfaceId iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (iid != InterfaceId::IUnknown && iid != InterfaceId::IMMNotificationClient) {
    return E_NOINTERFACE;
  }
  *object = static_cast<IMMNotificationClient*>(this);
  AddRef();
  return S_OK;
}

HRESULT DeviceNews::OnDeviceStateChanged(const char*, uint32_t) {
  if (kind_ == Kind::kAnyDevice) Mark();
  return S_OK;
}

HRESULT DeviceNews::OnDeviceAdded(const char*) {
  if (kind_ == Kind::kAnyDevice) Mark();
  return S_OK;
}

// A kDefaultRender object ignores a new default capture device, while a render change marks it
// whatever the role.
HRESULT DeviceNews::OnDefaultDeviceChanged(EDataFlow flow, ERole, const char*) {
  if (kind_ == Kind::kAnyDevice || flow == eRender) Mark();
  return S_OK;
}

void DeviceNews::Mark() {
  if (changed_) changed_->Set();
}

// Without an event the call still sleeps for the whole time-out, so that a polling caller keeps
// its pace instead of spinning.
bool DeviceNews::Wait(int timeoutMs) {
  if (changed_) return changed_->Wait(timeoutMs);
  if (timeoutMs > 0) Platform().Sleep(timeoutMs);
  return false;
}

namespace {

// How often a failed registration is tried again.
constexpr auto kRegisterInterval = std::chrono::seconds(2);

DeviceNews listener(DeviceNews::Kind::kAnyDevice);
std::mutex registrationMutex;
bool registered = false;
std::chrono::steady_clock::time_point nextAttempt{};

// Registers the listener with the platform, quietly: a sound server that is
// not there now is the network thread's to report.
void RegisterListener() {
  std::lock_guard lock(registrationMutex);
  const auto now = std::chrono::steady_clock::now();
  if (registered || now < nextAttempt) return;
  // Set before the attempt, so that a failure holds off the next one too: a try at 10 s that fails
  // blocks others until 12 s.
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
  listener.Mark();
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
