/*
 * Opens a shared-mode stream on one endpoint, checks that its mix format is one the engine
 * accepts, runs the capture thread and takes everything down again. The order is OpenStream,
 * BeginCapture, EndCapture, CloseStream, and CloseStream also cleans up after an open that stopped
 * halfway. Format, latency and device period are kept in members because a stream switch runs
 * SetUpAudioClient and AttachStreamEvents again on a new client. The events link the platform's
 * callbacks and the owner to the capture thread.
 */
#include "capture/wasapi_capture.h"

#include <cctype>
#include <string>

#include "capture/audio_input.h"
#include "capture/capture_loop.h"
#include "capture/environment_switch.h"
#include "settings/settings.h"
#include "ui/diagnostics.h"
#include "ui/main_window.h"

bool warn48kPending = true;

namespace {
constexpr uint32_t kRequiredBitsPerSample = 32;
constexpr uint32_t kPreferredRate = 44100;
constexpr uint32_t kAcceptedHighRate = 48000;
constexpr int64_t kHundredNsPerMs = 10000;
// The two flag sets differ only in the loopback bit, which SetUpAudioClient drops for its second
// attempt.
constexpr uint32_t kLoopbackStreamFlags =
    AUDCLNT_STREAMFLAGS_LOOPBACK | AUDCLNT_STREAMFLAGS_NOPERSIST;
constexpr uint32_t kPlainStreamFlags = AUDCLNT_STREAMFLAGS_NOPERSIST;

constexpr char kDeviceInvalidatedText[] =
    "Error, unable to activate audio device (code 0x%x).\n"
    "It may be unplugged, plug in and select this device again.";
constexpr char kActivationFailedText[] = "Error, unable to activate audio device (code 0x%x)";
constexpr char kBitsUnsupportedText[] =
    "Error, audio device is set to a number of bits per sample not supported by Echoplume (%d).";
constexpr char kRateUnsupportedText[] =
    "Error, audio device is set to a sample rate not supported by Echoplume.\n"
    "Open the desktop's sound settings and set sample rate to %d or %d.";
constexpr char kStreamSetUpFailedText[] = "Error, could not initialize audio stream (code 0x%x)";
constexpr char k48kWarningText[] =
    "Warning, audio device is set to sample rate %d which may reduce sound quality for typical "
    "audio sources. You may want to open the desktop's sound settings and set sample rate to %d.";

// Inputs whose description holds one of these (lower case) are not advised
// to run at 44100 Hz.
constexpr const char* kUnwarnedInputKinds[] = {"microphone", "aux jack"};
}  // namespace

CWASAPICapture::CWASAPICapture(IMMDevice* endpoint, bool switchEnabled, int32_t role)
    : endpoint(endpoint), switchEnabled(switchEnabled), role(role) {
  // Balanced by the release at the end of CloseStream. The object's own count starts at 1, which
  // is the creator's reference.
  endpoint->AddRef();
}

// A successful query adds a reference that the caller must release. IUnknown is answered through
// the same base each time, because COM compares IUnknown pointers to tell whether two interfaces
// belong to one object.
HRESULT CWASAPICapture::QueryInterface(InterfaceId iid, void** object) {
  if (!object) return E_POINTER;
  switch (iid) {
    case InterfaceId::IUnknown:
    case InterfaceId::IAudioSessionEvents:
      *object = static_cast<IAudioSessionEvents*>(this);
      break;
    case InterfaceId::IMMNotificationClient:
      *object = static_cast<IMMNotificationClient*>(this);
      break;
    default:
      *object = nullptr;
      return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

uint32_t CWASAPICapture::AddRef() {
  return static_cast<uint32_t>(++refCount);
}

uint32_t CWASAPICapture::Release() {
  // The result of the atomic decrement is kept in a local: only one thread can see 0, and after
  // the delete no member may be read.
  const int32_t left = --refCount;
  if (left == 0) delete this;
  return static_cast<uint32_t>(left);
}

bool CWASAPICapture::OpenStream(int32_t latencyMs, bool* is48kHz) {
  *is48kHz = false;
  if (!CreateStreamEvents()) return false;

  HRESULT hr = endpoint->Activate(&audioClient);
  soundServerMissing_ = hr == AUDCLNT_E_SERVICE_NOT_RUNNING;
  if (soundServerMissing_) return false;
  if (FAILED(hr)) {
    Print("Unable to activate audio device: 0x%x\n", static_cast<unsigned>(hr));
    ShowMessageBox(
        hr == AUDCLNT_E_DEVICE_INVALIDATED ? kDeviceInvalidatedText : kActivationFailedText,
        static_cast<unsigned>(hr));
    return false;
  }
  // Created whether or not switching is enabled, so CloseStream releases it in both of its
  // branches.
  hr = Platform().CreateDeviceEnumerator(&deviceEnumerator);
  if (FAILED(hr)) {
    Print("Unable to instantiate device enumerator: 0x%x\n", static_cast<unsigned>(hr));
    return false;
  }
  if (!ReadMixFormat()) {
    Print("Failed to load the mix format\n");
    return false;
  }
  if (!CheckMixFormat(is48kHz)) return false;

  // Kept in the member because InitializeAudioClient reads it, now and again on each later switch
  // or reset.
  this->latencyMs = latencyMs;
  const int setUp = SetUpAudioClient();
  if (setUp != 0) {
    ShowMessageBox(kStreamSetUpFailedText, static_cast<unsigned>(setUp));
    return false;
  }
  // Has to follow SetUpAudioClient: the session control comes from the audio client, and set-up
  // may have replaced the first client.
  if (switchEnabled && !RegisterSwitchNotifications()) return false;
  // Without it the capture thread reads the stream at its time-outs alone.
  const int error = Platform().CreateEvent(false, false, &dataReadyEvent);
  if (error != 0) Print("Unable to create stream data event: %d\n", error);
  AttachStreamEvents();
  return true;
}

// Both settings belong to a client and are lost with it, so this runs after each set-up. A period
// of 0 is not passed on, which leaves a new client with its own.
void CWASAPICapture::AttachStreamEvents() {
  if (!audioClient) return;
  if (dataReadyEvent) audioClient->SetEventHandle(dataReadyEvent);
  if (devicePeriod != 0) audioClient->SetDevicePeriod(devicePeriod);
}

void CWASAPICapture::SetNextWake(uint64_t devicePosition, uint32_t frames) {
  if (audioClient) audioClient->SetNextWake(devicePosition, frames);
}

void CWASAPICapture::SetDevicePeriod(int64_t period) {
  // Stored even when there is no client, so that AttachStreamEvents can apply it to the next one.
  devicePeriod = period;
  if (audioClient) audioClient->SetDevicePeriod(period);
}

// A stream that fails to stop or start again shows as a gap once it is read.
void CWASAPICapture::SetPaused(bool pause) {
  if (pause == paused) return;
  // Recorded even without a client, since ReopenStream reads it to decide whether to start the new
  // stream.
  paused = pause;
  if (audioClient) pause ? audioClient->Stop() : audioClient->Start();
}

bool CWASAPICapture::CreateStreamEvents() {
  int error = Platform().CreateEvent(false, false, &shutdownEvent);
  if (error != 0) {
    Print("Unable to create shutdown event: %d\n", error);
    return false;
  }
  error = Platform().CreateEvent(false, false, &switchRequestEvent);
  if (error != 0) {
    Print("Unable to create stream switch event: %d.\n", error);
    return false;
  }
  return true;
}

bool CWASAPICapture::ReadMixFormat() {
  const HRESULT hr = audioClient->GetMixFormat(&mixFormat);
  if (FAILED(hr)) {
    Print("Unable to get audio mix format: 0x%x\n", static_cast<unsigned>(hr));
    return false;
  }
  // 32 bits and 2 channels give 32 / 8 * 2 = 8 bytes a frame, 6 channels give 24. This runs before
  // CheckMixFormat, so the bit depth has not been checked yet.
  frameSize = mixFormat->wBitsPerSample / 8 * mixFormat->nChannels;
  // Relaxed ordering lets another thread read the count whole, but orders no other data with it.
  mixChannelCount.store(mixFormat->nChannels, std::memory_order_relaxed);
  Print("Mix format: Channels=%d, Samples Per Sec=%d, Bits Per Sample=%d\n", mixFormat->nChannels,
        static_cast<int>(mixFormat->nSamplesPerSec), mixFormat->wBitsPerSample);
  return true;
}

// The samples are read as 32-bit floats whatever the format tag says.
bool CWASAPICapture::CheckMixFormat(bool* is48kHz) {
  if (mixFormat->wBitsPerSample != kRequiredBitsPerSample) {
    Print("Audio device number of bits per sample not supported.\n");
    ShowMessageBox(kBitsUnsupportedText, mixFormat->wBitsPerSample);
    return false;
  }
  const uint32_t rate = mixFormat->nSamplesPerSec;
  // 44100 and 48000 pass; 96000, for example, is refused, and the message names the two accepted
  // rates.
  if (rate != kPreferredRate && rate != kAcceptedHighRate) {
    Print("Audio device sample rate not supported.\n");
    ShowMessageBox(kRateUnsupportedText, kPreferredRate, kAcceptedHighRate);
    return false;
  }
  if (rate == kAcceptedHighRate) {
    *is48kHz = true;
    Offer48kWarning();
  }
  return true;
}

// Advises once per run, and never again once the user has seen the advice,
// to run the device at 44100 Hz. The open goes on after the box is closed.
void CWASAPICapture::Offer48kWarning() {
  // Tested first so that a microphone does not use up the advice: warn48kPending stays true for an
  // ordinary device opened later in the run.
  if (IsUnwarnedInputKind()) return;
  if (!warn48kPending || Settings::getWarn48kDone()) return;
  // Cleared before the environment is consulted. When that switch is on, the advice is dropped for
  // this run, but the lasting setting is not written.
  warn48kPending = false;
  if (EnvironmentSwitchOn("ECHOPLUME_SERVER_NOWARN_48K")) return;
  ShowMessageBox(k48kWarningText, kAcceptedHighRate, kPreferredRate);
  Settings::setWarn48kDone(true);
}

// A description that cannot be read counts as an ordinary device.
bool CWASAPICapture::IsUnwarnedInputKind() {
  IPropertyStore* store = nullptr;
  if (FAILED(endpoint->OpenPropertyStore(&store))) return false;
  PROPVARIANT value;
  const HRESULT hr = store->GetValue(PropertyKey::PKEY_Device_DeviceDesc, &value);
  // Released before hr is tested, so both outcomes give the store back.
  store->Release();
  if (FAILED(hr)) return false;
  std::string description;
  // A value of another type leaves the description empty, so no kind is found and the device
  // counts as ordinary.
  if (value.vt == VT_LPSTR && value.pszVal) {
    for (const char* c = value.pszVal; *c; ++c) {
      // "USB Microphone" becomes "usb microphone" and so matches the lower-case list. The cast
      // matters because tolower is undefined for negative char values.
      description += static_cast<char>(tolower(static_cast<unsigned char>(*c)));
    }
  }
  PropVariantClear(&value);
  for (const char* kind : kUnwarnedInputKinds) {
    if (description.find(kind) != std::string::npos) return true;
  }
  return false;
}

// Loopback first; a capture endpoint refuses it with the wrong-endpoint-type
// code and opens as a plain capture stream instead.
int CWASAPICapture::SetUpAudioClient() {
  HRESULT hr = InitializeAudioClient(kLoopbackStreamFlags);
  if (SUCCEEDED(hr)) {
    hr = audioClient->GetService(InterfaceId::IAudioCaptureClient,
                                 reinterpret_cast<void**>(&captureClient));
    if (FAILED(hr)) Print("Unable to get new capture client: 0x%x\n", static_cast<unsigned>(hr));
  }
  if (FAILED(hr)) {
    // Kept because the second attempt may fail merely for being made on a render endpoint, which
    // would hide the real cause.
    const HRESULT loopbackError = hr;
    // The client is replaced, not reused: if GetService was the call that failed, it is already
    // initialized, and a WASAPI client accepts Initialize only once.
    SafeRelease(&audioClient);
    hr = endpoint->Activate(&audioClient);
    if (SUCCEEDED(hr)) {
      hr = InitializeAudioClient(kPlainStreamFlags);
      if (SUCCEEDED(hr)) {
        hr = audioClient->GetService(InterfaceId::IAudioCaptureClient,
                                     reinterpret_cast<void**>(&captureClient));
        if (FAILED(hr)) {
          Print("Unable to get new capture client (without loopback): 0x%x\n",
                static_cast<unsigned>(hr));
        }
      }
    }
    // A render endpoint on which loopback failed for a reason of its own.
    if (hr == AUDCLNT_E_WRONG_ENDPOINT_TYPE) hr = loopbackError;
  }
  if (FAILED(hr)) {
    Print("Unable to initialize audio engine: 0x%x\n", static_cast<unsigned>(hr));
    return hr;
  }
  return 0;
}

HRESULT CWASAPICapture::InitializeAudioClient(uint32_t streamFlags) {
  // The buffer duration is in units of 100 ns: 20 ms becomes 20 * 10000 = 200000. The constant is
  // 64-bit, so the product is too; in 32 bits it would overflow above 214748 ms.
  return audioClient->Initialize(AUDCLNT_SHAREMODE_SHARED, streamFlags, latencyMs * kHundredNsPerMs,
                                 0, mixFormat, nullptr);
}

// Once the capture thread runs it alone uses the stream objects (a switch or
// reset replaces them), so the stream starts before the thread and stops
// after it.
bool CWASAPICapture::BeginCapture(uint8_t* uncompressed, uint8_t* compressed) {
  // Stored before the thread exists, as the thread is handed nothing but this. The buffers remain
  // the caller's; CloseStream does not free them.
  uncompressedBuffer = uncompressed;
  compressedBuffer = compressed;
  const HRESULT hr = audioClient->Start();
  if (FAILED(hr)) {
    Print("Unable to start capture client: 0x%x\n", static_cast<unsigned>(hr));
    return false;
  }
  const int error = Platform().CreateThread([this] { CaptureLoop(this); }, &captureThread);
  if (error != 0) {
    Print("Unable to create capture thread: 0x%x", static_cast<unsigned>(error));
    return false;
  }
  return true;
}

// The join comes before audioClient is read, because until then the capture thread may replace it,
// or leave it null after a failed switch. It also works when BeginCapture could not create its
// thread: the join is skipped and the running stream is stopped.
void CWASAPICapture::EndCapture() {
  if (shutdownEvent) shutdownEvent->Set();
  if (captureThread.joinable()) captureThread.join();
  if (audioClient) {
    const HRESULT hr = audioClient->Stop();
    if (FAILED(hr)) Print("Unable to stop audio device: 0x%x\n", static_cast<unsigned>(hr));
  }
}

void CWASAPICapture::CloseStream() {
  // Covers an owner that did not call EndCapture. The thread must be joined before the events are
  // deleted, and destroying a joinable std::thread would terminate the program.
  if (captureThread.joinable()) {
    shutdownEvent->Set();
    captureThread.join();
  }
  // Notifications and the stream's data signal go first: they come on
  // platform threads and signal the events.
  if (audioClient) audioClient->SetEventHandle(nullptr);
  if (switchEnabled) {
    // Releases deviceEnumerator as well, after using it to withdraw the endpoint callback.
    UnregisterSwitchNotifications();
  } else {
    SafeRelease(&deviceEnumerator);
  }
  CloseEvent(&shutdownEvent);
  CloseEvent(&switchRequestEvent);
  CloseEvent(&dataReadyEvent);
  SafeRelease(&captureClient);
  SafeRelease(&audioClient);
  CoTaskMemFree(mixFormat);
  mixFormat = nullptr;
  // Gives up the constructor's reference. OpenStream needs the endpoint, so a closed engine cannot
  // be opened again; a new object is required.
  SafeRelease(&endpoint);
}
