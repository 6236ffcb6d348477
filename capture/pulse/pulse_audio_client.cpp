/*
 * Runs one PulseAudio stream behind the WASAPI-style client, capture, render and session
 * interfaces. Initialize connects the stream corked and fixes its mode; the services, Start and
 * the period calls need that mode first. When recording, OnRead and OnBridgeTick push packets into
 * the ring and set the event, and the capture thread takes them with GetBuffer and ReleaseBuffer
 * without the loop lock. When playing, ReleaseBuffer writes to the stream, and the padding is
 * worked out from a clock instead of from server timing. Losing the device sets invalidated_,
 * which later calls turn into AUDCLNT_E_DEVICE_INVALIDATED, and the session listeners are told
 * once.
 */
#include "capture/pulse/pulse_audio_client.h"

#include <time.h>

#include <algorithm>
#include <cstring>

#include "capture/handover_trace.h"
#include "capture/pulse/endpoint_mapping.h"
#include "ui/diagnostics.h"

namespace {

// Duration used when the caller passes 0, in microseconds.
constexpr pa_usec_t kDefaultBufferUsec = 10000;
// A record ring holds at least this much audio, and at least kRingFragments
// of the fragments the server grants: sources with a fixed latency deliver
// far larger fragments than asked for. The reader takes the longest periods
// half at a time (SignalDataOnce).
constexpr pa_usec_t kRingUsec = 500000;
constexpr size_t kRingFragments = 4;
// A playback stream is asked for data this many times per buffer.
constexpr uint32_t kRequestsPerBuffer = 2;
constexpr uint32_t kUnset = static_cast<uint32_t>(-1);

uint64_t MonotonicHundredNs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  // One second is 10000000 units of 100 ns, so 2 s and 500 ns give 20000005.
  return static_cast<uint64_t>(now.tv_sec) * 10000000u + static_cast<uint64_t>(now.tv_nsec) / 100;
}

RecordPacer::Usec MonotonicUsec() {
  return static_cast<RecordPacer::Usec>(MonotonicHundredNs() / 10);
}

// `result` points at an int of the caller (CorkLocked), which reads it once the operation has been
// awaited.
void OnSuccess(pa_stream* /*stream*/, int success, void* result) {
  *static_cast<int*>(result) = success;
}

// Sorts the context's error after a refused stream: a device that is gone, a format that is not
// accepted, or a server that is not there. Other errors become E_FAIL.
HRESULT ConnectFailure(int error) {
  switch (error) {
    case PA_ERR_NOENTITY:
    case PA_ERR_KILLED:
      return AUDCLNT_E_DEVICE_INVALIDATED;
    case PA_ERR_INVALID:
    case PA_ERR_NOTSUPPORTED:
      return AUDCLNT_E_UNSUPPORTED_FORMAT;
    case PA_ERR_CONNECTIONTERMINATED:
    case PA_ERR_CONNECTIONREFUSED:
    case PA_ERR_TIMEOUT:
      return AUDCLNT_E_SERVICE_NOT_RUNNING;
    default:
      return E_FAIL;
  }
}

}  // namespace

PulseAudioClient::PulseAudioClient(std::shared_ptr<PulseCore> core, DeviceKind kind,
                                   std::string name)
    : core_(std::move(core)), kind_(kind), name_(std::move(name)) {}

// The lock keeps the loop's callbacks out while the object they point at is taken apart. Only a
// record stream was registered with Watch, so only that mode unregisters.
PulseAudioClient::~PulseAudioClient() {
  PulseCore::Lock lock(*core_);
  if (mode_ == Mode::kRecord) core_->Unwatch(this);
  DropStreamLocked();
}

HRESULT PulseAudioClient::QueryInterface(InterfaceId iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  switch (iid) {
    case InterfaceId::IUnknown:
    case InterfaceId::IAudioClient:
      *object = static_cast<IAudioClient*>(this);
      break;
    default:
      // GetService adds its own reference, so this path returns without reaching the AddRef below.
      // Before Initialize there are no services, and the answer is E_NOINTERFACE rather than
      // GetService's AUDCLNT_E_NOT_INITIALIZED.
      return mode_ == Mode::kNone ? E_NOINTERFACE : GetService(iid, object);
  }
  AddRef();
  return S_OK;
}

uint32_t PulseAudioClient::AddRef() {
  return refs_.fetch_add(1, std::memory_order_relaxed) + 1;
}

uint32_t PulseAudioClient::Release() {
  // acq_rel makes what other threads wrote before dropping their references visible to the thread
  // that deletes the object.
  const uint32_t left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) delete this;
  return left;
}

// Checks the arguments, looks the device up, then connects and sets up under the loop lock. mode_
// changes only at the end of SetUpLocked, and the failure paths drop the stream, so a failed call
// leaves the client uninitialized and it can be tried again.
HRESULT PulseAudioClient::Initialize(uint32_t shareMode, uint32_t streamFlags,
                                     int64_t bufferDuration, int64_t /*periodicity*/,
                                     const WAVEFORMATEX* format, const void* sessionId) {
  if (!format) return E_POINTER;
  if (shareMode != AUDCLNT_SHAREMODE_SHARED || sessionId || bufferDuration < 0) {
    return E_INVALIDARG;
  }
  const bool loopback = (streamFlags & AUDCLNT_STREAMFLAGS_LOOPBACK) != 0;
  if (loopback && kind_ == DeviceKind::kSource) return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, format->nSamplesPerSec,
                            static_cast<uint8_t>(format->nChannels)};
  // The channel count is tested on the format's 16-bit value, since the cast to uint8_t wraps: 258
  // channels would pass as 2.
  if (format->nChannels == 0 || format->nChannels > PA_CHANNELS_MAX ||
      !pa_sample_spec_valid(&spec)) {
    return AUDCLNT_E_UNSUPPORTED_FORMAT;
  }
  DeviceInfo device;
  const HRESULT hr = ToHresult(core_->QueryDevice(kind_, name_, &device));
  if (FAILED(hr)) return hr;
  if (device.portUnavailable) return AUDCLNT_E_DEVICE_INVALIDATED;

  const pa_usec_t usec =
      bufferDuration > 0 ? static_cast<pa_usec_t>(bufferDuration / 10) : kDefaultBufferUsec;
  const size_t bufferBytes = pa_usec_to_bytes(usec, &spec);
  PulseCore::Lock lock(*core_);
  if (mode_ != Mode::kNone) return AUDCLNT_E_ALREADY_INITIALIZED;
  const HRESULT connected = ConnectLocked(device, loopback, spec, bufferBytes);
  return SUCCEEDED(connected) ? SetUpLocked(device, loopback, bufferBytes) : connected;
}

HRESULT PulseAudioClient::ConnectLocked(const DeviceInfo& device, bool loopback,
                                        const pa_sample_spec& spec, size_t bufferBytes) {
  const bool recording = loopback || kind_ == DeviceKind::kSource;
  const char* streamName = loopback    ? "Echoplume loopback"
                           : recording ? "Echoplume capture"
                                       : "Echoplume playback";
  // The device's own layout when the channel counts agree, so no remixing happens.
  const pa_channel_map* map =
      device.channelMap.channels == spec.channels ? &device.channelMap : nullptr;
  stream_ = pa_stream_new(core_->Context(), streamName, &spec, map);
  if (!stream_) return E_OUTOFMEMORY;
  // Set before connecting, because OnStreamState sends the signal that lets the wait below look at
  // the state again.
  pa_stream_set_state_callback(stream_, OnStreamState, this);

  // A field left at kUnset lets the server choose its value; each branch fills in just what it
  // needs.
  pa_buffer_attr attr{kUnset, kUnset, kUnset, kUnset, kUnset};
  // Without DONT_MOVE the server would carry the stream to another device
  // when this one goes away; the caller expects to be told instead.
  auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_DONT_MOVE |
                                              PA_STREAM_ADJUST_LATENCY);
  int connected;
  if (recording) {
    attr.fragsize = static_cast<uint32_t>(bufferBytes);
    pa_stream_set_read_callback(stream_, OnRead, this);
    connected = pa_stream_connect_record(
        stream_, loopback ? device.monitorSource.c_str() : device.name.c_str(), &attr, flags);
  } else {
    attr.tlength = static_cast<uint32_t>(bufferBytes);
    // Without prebuffering an underrun plays on (silence) instead of pausing
    // the stream until it is refilled; the caller fills before Start.
    attr.prebuf = 0;
    // The server asks for data half the buffer at a time, as the refills
    // come, not every few milliseconds, and lets the sink run in blocks of
    // that half unless another stream asks for less.
    attr.minreq = static_cast<uint32_t>(bufferBytes / kRequestsPerBuffer);
    // PulseAudio does not accept ADJUST_LATENCY together with EARLY_REQUESTS, so one is taken out
    // as the other goes in.
    flags = static_cast<pa_stream_flags_t>((flags & ~PA_STREAM_ADJUST_LATENCY) |
                                           PA_STREAM_EARLY_REQUESTS);
    connected =
        pa_stream_connect_playback(stream_, device.name.c_str(), &attr, flags, nullptr, nullptr);
  }
  if (connected == 0) {
    // The wait ends on failure as well as on readiness; without the second test a refused stream
    // would not satisfy it.
    core_->WaitLocked([this] {
      const pa_stream_state_t state = pa_stream_get_state(stream_);
      return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
    });
  }
  if (pa_stream_get_state(stream_) != PA_STREAM_READY) {
    // Read before DropStreamLocked, whose disconnect could replace the context's last error.
    const int error = pa_context_errno(core_->Context());
    // A stream still in CREATING after the wait got no reply, so the context's error says nothing
    // about it, and the caller hears that the service is not running.
    const bool answered = core_->Connected() && pa_stream_get_state(stream_) != PA_STREAM_CREATING;
    Print("PulseAudio: cannot open a stream on %s: %s\n", device.name.c_str(),
          answered ? pa_strerror(error) : "no answer");
    DropStreamLocked();
    return answered ? ConnectFailure(error) : AUDCLNT_E_SERVICE_NOT_RUNNING;
  }

  return S_OK;
}

// Finishes a connected stream for its direction. Playback gets a staging buffer of the requested
// size; recording gets the ring, the silence timer and the source watch. mode_ is set last, since
// the other methods take it as proof that these exist.
HRESULT PulseAudioClient::SetUpLocked(const DeviceInfo& device, bool loopback, size_t bufferBytes) {
  frameBytes_ = static_cast<uint32_t>(pa_frame_size(pa_stream_get_sample_spec(stream_)));
  deviceSpec_ = device.spec;
  if (!loopback && kind_ == DeviceKind::kSink) {
    // A playback stream's latency is split between its buffer and the
    // device; both together hold the duration asked for.
    bufferFrames_ = static_cast<uint32_t>(bufferBytes / frameBytes_);
    renderBuffer_.assign(size_t{bufferFrames_} * frameBytes_, 0);
    mode_ = Mode::kPlayback;
    return S_OK;
  }
  // Nothing is read before Start uncorks the stream, so the ring may be
  // sized from the fragment the server granted.
  const pa_sample_spec* spec = pa_stream_get_sample_spec(stream_);
  // The granted fragment may differ from the requested one, so the buffer size, the period and the
  // ring all follow the grant.
  const size_t fragment = pa_stream_get_buffer_attr(stream_)->fragsize;
  bufferFrames_ = static_cast<uint32_t>(fragment / frameBytes_);
  ownPeriodUsec_ = pa_bytes_to_usec(fragment, spec);
  SetPeriodLocked(ownPeriodUsec_);
  // For stereo float at 48000 Hz half a second is 192000 bytes. A 10 ms fragment (3840 bytes)
  // leaves that as the size; a 250 ms one (96000 bytes) raises it to 384000.
  const size_t ringBytes = std::max(pa_usec_to_bytes(kRingUsec, spec), kRingFragments * fragment);
  if (!ring_.Allocate(ringBytes, frameBytes_)) {
    DropStreamLocked();
    return E_OUTOFMEMORY;
  }
  // PA_USEC_INVALID creates the timer disarmed; BeginSettlingLocked arms it.
  bridgeTick_ = pa_context_rttime_new(core_->Context(), PA_USEC_INVALID, OnBridgeTick, this);
  // For loopback this is the sink's monitor source. It has to be known before Watch, because
  // WatchedIndex returns it.
  sourceIndex_ = pa_stream_get_device_index(stream_);
  core_->Watch(this);
  mode_ = Mode::kRecord;
  return S_OK;
}

// Frees the timer and the stream, and does nothing for those that don't exist, so it serves failed
// setups and the destructor alike. It runs under the loop lock.
void PulseAudioClient::DropStreamLocked() {
  if (bridgeTick_) {
    core_->Api()->time_free(bridgeTick_);
    bridgeTick_ = nullptr;
  }
  if (!stream_) return;
  // Callbacks are cleared before disconnecting; otherwise the stream's own termination would
  // arrive in OnStreamState and be reported as a lost device.
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  pa_stream_set_read_callback(stream_, nullptr, nullptr);
  pa_stream_disconnect(stream_);
  pa_stream_unref(stream_);
  stream_ = nullptr;
}

HRESULT PulseAudioClient::GetBufferSize(uint32_t* frames) {
  if (!frames) return E_POINTER;
  if (mode_ == Mode::kNone) return AUDCLNT_E_NOT_INITIALIZED;
  *frames = bufferFrames_;
  return S_OK;
}

// For a record stream this is the size of the oldest waiting packet, not the sum of those in the
// ring, and it takes no lock. For playback it is the number of frames still to be played.
HRESULT PulseAudioClient::GetCurrentPadding(uint32_t* frames) {
  if (!frames) return E_POINTER;
  if (mode_ == Mode::kNone) return AUDCLNT_E_NOT_INITIALIZED;
  if (invalidated_.load()) return AUDCLNT_E_DEVICE_INVALIDATED;
  if (mode_ == Mode::kRecord) {
    CaptureRing::Packet packet;
    *frames = ring_.Peek(&packet) ? packet.frames : 0;
    return S_OK;
  }
  // What was written and not yet played: the frames written against the
  // time the stream has played, on the monotonic clock. The space the server
  // asks for would not do (devices read ahead in blocks of their own
  // latency), and asking the server for its timing wakes it and this process
  // several times a second.
  PulseCore::Lock lock(*core_);
  // With 4800 frames written and 4000 played, the padding is 800. If 5000 had played,
  // framesWritten_ moves up to 5000 and the padding is 0, so the subtraction below cannot wrap.
  const uint64_t played = PlayedFramesLocked();
  // After running dry the stream played silence; the frames it missed are gone.
  if (framesWritten_ < played) framesWritten_ = played;
  *frames = static_cast<uint32_t>(std::min<uint64_t>(bufferFrames_, framesWritten_ - played));
  return S_OK;
}

uint64_t PulseAudioClient::PlayedFramesLocked() const {
  // Time from earlier runs plus the current one: 1 s before the last Stop and 0.5 s since Start
  // give 72000 frames at 48000 Hz. While stopped the sum stands still.
  pa_usec_t usec = playedUsec_;
  if (started_) usec += pa_rtclock_now() - playingSince_;
  return pa_usec_to_bytes(usec, pa_stream_get_sample_spec(stream_)) / frameBytes_;
}

// Asks the server about the device on each call and needs no stream, so it works before
// Initialize.
HRESULT PulseAudioClient::GetMixFormat(WAVEFORMATEX** format) {
  if (!format) return E_POINTER;
  *format = nullptr;
  DeviceInfo device;
  const HRESULT hr = ToHresult(core_->QueryDevice(kind_, name_, &device));
  if (FAILED(hr)) return hr;
  const uint32_t rate = StreamRate(device.spec.rate);
  if (rate != device.spec.rate) {
    Print("PulseAudio: %s runs at %u Hz; the sound server resamples it to %u Hz\n", name_.c_str(),
          device.spec.rate, rate);
  }
  return MakeMixFormat(device.spec, format);
}

// Pauses or resumes the stream and waits for the server's reply. No completed reply means a lost
// device or a silent server; a reply without success is E_FAIL.
HRESULT PulseAudioClient::CorkLocked(bool cork) {
  int success = 0;
  if (!core_->AwaitLocked(pa_stream_cork(stream_, cork ? 1 : 0, OnSuccess, &success))) {
    return invalidated_.load() ? AUDCLNT_E_DEVICE_INVALIDATED : AUDCLNT_E_SERVICE_NOT_RUNNING;
  }
  return success ? S_OK : E_FAIL;
}

HRESULT PulseAudioClient::Start() {
  PulseCore::Lock lock(*core_);
  if (mode_ == Mode::kNone) return AUDCLNT_E_NOT_INITIALIZED;
  if (started_) return AUDCLNT_E_NOT_STOPPED;
  if (invalidated_.load()) return AUDCLNT_E_DEVICE_INVALIDATED;
  const HRESULT hr = CorkLocked(false);
  if (SUCCEEDED(hr)) {
    started_ = true;
    // The clock starts after the server has confirmed, so the round trip is not counted as played
    // time.
    playingSince_ = pa_rtclock_now();
    if (mode_ == Mode::kRecord) BeginSettlingLocked();
  }
  return hr;
}

HRESULT PulseAudioClient::Stop() {
  PulseCore::Lock lock(*core_);
  if (mode_ == Mode::kNone) return AUDCLNT_E_NOT_INITIALIZED;
  if (!started_) return S_FALSE;
  // started_ goes false before the elapsed time is banked. PlayedFramesLocked would otherwise add
  // the same run twice.
  started_ = false;
  playedUsec_ += pa_rtclock_now() - playingSince_;
  // Ends the settling phase before corking; the next Start begins a new one.
  pacer_.End();
  // A stream the server has dropped is stopped already.
  if (invalidated_.load()) return S_OK;
  return CorkLocked(true);
}

// Hands out this same object under another interface, with a reference added for the caller. The
// capture and render services are tied to the stream's direction; session control is there in both
// modes.
HRESULT PulseAudioClient::GetService(InterfaceId iid, void** service) {
  if (!service) return E_POINTER;
  *service = nullptr;
  if (mode_ == Mode::kNone) return AUDCLNT_E_NOT_INITIALIZED;
  switch (iid) {
    case InterfaceId::IAudioCaptureClient:
      if (mode_ != Mode::kRecord) return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
      *service = static_cast<IAudioCaptureClient*>(this);
      break;
    case InterfaceId::IAudioRenderClient:
      if (mode_ != Mode::kPlayback) return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
      *service = static_cast<IAudioRenderClient*>(this);
      break;
    case InterfaceId::IAudioSessionControl:
      *service = static_cast<IAudioSessionControl*>(this);
      break;
    default:
      return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

HRESULT PulseAudioClient::SetEventHandle(Event* event) {
  if (mode_ != Mode::kRecord) return mode_ == Mode::kNone ? AUDCLNT_E_NOT_INITIALIZED : E_NOTIMPL;
  // Under the lock, so no read callback still signals the old event afterwards.
  PulseCore::Lock lock(*core_);
  // The pointer is stored as it is and not freed here, so the event must outlive its use; null
  // turns signalling off. Set it before Start: BeginSettlingLocked looks for it then and skips
  // settling if there is none.
  dataEvent_.store(event);
  return S_OK;
}

// Takes the period in 100 ns units; 0 goes back to the one granted at Initialize. Others are
// clamped: 5000 is 500 us and becomes 1000 us. bufferFrames_ and the ring keep their sizes.
HRESULT PulseAudioClient::SetDevicePeriod(int64_t period) {
  if (mode_ != Mode::kRecord) return mode_ == Mode::kNone ? AUDCLNT_E_NOT_INITIALIZED : E_NOTIMPL;
  if (period < 0) return E_INVALIDARG;
  const pa_usec_t asked = static_cast<pa_usec_t>(period / 10);
  const pa_usec_t usec =
      period == 0 ? ownPeriodUsec_ : std::clamp(asked, kMinDevicePeriodUsec, kMaxDevicePeriodUsec);
  PulseCore::Lock lock(*core_);
  if (invalidated_.load()) return AUDCLNT_E_DEVICE_INVALIDATED;
  ApplyPeriodLocked(usec);
  return S_OK;
}

// A running stream keeps delivering while the server moves to the new
// period: nothing to bridge.
void PulseAudioClient::ApplyPeriodLocked(pa_usec_t usec) {
  // An unchanged period needs no request to the server.
  if (usec == periodUsec_) return;
  SetPeriodLocked(usec);
  // Starts from the attributes in force, so that only the fragment size changes.
  pa_buffer_attr attr = *pa_stream_get_buffer_attr(stream_);
  attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(usec, pa_stream_get_sample_spec(stream_)));
  // The reply is not awaited. Dropping this reference does not cancel the operation, which the
  // context keeps until it finishes.
  if (pa_operation* operation = pa_stream_set_buffer_attr(stream_, &attr, nullptr, nullptr)) {
    pa_operation_unref(operation);
  }
}

void PulseAudioClient::SetPeriodLocked(pa_usec_t usec) {
  periodUsec_ = usec;
  // The wake threshold has to follow the period: 10000 us at 48000 Hz gives 240 frames for the
  // half.
  wake_.SetHalfPeriod(pa_usec_to_bytes(usec / 2, pa_stream_get_sample_spec(stream_)) / frameBytes_);
}

// Passes on the position and frame count the reader wants next; SignalDataOnce consults them when
// data arrives.
HRESULT PulseAudioClient::SetNextWake(uint64_t devicePosition, uint32_t frames) {
  if (mode_ != Mode::kRecord) return mode_ == Mode::kNone ? AUDCLNT_E_NOT_INITIALIZED : E_NOTIMPL;
  wake_.Want(devicePosition, frames);
  return S_OK;
}

// Starts the pacer at the moment of Start and arms the first silence tick one period later. At
// 48000 Hz a 10 ms period makes 480 frames per fragment. Without an event the stream is left
// unpaced.
void PulseAudioClient::BeginSettlingLocked() {
  if (!dataEvent_.load()) return;
  const pa_sample_spec* spec = pa_stream_get_sample_spec(stream_);
  const uint64_t fragmentFrames = pa_usec_to_bytes(periodUsec_, spec) / frameBytes_;
  pacer_.Begin(MonotonicUsec(), spec->rate, fragmentFrames);
  pa_context_rttime_restart(core_->Context(), bridgeTick_, pa_rtclock_now() + periodUsec_);
}

void PulseAudioClient::SignalData() {
  if (Event* event = dataEvent_.load()) event->Set();
}

void PulseAudioClient::SignalDataOnce(uint64_t position) {
  // wake_ decides from the total frames pushed whether the reader should be woken, so an arrival
  // can pass without a signal.
  if (!wake_.Arrive(position)) return;
  // Noted before the event is set, so the trace entry precedes the reader's reaction to it.
  handover_trace::Note(handover_trace::Stage::kSignalled, position);
  SignalData();
}

// Gives the oldest packet in place, without copying. An empty ring is S_OK with zero frames and
// null data. Calling again without ReleaseBuffer returns the same packet, since Peek does not
// consume it. The data pointer is valid until that release.
HRESULT PulseAudioClient::GetBuffer(uint8_t** data, uint32_t* frames, uint32_t* flags,
                                    uint64_t* devicePosition, uint64_t* counterPosition) {
  if (!data || !frames || !flags) return E_POINTER;
  *data = nullptr;
  *frames = 0;
  *flags = 0;
  if (mode_ != Mode::kRecord) return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
  if (invalidated_.load(std::memory_order_relaxed)) return AUDCLNT_E_DEVICE_INVALIDATED;
  CaptureRing::Packet packet;
  if (!ring_.Peek(&packet)) return S_OK;
  *data = packet.data;
  *frames = packet.frames;
  *flags = packet.silent ? AUDCLNT_BUFFERFLAGS_SILENT : 0;
  if (devicePosition) *devicePosition = packet.position;
  if (counterPosition) *counterPosition = packet.timestamp;
  return S_OK;
}

// A packet is released whole: the count must equal what GetBuffer gave, or nothing is popped and
// E_INVALIDARG returned. Zero frames leaves the packet waiting, to be handed out again.
HRESULT PulseAudioClient::ReleaseBuffer(uint32_t frames) {
  if (mode_ != Mode::kRecord) return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
  if (frames == 0) return S_OK;
  CaptureRing::Packet packet;
  if (!ring_.Peek(&packet) || packet.frames != frames) return E_INVALIDARG;
  ring_.Pop();
  return S_OK;
}

// Lends the one staging buffer, the same memory on each call; nothing reaches the stream until
// ReleaseBuffer. The count is compared with the full buffer size, not with the space left, which
// the caller learns from GetCurrentPadding.
HRESULT PulseAudioClient::GetBuffer(uint32_t frames, uint8_t** data) {
  if (!data) return E_POINTER;
  *data = nullptr;
  if (mode_ != Mode::kPlayback) return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
  if (frames > bufferFrames_) return AUDCLNT_E_BUFFER_TOO_LARGE;
  *data = renderBuffer_.data();
  return S_OK;
}

// Queues the first `frames` frames of the staging buffer. The limit is checked before the memset,
// which would otherwise run past the buffer.
HRESULT PulseAudioClient::ReleaseBuffer(uint32_t frames, uint32_t flags) {
  if (mode_ != Mode::kPlayback) return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
  if (frames > bufferFrames_) return E_INVALIDARG;
  if (frames == 0) return S_OK;
  const size_t bytes = size_t{frames} * frameBytes_;
  if (flags & AUDCLNT_BUFFERFLAGS_SILENT) memset(renderBuffer_.data(), 0, bytes);
  PulseCore::Lock lock(*core_);
  if (invalidated_.load() || pa_stream_get_state(stream_) != PA_STREAM_READY) {
    return AUDCLNT_E_DEVICE_INVALIDATED;
  }
  // Silence travels as a hole the server plays as silence, and one frame.
  const bool silent = (flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0;
  const size_t written = silent ? frameBytes_ : bytes;
  // For 480 silent frames of 8 bytes, the write skips 3832 bytes and puts 8 after them, so the
  // write index moves on by the full 3840. With no free callback PulseAudio copies the data, and
  // the staging buffer can be reused at once.
  if (pa_stream_write(stream_, renderBuffer_.data(), written, nullptr,
                      static_cast<int64_t>(bytes - written), PA_SEEK_RELATIVE) < 0) {
    return E_FAIL;
  }
  // Counted only after a successful write, in frames including the skipped ones, because
  // GetCurrentPadding measures this against the played time.
  framesWritten_ += frames;
  return S_OK;
}

HRESULT PulseAudioClient::RegisterAudioSessionNotification(IAudioSessionEvents* events) {
  return AddListener(*session_, events);
}

HRESULT PulseAudioClient::UnregisterAudioSessionNotification(IAudioSessionEvents* events) {
  return RemoveListener(*session_, events);
}

void PulseAudioClient::OnStreamState(pa_stream* stream, void* self) {
  auto* client = static_cast<PulseAudioClient*>(self);
  // Wakes the wait in ConnectLocked, which then reads the new state.
  client->core_->Signal();
  const pa_stream_state_t state = pa_stream_get_state(stream);
  // While mode_ is kNone the stream is still being opened, and ConnectLocked returns the failure
  // itself. Later failures have no caller waiting and go to the listeners.
  if (client->mode_ != Mode::kNone && !PA_STREAM_IS_GOOD(state)) {
    client->ReportDisconnectLocked(DisconnectReasonDeviceRemoval);
  }
}

// What the server held back beyond the clock goes first (RecordPacer).
void PulseAudioClient::OnRead(pa_stream* stream, size_t /*bytes*/, void* self) {
  auto* client = static_cast<PulseAudioClient*>(self);
  const uint64_t now = MonotonicHundredNs();
  const uint32_t frameBytes = client->frameBytes_;
  const uint64_t frames = pa_stream_readable_size(stream) / frameBytes;
  handover_trace::Note(handover_trace::Stage::kArrived, frames);
  // The pacer answers in frames; the loop below counts the backlog to discard in bytes.
  size_t drop =
      client->pacer_.Arrive(frames, static_cast<RecordPacer::Usec>(now / 10)) * frameBytes;
  const void* data;
  size_t length;
  // A null pointer with a length is a hole in the stream; it becomes silence.
  while (pa_stream_peek(stream, &data, &length) == 0 && length > 0) {
    // The discard may span pieces. With 600 frames to drop and pieces of 480, the first goes
    // entirely, the second loses 120 and keeps 360, and the third is kept whole. Frames dropped
    // here do not advance the ring's position.
    const size_t skipped = std::min(drop, length);
    drop -= skipped;
    if (skipped < length) {
      client->ring_.Push(data ? static_cast<const uint8_t*>(data) + skipped : nullptr,
                         length - skipped, now);
    }
    // Needed for holes and discarded pieces too: until it is dropped, peek returns the same piece
    // again.
    pa_stream_drop(stream);
  }
  client->SignalDataOnce(client->ring_.Position());
}

// Silence for the time the server has sent nothing since the stream started.
void PulseAudioClient::OnBridgeTick(pa_mainloop_api* /*api*/, pa_time_event* /*event*/,
                                    const timeval* /*when*/, void* self) {
  auto* client = static_cast<PulseAudioClient*>(self);
  const uint64_t now = MonotonicHundredNs();
  const auto usec = static_cast<RecordPacer::Usec>(now / 10);
  // Silence enters the ring like a hole in the stream, so the reader sees a silent packet and the
  // position advances. The event is set directly, without asking wake_.
  if (const uint64_t frames = client->pacer_.SilenceDue(usec)) {
    client->ring_.Push(nullptr, frames * client->frameBytes_, now);
    client->SignalData();
  }
  // The timer fires once per arming, so the ticks end as soon as the pacer has no more to bridge.
  if (client->pacer_.Bridging(usec)) {
    pa_context_rttime_restart(client->core_->Context(), client->bridgeTick_,
                              pa_rtclock_now() + client->periodUsec_);
  }
}

// Compares the source's sample format with the one noted at Initialize; other changes to the
// device are ignored. The stream counts as lost on a mismatch, even though the server could go on
// converting.
void PulseAudioClient::DeviceChanged(const DeviceInfo& source) {
  if (!pa_sample_spec_equal(&source.spec, &deviceSpec_)) {
    ReportDisconnectLocked(DisconnectReasonFormatChanged);
  }
}

void PulseAudioClient::DeviceRemoved() {
  ReportDisconnectLocked(DisconnectReasonDeviceRemoval);
}

void PulseAudioClient::ReportDisconnectLocked(AudioSessionDisconnectReason reason) {
  // The first reason wins. A removal can arrive both from the watcher and as a failed stream
  // state, and the listeners hear of it once.
  if (disconnected_) return;
  disconnected_ = true;
  // Atomic because the capture thread reads it in GetBuffer without the loop lock.
  invalidated_.store(true);
  // The task holds the listener set by shared pointer and does not refer to this client, so it can
  // still run after the client has been released.
  core_->Post([session = session_, reason] {
    session->ForEach(
        [reason](IAudioSessionEvents* events) { events->OnSessionDisconnected(reason); });
  });
}
