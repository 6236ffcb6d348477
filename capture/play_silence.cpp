#include "capture/play_silence.h"

#include <pthread.h>

#include <cstdint>
#include <cstdio>

#include "capture/audio_platform.h"
#include "ui/main_window.h"

namespace {
constexpr int kStartDelayMs = 1000;
// One second, in 100-nanosecond units.
constexpr int64_t kBufferDuration = 10000000;
constexpr int64_t kHundredNsPerMs = 10000;

constexpr char kDiedText[] =
    "PlaySilence thread has died. Echoplume Server may continue to work, please restart the "
    "server if you experience audio problems.";

class SilenceStream {
 public:
  ~SilenceStream();
  // Runs until a step fails and returns its code.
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
  bool comInitialized_ = false;
  IMMDeviceEnumerator* enumerator_ = nullptr;
  IMMDevice* endpoint_ = nullptr;
  IAudioClient* client_ = nullptr;
  IAudioRenderClient* render_ = nullptr;
  WAVEFORMATEX* mixFormat_ = nullptr;
  uint32_t bufferFrames_ = 0;
};

SilenceStream::~SilenceStream() {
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
  if (FAILED(hr = Open()) || FAILED(hr = Prime())) return hr;
  const int wakePeriodMs = WakePeriodMs();
  if (FAILED(hr = Check(client_->Start(), "Error from Start()"))) return hr;
  do {
    Platform().Sleep(wakePeriodMs);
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
  SilenceStream stream;
  const HRESULT hr = stream.Run();
  printf("PlaySilence: %s: 0x%x\n", stream.failedStep(), static_cast<unsigned>(hr));
  ShowMessageBox("%s", kDiedText);
  return hr;
}
