// Stream switching: a stream opened on the default device re-opens itself on
// the new default endpoint when the default changes or the device goes away.
// The callbacks arrive on platform threads and only record the request; the
// capture thread performs the switch between two waits.
#include <cstring>

#include "capture/wasapi_capture.h"
#include "ui/diagnostics.h"

namespace {
// How long a switch waits for the platform to name the new default endpoint.
constexpr int kNewDefaultWaitMs = 500;
// A switch that timed out or found an incompatible format.
constexpr int kSwitchAborted = -1;

// Compares the extension bytes as well as the base struct: with cbSize 22 the comparison covers
// sizeof(WAVEFORMATEX) + 22 bytes. The cbSize test comes first so that memcmp never reads past a
// shorter b.
bool SameFormat(const WAVEFORMATEX* a, const WAVEFORMATEX* b) {
  const size_t size = sizeof(WAVEFORMATEX) + a->cbSize;
  return a->cbSize == b->cbSize && memcmp(a, b, size) == 0;
}
}  // namespace

bool CWASAPICapture::RegisterSwitchNotifications() {
  IAudioSessionControl* session = nullptr;
  HRESULT hr = audioClient->GetService(InterfaceId::IAudioSessionControl,
                                       reinterpret_cast<void**>(&session));
  if (FAILED(hr)) {
    Print("Unable to retrieve session control: 0x%x\n", static_cast<unsigned>(hr));
    return false;
  }
  // Must exist before either registration below, because the callbacks signal it without a null
  // check.
  const int error = Platform().CreateEvent(true, true, &switchDoneEvent);
  if (error != 0) {
    session->Release();
    Print("Unable to create stream switch event: %d.\n", error);
    return false;
  }
  hr = session->RegisterAudioSessionNotification(this);
  if (FAILED(hr)) {
    session->Release();
    Print("Unable to register for stream switch notifications: 0x%x\n", static_cast<unsigned>(hr));
    return false;
  }
  // Stored only once registration has succeeded, so a non-null sessionControl means there is
  // something to unregister. If the endpoint registration below fails, CloseStream still undoes
  // this one through UnregisterSwitchNotifications.
  sessionControl = session;
  hr = deviceEnumerator->RegisterEndpointNotificationCallback(this);
  if (FAILED(hr)) {
    Print("Unable to register for stream switch notifications: 0x%x\n", static_cast<unsigned>(hr));
    return false;
  }
  endpointNotificationsRegistered_ = true;
  return true;
}

// Also runs after an open that failed halfway: sessionControl and endpointNotificationsRegistered_
// tell which registrations took place. Both are withdrawn before switchDoneEvent is deleted, since
// the callbacks use that event.
void CWASAPICapture::UnregisterSwitchNotifications() {
  if (sessionControl) {
    const HRESULT hr = sessionControl->UnregisterAudioSessionNotification(this);
    if (FAILED(hr)) {
      Print("Unable to unregister for session notifications: 0x%x\n", static_cast<unsigned>(hr));
    }
  }
  if (endpointNotificationsRegistered_) {
    const HRESULT hr = deviceEnumerator->UnregisterEndpointNotificationCallback(this);
    if (FAILED(hr)) {
      Print("Unable to unregister for endpoint notifications: 0x%x\n", static_cast<unsigned>(hr));
    }
    endpointNotificationsRegistered_ = false;
  }
  CloseEvent(&switchDoneEvent);
  SafeRelease(&sessionControl);
  SafeRelease(&deviceEnumerator);
}

HRESULT CWASAPICapture::OnSessionDisconnected(AudioSessionDisconnectReason reason) {
  switch (reason) {
    case DisconnectReasonDeviceRemoval:
      // The flag is stored before the event is signalled, so a thread woken by the event already
      // sees it. switchDoneEvent is left alone here; OnDefaultDeviceChanged signals it once a new
      // default is named.
      switchPending = true;
      switchRequestEvent->Set();
      break;
    case DisconnectReasonFormatChanged:
      // The endpoint stays the default: nothing to wait for.
      switchPending = true;
      switchRequestEvent->Set();
      switchDoneEvent->Set();
      break;
  }
  return S_OK;
}

HRESULT CWASAPICapture::OnDefaultDeviceChanged(EDataFlow flow, ERole changedRole,
                                               const char* /*deviceId*/) {
  if (flow != eRender || changedRole != role) return S_OK;
  // The exchange avoids a second request when a switch is already pending. After a device removal,
  // for example, switchPending is already true, so this call only signals switchDoneEvent and
  // releases a ReopenStream waiting on it. The device id is not needed, as ReopenStream asks the
  // enumerator.
  if (!switchPending.exchange(true)) switchRequestEvent->Set();
  switchDoneEvent->Set();
  return S_OK;
}

int CWASAPICapture::SwitchStream(bool resetOnly) {
  // Whether there was a session is read before the call, because ReopenStream releases
  // sessionControl and must still know to register again on the new client.
  const int result = ReopenStream(resetOnly, sessionControl != nullptr);
  if (!resetOnly) switchPending = false;
  return result;
}

// Tears the old stream down first, then builds the new one. A failure on the way returns at once
// and leaves the members as they are, so audioClient, captureClient or endpoint may be null
// afterwards; other methods test audioClient for that reason.
int CWASAPICapture::ReopenStream(bool resetOnly, bool hadSession) {
  HRESULT hr = audioClient->Stop();
  if (FAILED(hr)) {
    Print("Unable to stop audio device during stream switch: 0x%x\n", static_cast<unsigned>(hr));
    return hr;
  }
  if (hadSession) {
    hr = sessionControl->UnregisterAudioSessionNotification(this);
    if (FAILED(hr)) {
      Print("Unable to stop audio device during stream switch: 0x%x\n", static_cast<unsigned>(hr));
      return hr;
    }
    SafeRelease(&sessionControl);
  }
  SafeRelease(&captureClient);
  SafeRelease(&audioClient);

  if (!resetOnly) {
    SafeRelease(&endpoint);
    // Set from the start, so the first switch of a stream goes ahead at once.
    if (!switchDoneEvent->Wait(kNewDefaultWaitMs)) {
      Print("Stream switch timeout - aborting...\n");
      return kSwitchAborted;
    }
    hr = deviceEnumerator->GetDefaultAudioEndpoint(eRender, static_cast<ERole>(role), &endpoint);
    if (FAILED(hr)) {
      Print("Unable to retrieve new default device during stream switch: 0x%x\n",
            static_cast<unsigned>(hr));
      return hr;
    }
  }

  hr = endpoint->Activate(&audioClient);
  if (FAILED(hr)) {
    Print("Unable to activate audio device on the new endpoint: 0x%x\n", static_cast<unsigned>(hr));
    return hr;
  }
  WAVEFORMATEX* newFormat = nullptr;
  hr = audioClient->GetMixFormat(&newFormat);
  if (FAILED(hr)) {
    Print("Unable to retrieve mix format for new endpoint: 0x%x\n", static_cast<unsigned>(hr));
    return hr;
  }
  // The capture thread keeps converting with the old layout and frame size.
  const bool sameFormat = SameFormat(newFormat, mixFormat);
  // Freed before the result is acted on, so both outcomes release it. mixFormat remains the block
  // read at open, and the new client is initialized with it.
  CoTaskMemFree(newFormat);
  if (!sameFormat) {
    Print("New mix format doesn't match old mix format.  Aborting.\n");
    return kSwitchAborted;
  }

  const int setUp = SetUpAudioClient();
  if (setUp != 0) return setUp;
  // Comes after SetUpAudioClient, which may have replaced audioClient with a second one.
  AttachStreamEvents();
  if (hadSession) {
    hr = RenewSessionRegistration();
    if (FAILED(hr)) {
      Print("Unable to retrieve session control on new audio endpoint: 0x%x\n",
            static_cast<unsigned>(hr));
      return hr;
    }
  }
  // Rearmed only after a successful set-up, so the next switch waits until a callback signals it
  // again. A reset has not waited on the event and leaves it untouched.
  if (!resetOnly) switchDoneEvent->Reset();
  // The new stream stays stopped; SetPaused(false) starts it later.
  if (paused) return 0;
  hr = audioClient->Start();
  if (FAILED(hr)) {
    Print("Unable to start the audio device on the new endpoint: 0x%x\n",
          static_cast<unsigned>(hr));
    return hr;
  }
  return 0;
}

// Expects sessionControl to be released already, as it overwrites the pointer. On failure the
// member stays null, so closing the stream has no session registration to undo.
HRESULT CWASAPICapture::RenewSessionRegistration() {
  IAudioSessionControl* session = nullptr;
  HRESULT hr = audioClient->GetService(InterfaceId::IAudioSessionControl,
                                       reinterpret_cast<void**>(&session));
  if (FAILED(hr)) return hr;
  hr = session->RegisterAudioSessionNotification(this);
  if (FAILED(hr)) {
    session->Release();
    return hr;
  }
  sessionControl = session;
  return S_OK;
}
