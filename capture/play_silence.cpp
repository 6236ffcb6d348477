#include "capture/play_silence.h"

#include <pthread.h>

#include <cstdint>
#include <cstdio>

#include "capture/audio_platform.h"
#include "capture/device_changes.h"
#include "ui/diagnostics.h"
#include "ui/main_window.h"

namespace {
constexpr int kStartDelayMs = 1000;
// How long a stream that could not open or failed waits before it opens again.
constexpr int kReopenDelayMs = 2000;
// Run's result when the default render endpoint moved: open again at once.
constexpr HRESULT kDefaultMoved = S_FALSE;
// One second, in 100-nanosecond units.
constexpr int64_t kBufferDuration = 10000000;
constexpr int64_t kHundredNsPerMs = 10000;

constexpr char kDiedText[] =
    "PlaySilence thread has died. Echoplume Server may continue to work, please restart the "
    "server if you experience audio problems.";

// What a desktop's sound server does by itself: it is not there (yet), the
// device went away, or there is no default render endpoint for a while.
bool RoutineDeviceEvent(HRESULT hr) {
  return hr == AUDCLNT_E_SERVICE_NOT_RUNNING || hr == AUDCLNT_E_DEVICE_INVALIDATED ||
         hr == E_NOTFOUND;
}

class SilenceStream {
 public:
  ~SilenceStream();
  // Runs until a step fails and returns its code, or kDefaultMoved when the
  // default render endpoint changed.
  HRESULT Run();
  // The text naming the step that failed.
  const char* failedStep() const { return failedStep_; }

 private:
  HRESULT Open();
  HRESULT Prime();
  HRESULT Refill();
  // Passes `hr` on, remembering `step` when it is a failure.
  HRESULT Check(HRESULT hr, const char* step);
  // Half the engine buffer, in milliseconds.
  int WakePeriodMs() const;

  const char* failedStep_ = "";
  DeviceNews defaultMoved_{DeviceNews::Kind::kDefaultRender};
  bool listening_ = false;
  bool comInitialized_ = false;
  IMMDeviceEnumerator* enumerator_ = nullptr;
  IMMDevice* endpoint_ = nullptr;
  IAudioClient* client_ = nullptr;
  IAudioRenderClient* render_ = nullptr;
  WAVEFORMATEX* mixFormat_ = nullptr;
  uint32_t bufferFrames_ = 0;
};

SilenceStream::~SilenceStream() {
  if (listening_) enumerator_->UnregisterEndpointNotificationCallback(&defaultMoved_);
  CoTaskMemFree(mixFormat_);
  SafeRelease(&enumerator_);
  SafeRelease(&endpoint_);
  SafeRelease(&client_);
  SafeRelease(&render_);
  if (comInitialized_) Platform().CoUninitialize();
}

HRESULT SilenceStream::Check(HRESULT hr, const char* step) {
  if (FAILED(hr)) failedStep_ = step;
  return hr;
}

HRESULT SilenceStream::Open() {
  HRESULT hr;
  if (FAILED(hr = Check(Platform().CoInitializeEx(), "Error from CoInitializeEx()"))) return hr;
  comInitialized_ = true;
  if (FAILED(hr = Check(Platform().CreateDeviceEnumerator(&enumerator_),
                        "Error from CoCreateInstance()"))) {
    return hr;
  }
  // Told of a new default from before it is looked up, so none is missed.
  listening_ = SUCCEEDED(enumerator_->RegisterEndpointNotificationCallback(&defaultMoved_));
  if (FAILED(hr = Check(enumerator_->GetDefaultAudioEndpoint(eRender, eConsole, &endpoint_),
                        "Error from GetDefaultAudioEndpoint()"))) {
    return hr;
  }
  if (FAILED(hr = Check(endpoint_->Activate(&client_), "Error from Activate()"))) return hr;
  if (FAILED(hr = Check(client_->GetMixFormat(&mixFormat_), "Error from GetMixFormat()"))) {
    return hr;
  }
  if (FAILED(hr = Check(client_->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, kBufferDuration, 0,
                                            mixFormat_, nullptr),
                        "Error from Initialize()"))) {
    return hr;
  }
  if (FAILED(hr = Check(client_->GetBufferSize(&bufferFrames_), "Error from GetBufferSize()"))) {
    return hr;
  }
  return Check(
      client_->GetService(InterfaceId::IAudioRenderClient, reinterpret_cast<void**>(&render_)),
      "Error from GetService()");
}

// The whole buffer is queued as silence before the stream starts.
HRESULT SilenceStream::Prime() {
  uint8_t* data = nullptr;
  HRESULT hr;
  if (FAILED(hr = Check(render_->GetBuffer(bufferFrames_, &data), "Error from GetBuffer()"))) {
    return hr;
  }
  return Check(render_->ReleaseBuffer(bufferFrames_, AUDCLNT_BUFFERFLAGS_SILENT),
               "Error from ReleaseBuffer()");
}

// Tops the queue up with silence; nothing is written into the buffer.
HRESULT SilenceStream::Refill() {
  uint32_t padding = 0;
  HRESULT hr;
  if (FAILED(hr = Check(client_->GetCurrentPadding(&padding), "Error from GetCurrentPadding()"))) {
    return hr;
  }
  const uint32_t freeFrames = bufferFrames_ - padding;
  uint8_t* data = nullptr;
  if (FAILED(hr = Check(render_->GetBuffer(freeFrames, &data), "Error from second GetBuffer()"))) {
    return hr;
  }
  return Check(render_->ReleaseBuffer(freeFrames, AUDCLNT_BUFFERFLAGS_SILENT),
               "Error from second ReleaseBuffer()");
}

HRESULT SilenceStream::Run() {
  HRESULT hr;
  {
    // A missing sound server is the network thread's to tell.
    HeldDiagnostics opening;
    hr = Open();
    if (hr != AUDCLNT_E_SERVICE_NOT_RUNNING) opening.Release();
  }
  if (FAILED(hr) || FAILED(hr = Prime())) return hr;
  const int wakePeriodMs = WakePeriodMs();
  if (FAILED(hr = Check(client_->Start(), "Error from Start()"))) return hr;
  do {
    Platform().Sleep(wakePeriodMs);
    if (defaultMoved_.Wait(0)) return kDefaultMoved;
  } while (SUCCEEDED(hr = Refill()));
  return hr;
}

int SilenceStream::WakePeriodMs() const {
  const auto actualDuration = static_cast<int64_t>(static_cast<double>(kBufferDuration) *
                                                   bufferFrames_ / mixFormat_->nSamplesPerSec);
  return static_cast<int>(actualDuration / kHundredNsPerMs / 2);
}
}  // namespace

int PlaySilence(void* /*ignored*/) {
  pthread_setname_np(pthread_self(), "play-silence");
  printf("PlaySilence thread started\n");
  Platform().Sleep(kStartDelayMs);
  // Each routine failure is told once until a stream runs again.
  HRESULT told = S_OK;
  for (;;) {
    HRESULT hr;
    const char* step;
    {
      SilenceStream stream;
      hr = stream.Run();
      step = stream.failedStep();
    }
    if (hr == kDefaultMoved) {
      told = S_OK;
      continue;
    }
    if (!RoutineDeviceEvent(hr)) {
      printf("PlaySilence: %s: 0x%x\n", step, static_cast<unsigned>(hr));
      ShowMessageBox("%s", kDiedText);
      return hr;
    }
    // The sound server is someone else's to report missing.
    if (hr != told && hr != AUDCLNT_E_SERVICE_NOT_RUNNING) {
      printf("PlaySilence: %s: 0x%x; opening the default output again\n", step,
             static_cast<unsigned>(hr));
    }
    told = hr;
    Platform().Sleep(kReopenDelayMs);
  }
}
