/*
 * Holds the single capture input as file-wide state: the endpoint, the capturer reading from it
 * and the two buffers it fills. Opening acquires them in that order, and a failure at any step
 * hands back what was acquired so far through the same release function that a normal stop uses.
 * The reset also makes the next open initialize again.
 */
#include "capture/audio_input.h"

#include <cstdlib>
#include <new>

#include "capture/device_changes.h"
#include "capture/endpoints.h"
#include "capture/wasapi_capture.h"
#include "stream/server_thread.h"
#include "ui/diagnostics.h"

std::atomic<int32_t> mixChannelCount{2};
std::atomic<int32_t> channelPair{0};

namespace {
constexpr int kOutOfResources = -1;
// Engine latency given to every open, in milliseconds.
constexpr int32_t captureLatencyMs = 16;

CWASAPICapture* activeCapture = nullptr;
IMMDevice* captureEndpoint = nullptr;  // one reference held while open
uint8_t* uncompressedBuffer = nullptr;
uint8_t* compressedBuffer = nullptr;
bool winitPending = true;

void FreeBuffer(uint8_t** buffer) {
  free(*buffer);
  *buffer = nullptr;
}
}  // namespace

int OpenAudioInput(int index, bool* is48kHz) {
  if (winitPending) {
    const int result = WInit();
    if (result < 0) return result;
    // Cleared only on success, so a failed WInit is tried again at the next open.
    winitPending = false;
  }

  bool isDefault = false;
  int role = 0;
  int found;
  {
    // A missing sound server is the caller's to tell, once.
    HeldDiagnostics lookUp;
    found = FindEndpoint(&captureEndpoint, index, &isDefault, &role);
    if (found != AUDCLNT_E_SERVICE_NOT_RUNNING) lookUp.Release();
  }
  if (found < 0) {
    ReleaseAudioInput();
    return found == AUDCLNT_E_SERVICE_NOT_RUNNING ? kInputNoSoundServer : found;
  }

  activeCapture = new (std::nothrow) CWASAPICapture(captureEndpoint, isDefault, role);
  if (!activeCapture) {
    Print("Unable to allocate capturer\n");
    ReleaseAudioInput();
    return kOutOfResources;
  }
  if (!activeCapture->OpenStream(captureLatencyMs, is48kHz)) {
    // Must be read before the capturer is released below, as it decides both the message and the
    // return value.
    const bool serverMissing = activeCapture->SoundServerMissing();
    if (!serverMissing) Print("Unable to initialize capturer\n");
    activeCapture->CloseStream();
    SafeRelease(&activeCapture);
    ReleaseAudioInput();
    return serverMissing ? kInputNoSoundServer : kInputUserTold;
  }

  uncompressedBuffer = static_cast<uint8_t*>(malloc(kUncompressedBufferBytes));
  compressedBuffer = static_cast<uint8_t*>(malloc(kCompressedBufferBytes));
  // One of the two may have succeeded; the release frees it and passes over the null one.
  if (!uncompressedBuffer || !compressedBuffer) {
    Print("Unable to allocate capture buffer(s)\n");
    ReleaseAudioInput();
    return kOutOfResources;
  }
  if (!activeCapture->BeginCapture(uncompressedBuffer, compressedBuffer)) {
    ReleaseAudioInput();
    return kOutOfResources;
  }
  return 0;
}

int StopAudioInput() {
  ReleaseAudioInput();
  return 0;
}

void ReleaseAudioInput() {
  // Capture ends before the buffers are freed, because BeginCapture was given both. The null check
  // lets this run after a partly finished open or when nothing is open.
  if (activeCapture) {
    activeCapture->EndCapture();
    activeCapture->CloseStream();
    SafeRelease(&activeCapture);
  }
  FreeBuffer(&uncompressedBuffer);
  FreeBuffer(&compressedBuffer);
  SafeRelease(&captureEndpoint);
}

bool AudioInputEndedOnItsOwn() {
  // False when no input is open.
  return activeCapture && activeCapture->CaptureEndedOnItsOwn();
}

void ResetCaptureSubsystem() {
  ReleaseAudioInput();
  ResetDeviceChangeWatch();
  ResetEndpoints();
  winitPending = true;
  warn48kPending = true;
  mixChannelCount = 2;
  channelPair = 0;
}
