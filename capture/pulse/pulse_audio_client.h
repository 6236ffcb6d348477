// A shared-mode stream on one sink or source. Initialize picks the stream:
// loopback on a sink records its monitor, plain on a source records it, plain
// on a sink plays into it. The capture, render and session services are this
// same object seen through their interfaces (GetService).
//
// A record stream delivers in fragments of its device period: the buffer
// duration, or the period SetDevicePeriod asks for. Given an event
// (SetEventHandle) it signals it as data arrives and, as an event-driven
// stream on Windows does, delivers at its rhythm from each start: it settles
// against the clock (RecordPacer), handing out silent packets while the
// sound server has sent nothing yet, and no backlog. Without an event it
// hands out what the server sends, as it comes.
#pragma once

#include <pulse/pulseaudio.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "capture/audio_platform.h"
#include "capture/pulse/capture_ring.h"
#include "capture/pulse/record_pacer.h"
#include "capture/pulse/record_wake.h"
#include "pulse/device_info.h"
#include "pulse/device_watcher.h"
#include "pulse/listener_set.h"
#include "pulse/pulse_core.h"

class PulseAudioClient final : public IAudioClient,
                               public IAudioCaptureClient,
                               public IAudioRenderClient,
                               public IAudioSessionControl,
                               private DeviceWatcher {
 public:
  PulseAudioClient(std::shared_ptr<PulseCore> core, DeviceKind kind, std::string name);

  HRESULT QueryInterface(InterfaceId iid, void** object) override;
  uint32_t AddRef() override;
  uint32_t Release() override;

  // The stream always carries 32-bit float samples at the format's rate and
  // channel count; the format's tag and bit depth are not examined. The
  // buffer duration sets a record stream's fragment (its latency) and a
  // playback stream's target length.
  HRESULT Initialize(uint32_t shareMode, uint32_t streamFlags, int64_t bufferDuration,
                     int64_t periodicity, const WAVEFORMATEX* format,
                     const void* sessionId) override;
  HRESULT GetBufferSize(uint32_t* frames) override;
  HRESULT GetCurrentPadding(uint32_t* frames) override;
  HRESULT GetMixFormat(WAVEFORMATEX** format) override;
  HRESULT Start() override;
  // S_FALSE when already stopped.
  HRESULT Stop() override;
  HRESULT GetService(InterfaceId iid, void** service) override;
  HRESULT SetEventHandle(Event* event) override;
  // Periods are kept between kMinDevicePeriodUsec and kMaxDevicePeriodUsec.
  HRESULT SetDevicePeriod(int64_t period) override;
  HRESULT SetNextWake(uint64_t devicePosition, uint32_t frames) override;

  static constexpr pa_usec_t kMinDevicePeriodUsec = 1000;
  static constexpr pa_usec_t kMaxDevicePeriodUsec = 500000;

  // Capture: lock-free and allocation-free, for the capture thread.
  HRESULT GetBuffer(uint8_t** data, uint32_t* frames, uint32_t* flags, uint64_t* devicePosition,
                    uint64_t* counterPosition) override;
  HRESULT ReleaseBuffer(uint32_t frames) override;

  // Render: the buffer is this client's own; ReleaseBuffer queues it on the
  // stream (zeros with AUDCLNT_BUFFERFLAGS_SILENT).
  HRESULT GetBuffer(uint32_t frames, uint8_t** data) override;
  HRESULT ReleaseBuffer(uint32_t frames, uint32_t flags) override;

  // Session: OnSessionDisconnected with DisconnectReasonDeviceRemoval when
  // the recorded device goes away, DisconnectReasonFormatChanged when its
  // sample format changes; at most once per stream.
  HRESULT RegisterAudioSessionNotification(IAudioSessionEvents* events) override;
  HRESULT UnregisterAudioSessionNotification(IAudioSessionEvents* events) override;

 private:
  enum class Mode { kNone, kRecord, kPlayback };

  ~PulseAudioClient() override;

  // Opens the stream, corked, and waits until it is ready.
  HRESULT ConnectLocked(const DeviceInfo& device, bool loopback, const pa_sample_spec& spec,
                        size_t bufferBytes);
  // Buffers, source watch and mode for the stream just connected.
  HRESULT SetUpLocked(const DeviceInfo& device, bool loopback, size_t bufferBytes);
  void DropStreamLocked();
  HRESULT CorkLocked(bool cork);
  // A period of `usec` from now on: the fragment asked of the server.
  void ApplyPeriodLocked(pa_usec_t usec);
  void BeginSettlingLocked();
  // Frames a playback stream has played since its first start.
  uint64_t PlayedFramesLocked() const;
  void SignalData();
  // Signals as wake_ says; position: the frames pushed into the ring so far.
  void SignalDataOnce(uint64_t position);
  void SetPeriodLocked(pa_usec_t usec);
  void ReportDisconnectLocked(AudioSessionDisconnectReason reason);

  static void OnStreamState(pa_stream* stream, void* self);
  static void OnRead(pa_stream* stream, size_t bytes, void* self);
  static void OnBridgeTick(pa_mainloop_api* api, pa_time_event* event, const timeval* when,
                           void* self);

  // A record stream watches the source it records from.
  DeviceKind WatchedKind() const override { return DeviceKind::kSource; }
  uint32_t WatchedIndex() const override { return sourceIndex_; }
  void DeviceChanged(const DeviceInfo& source) override;
  void DeviceRemoved() override;

  std::atomic<uint32_t> refs_{1};
  const std::shared_ptr<PulseCore> core_;
  const DeviceKind kind_;
  const std::string name_;

  // Set by Initialize under the loop lock, then fixed.
  Mode mode_ = Mode::kNone;
  pa_stream* stream_ = nullptr;
  uint32_t frameBytes_ = 0;
  uint32_t bufferFrames_ = 0;
  uint32_t sourceIndex_ = PA_INVALID_INDEX;
  pa_sample_spec deviceSpec_{};
  CaptureRing ring_;
  pa_usec_t ownPeriodUsec_ = 0;
  std::vector<uint8_t> renderBuffer_;

  // Guarded by the loop lock.
  pa_usec_t periodUsec_ = 0;
  RecordPacer pacer_;
  pa_time_event* bridgeTick_ = nullptr;
  RecordWake wake_;
  std::atomic<Event*> dataEvent_{nullptr};
  bool started_ = false;
  uint64_t framesWritten_ = 0;
  pa_usec_t playingSince_ = 0;  // pa_rtclock_now() at the last start
  pa_usec_t playedUsec_ = 0;    // played before the last start
  bool disconnected_ = false;

  std::atomic<bool> invalidated_{false};
  using SessionListeners = ListenerSet<IAudioSessionEvents>;
  const std::shared_ptr<SessionListeners> session_ = std::make_shared<SessionListeners>();
};
