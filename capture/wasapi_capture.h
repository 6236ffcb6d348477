// The capture engine: one shared-mode stream on one endpoint (loopback of a
// render endpoint, or a capture endpoint), the capture thread that converts
// it into the two PCM buffers, and the notifications that make a stream on
// the default device follow default-device changes.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "capture/audio_platform.h"
#include "stream/protocol.h"

// The two buffers handed to the audio buffer handler, sized for the two client
// paths (kUncompressedBufferBytes, kCompressedBufferBytes): a header area the
// engine never writes, then interleaved 16-bit little-endian stereo frames.
inline constexpr uint32_t kBufferHeaderBytes = kHeaderBytes;
inline constexpr uint32_t kPcmFrameBytes = kBytesPerFrame;

// Closes *event when it is set and clears it.
inline void CloseEvent(Event** event) {
  delete *event;
  *event = nullptr;
}

// The 48 kHz advice may still be offered in this run of the program.
extern bool warn48kPending;

class CaptureThread;

class CWASAPICapture final : public IAudioSessionEvents, public IMMNotificationClient {
 public:
  // Takes a reference on `endpoint`. role: the endpoint role number the
  // stream follows when switchEnabled.
  CWASAPICapture(IMMDevice* endpoint, bool switchEnabled, int32_t role);

  // Events, audio client, mix format checks, stream set-up and, when
  // switching, notification registration. Failures are printed (and, where
  // the user can act, shown); the caller then runs CloseStream.
  bool OpenStream(int32_t latencyMs, bool* is48kHz);
  // Starts the stream, then the capture thread writing into the two buffers.
  bool BeginCapture(uint8_t* uncompressed, uint8_t* compressed);
  // Ends and joins the capture thread, then stops the stream.
  void EndCapture();
  // Gives back every event, platform object and the mix format.
  void CloseStream();

  // True once the capture thread has ended without being asked to (a failed
  // stream switch or reset), so the owner may open the input again.
  bool CaptureEndedOnItsOwn() const { return endedOnItsOwn_.load(); }
  // True after an OpenStream that failed because no sound server answers;
  // nothing was printed or shown for it.
  bool SoundServerMissing() const { return soundServerMissing_; }

  HRESULT QueryInterface(InterfaceId iid, void** object) override;
  uint32_t AddRef() override;
  uint32_t Release() override;

  HRESULT OnDisplayNameChanged(const char*) override { return S_OK; }
  HRESULT OnIconPathChanged(const char*) override { return S_OK; }
  HRESULT OnSimpleVolumeChanged(float, bool) override { return S_OK; }
  HRESULT OnChannelVolumeChanged(uint32_t, const float*, uint32_t) override { return S_OK; }
  HRESULT OnGroupingParamChanged() override { return S_OK; }
  HRESULT OnStateChanged(int32_t) override { return S_OK; }
  HRESULT OnSessionDisconnected(AudioSessionDisconnectReason reason) override;

  HRESULT OnDeviceStateChanged(const char*, uint32_t) override { return S_OK; }
  HRESULT OnDeviceAdded(const char*) override { return S_OK; }
  HRESULT OnDeviceRemoved(const char*) override { return S_OK; }
  HRESULT OnDefaultDeviceChanged(EDataFlow flow, ERole changedRole, const char* deviceId) override;
  HRESULT OnPropertyValueChanged(const char*, PropertyKey) override { return S_OK; }

 private:
  // Destruction releases nothing: CloseStream comes first.
  ~CWASAPICapture() override = default;

  bool CreateStreamEvents();
  bool ReadMixFormat();
  bool CheckMixFormat(bool* is48kHz);
  void Offer48kWarning();
  bool IsUnwarnedInputKind();
  // 0 or a negative platform code.
  int SetUpAudioClient();
  HRESULT InitializeAudioClient(uint32_t streamFlags);

  bool RegisterSwitchNotifications();
  void UnregisterSwitchNotifications();
  // 0 on success, else a negative code. resetOnly re-opens the same endpoint;
  // otherwise a switch must be pending and the stream moves to the new default.
  int SwitchStream(bool resetOnly);
  int ReopenStream(bool resetOnly, bool hadSession);
  HRESULT RenewSessionRegistration();
  // The data event and the device period, on the current audio client. A
  // client that takes no event leaves the capture thread to its time-outs.
  void AttachStreamEvents();
  // From now on, and on every stream a switch opens; 0: the stream's own.
  void SetDevicePeriod(int64_t period);
  // See IAudioClient::SetNextWake; on the capture thread.
  void SetNextWake(uint64_t devicePosition, uint32_t frames);
  // A paused stream is stopped, and a switch leaves its new stream stopped.
  void SetPaused(bool paused);

  friend class CaptureThread;

  std::atomic<int32_t> refCount{1};
  IMMDevice* endpoint;
  IAudioClient* audioClient = nullptr;
  IAudioCaptureClient* captureClient = nullptr;
  std::thread captureThread;
  Event* shutdownEvent = nullptr;
  WAVEFORMATEX* mixFormat = nullptr;
  int32_t frameSize = 0;  // bytes per captured frame
  uint8_t* uncompressedBuffer = nullptr;
  uint32_t uncompressedSize = kUncompressedBufferBytes;
  uint32_t uncompressedFill = 0;  // write offset in bytes; kBufferHeaderBytes when empty
  uint8_t* compressedBuffer = nullptr;
  uint32_t compressedSize = kCompressedBufferBytes;
  uint32_t compressedFill = 0;
  bool switchEnabled;
  int32_t role;
  Event* switchRequestEvent = nullptr;
  Event* switchDoneEvent = nullptr;  // signalled: the new default endpoint is known
  // Held only while the engine is registered for its session notifications.
  IAudioSessionControl* sessionControl = nullptr;
  IMMDeviceEnumerator* deviceEnumerator = nullptr;
  int32_t latencyMs = 0;
  std::atomic<bool> switchPending{false};
  // Signalled by the stream when data has arrived.
  Event* dataReadyEvent = nullptr;
  int64_t devicePeriod = 0;
  bool paused = false;

  bool endpointNotificationsRegistered_ = false;
  bool soundServerMissing_ = false;
  std::atomic<bool> endedOnItsOwn_{false};
};
