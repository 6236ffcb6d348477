// The audio platform the capture subsystem is written against. It stands for
// Windows Core Audio (the MMDevice API, WASAPI and the COM basics they use)
// and the multimedia scheduler (MMCSS), and maps onto PulseAudio (which also
// serves PipeWire) and POSIX:
//   device enumerator, endpoints    the server's sinks (render) and the sources
//                                   that are not monitors (capture)
//   endpoint ids, property stores   "sink:<name>" / "source:<name>"; the
//                                   device's description and its port's kind
//   shared-mode audio client        one pa_stream: a loopback stream of a sink
//                                   records its monitor source
//   endpoint and session events     the server's subscription events
//   COM initialisation, task memory nothing per thread; malloc and free
//   event-driven capture            the record stream's read callback signals
//   (SetEventHandle)                the event each time data has arrived
//   events, threads, priority       eventfd, std::thread, the thread's nice value
//   a socket's event (WSAEventSelect) an Event that is signalled while the
//                                   descriptor is readable
//   MMCSS "Audio"                   SCHED_FIFO for the calling thread
// Declared here: COM-style reference-counted objects for the device
// enumerator, endpoints, their property stores, shared-mode audio clients with
// their capture, render and session services, the two notification
// interfaces, and the thread services.
//
// Every call returns S_OK or a negative 32-bit failure code. Objects handed
// out through an out pointer carry one reference, which the receiver releases.
//
// Back ends: capture/pulse (PulseAudio) and capture/sim (a scriptable double).
// The process installs one with SetAudioPlatform before the first use.
#pragma once

#include <cstdint>
#include <functional>
#include <thread>

using HRESULT = int32_t;

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001);
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002);
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000E);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057);
inline constexpr HRESULT E_NOTFOUND = static_cast<HRESULT>(0x80070490);
inline constexpr HRESULT AUDCLNT_E_NOT_INITIALIZED = static_cast<HRESULT>(0x88890001);
inline constexpr HRESULT AUDCLNT_E_ALREADY_INITIALIZED = static_cast<HRESULT>(0x88890002);
inline constexpr HRESULT AUDCLNT_E_WRONG_ENDPOINT_TYPE = static_cast<HRESULT>(0x88890003);
inline constexpr HRESULT AUDCLNT_E_DEVICE_INVALIDATED = static_cast<HRESULT>(0x88890004);
inline constexpr HRESULT AUDCLNT_E_NOT_STOPPED = static_cast<HRESULT>(0x88890005);
inline constexpr HRESULT AUDCLNT_E_BUFFER_TOO_LARGE = static_cast<HRESULT>(0x88890006);
inline constexpr HRESULT AUDCLNT_E_UNSUPPORTED_FORMAT = static_cast<HRESULT>(0x88890008);
inline constexpr HRESULT AUDCLNT_E_SERVICE_NOT_RUNNING = static_cast<HRESULT>(0x88890010);

inline bool FAILED(HRESULT hr) {
  return hr < 0;
}
inline bool SUCCEEDED(HRESULT hr) {
  return hr >= 0;
}

enum EDataFlow : int32_t { eRender = 0, eCapture = 1, eAll = 2 };
enum ERole : int32_t { eConsole = 0, eMultimedia = 1 };

inline constexpr uint32_t DEVICE_STATE_ACTIVE = 0x1;
inline constexpr uint32_t DEVICE_STATE_UNPLUGGED = 0x8;

inline constexpr uint32_t AUDCLNT_SHAREMODE_SHARED = 0;
inline constexpr uint32_t AUDCLNT_STREAMFLAGS_LOOPBACK = 0x20000;
inline constexpr uint32_t AUDCLNT_STREAMFLAGS_NOPERSIST = 0x80000;
inline constexpr uint32_t AUDCLNT_BUFFERFLAGS_SILENT = 0x2;

// Reasons given to IAudioSessionEvents::OnSessionDisconnected.
enum AudioSessionDisconnectReason : int32_t {
  DisconnectReasonDeviceRemoval = 0,
  DisconnectReasonFormatChanged = 2,
};

inline constexpr uint16_t WAVE_FORMAT_PCM = 1;
inline constexpr uint16_t WAVE_FORMAT_IEEE_FLOAT = 3;

// The stream format: 18 bytes with no padding, followed by cbSize extra bytes
// when cbSize is not 0. Mix formats are allocated by the platform and freed
// with CoTaskMemFree.
#pragma pack(push, 1)
struct WAVEFORMATEX {
  uint16_t wFormatTag;
  uint16_t nChannels;
  uint32_t nSamplesPerSec;
  uint32_t nAvgBytesPerSec;
  uint16_t nBlockAlign;
  uint16_t wBitsPerSample;
  uint16_t cbSize;
};
#pragma pack(pop)
static_assert(sizeof(WAVEFORMATEX) == 18);

void* CoTaskMemAlloc(size_t bytes);
void CoTaskMemFree(void* memory);

enum class InterfaceId {
  IUnknown,
  IAudioSessionEvents,
  IMMNotificationClient,
  IAudioClient,
  IAudioCaptureClient,
  IAudioRenderClient,
  IAudioSessionControl,
};

enum class PropertyKey { PKEY_Device_FriendlyName, PKEY_Device_DeviceDesc };

enum VarType : uint16_t { VT_EMPTY = 0, VT_UI4 = 19, VT_LPSTR = 30 };

// A property value. Text is UTF-8, owned by the value until PropVariantClear.
struct PROPVARIANT {
  VarType vt = VT_EMPTY;
  uint32_t ulVal = 0;
  char* pszVal = nullptr;
};
HRESULT PropVariantClear(PROPVARIANT* value);
// Helper for back ends: a text value holding a copy of `text`.
HRESULT InitPropVariantFromString(const char* text, PROPVARIANT* value);

class IUnknown {
 public:
  virtual HRESULT QueryInterface(InterfaceId iid, void** object) = 0;
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;

 protected:
  virtual ~IUnknown() = default;
};

class IPropertyStore : public IUnknown {
 public:
  virtual HRESULT GetValue(PropertyKey key, PROPVARIANT* value) = 0;
};

class IAudioClient;
class Event;

class IMMDevice : public IUnknown {
 public:
  // Activates a new audio client on this endpoint.
  virtual HRESULT Activate(IAudioClient** client) = 0;
  virtual HRESULT OpenPropertyStore(IPropertyStore** store) = 0;
  // The endpoint's id, UTF-8, allocated with CoTaskMemAlloc.
  virtual HRESULT GetId(char** id) = 0;
  virtual HRESULT GetState(uint32_t* state) = 0;
};

class IMMDeviceCollection : public IUnknown {
 public:
  virtual HRESULT GetCount(uint32_t* count) = 0;
  // Fails with E_INVALIDARG for an index past the end.
  virtual HRESULT Item(uint32_t index, IMMDevice** device) = 0;
};

class IMMNotificationClient : public IUnknown {
 public:
  virtual HRESULT OnDeviceStateChanged(const char* deviceId, uint32_t newState) = 0;
  virtual HRESULT OnDeviceAdded(const char* deviceId) = 0;
  virtual HRESULT OnDeviceRemoved(const char* deviceId) = 0;
  virtual HRESULT OnDefaultDeviceChanged(EDataFlow flow, ERole role, const char* deviceId) = 0;
  virtual HRESULT OnPropertyValueChanged(const char* deviceId, PropertyKey key) = 0;
};

class IMMDeviceEnumerator : public IUnknown {
 public:
  virtual HRESULT EnumAudioEndpoints(EDataFlow flow, uint32_t stateMask,
                                     IMMDeviceCollection** devices) = 0;
  virtual HRESULT GetDefaultAudioEndpoint(EDataFlow flow, ERole role, IMMDevice** endpoint) = 0;
  virtual HRESULT RegisterEndpointNotificationCallback(IMMNotificationClient* client) = 0;
  virtual HRESULT UnregisterEndpointNotificationCallback(IMMNotificationClient* client) = 0;
};

class IAudioSessionEvents : public IUnknown {
 public:
  virtual HRESULT OnDisplayNameChanged(const char* name) = 0;
  virtual HRESULT OnIconPathChanged(const char* path) = 0;
  virtual HRESULT OnSimpleVolumeChanged(float volume, bool mute) = 0;
  virtual HRESULT OnChannelVolumeChanged(uint32_t channels, const float* volumes,
                                         uint32_t changedChannel) = 0;
  virtual HRESULT OnGroupingParamChanged() = 0;
  virtual HRESULT OnStateChanged(int32_t state) = 0;
  virtual HRESULT OnSessionDisconnected(AudioSessionDisconnectReason reason) = 0;
};

class IAudioSessionControl : public IUnknown {
 public:
  virtual HRESULT RegisterAudioSessionNotification(IAudioSessionEvents* events) = 0;
  virtual HRESULT UnregisterAudioSessionNotification(IAudioSessionEvents* events) = 0;
};

class IAudioClient : public IUnknown {
 public:
  // bufferDuration and periodicity in 100-nanosecond units; sessionId must be null.
  virtual HRESULT Initialize(uint32_t shareMode, uint32_t streamFlags, int64_t bufferDuration,
                             int64_t periodicity, const WAVEFORMATEX* format,
                             const void* sessionId) = 0;
  virtual HRESULT GetBufferSize(uint32_t* frames) = 0;
  virtual HRESULT GetCurrentPadding(uint32_t* frames) = 0;
  // The shared-mode mix format, allocated with CoTaskMemAlloc.
  virtual HRESULT GetMixFormat(WAVEFORMATEX** format) = 0;
  virtual HRESULT Start() = 0;
  virtual HRESULT Stop() = 0;
  // iid: IAudioCaptureClient, IAudioRenderClient or IAudioSessionControl.
  virtual HRESULT GetService(InterfaceId iid, void** service) = 0;
  // A capture stream signals `event` each time data has become available;
  // nullptr stops it. WASAPI takes the event only with a stream flag given to
  // Initialize; here any initialised capture stream takes it, so the stream
  // flags stay the engine's.
  virtual HRESULT SetEventHandle(Event* event) = 0;
  // Not in WASAPI, whose engine period is fixed: from now on a capture
  // stream delivers its data about every `period` (100-nanosecond units),
  // or every period of its own again when `period` is 0.
  virtual HRESULT SetDevicePeriod(int64_t period) = 0;
  // Not in WASAPI, whose stream signals at each engine period: the reader has
  // taken the stream up to `devicePosition` (GetBuffer's) and is to be
  // signalled once `frames` more have arrived, besides the stream's own
  // signals (0: those only). The capture thread asks for the rest of its
  // next buffer, which then goes out with the block that completes it.
  virtual HRESULT SetNextWake(uint64_t devicePosition, uint32_t frames) = 0;
};

class IAudioCaptureClient : public IUnknown {
 public:
  // The next packet of captured frames; frames is 0 when nothing is waiting.
  // Never blocks. The packet stays valid until ReleaseBuffer.
  virtual HRESULT GetBuffer(uint8_t** data, uint32_t* frames, uint32_t* flags,
                            uint64_t* devicePosition, uint64_t* counterPosition) = 0;
  virtual HRESULT ReleaseBuffer(uint32_t frames) = 0;
};

class IAudioRenderClient : public IUnknown {
 public:
  virtual HRESULT GetBuffer(uint32_t frames, uint8_t** data) = 0;
  virtual HRESULT ReleaseBuffer(uint32_t frames, uint32_t flags) = 0;
};

// A Win32-style event on an eventfd: auto-reset events wake one waiter and
// clear, manual-reset events stay signalled until Reset.
class Event {
 public:
  // Fails (returns nullptr, errno set) when the system has no descriptor left.
  static Event* Create(bool manualReset, bool initiallySignalled);
  // Signalled for as long as `descriptor` is readable; the descriptor stays
  // its owner's.
  static Event* ForDescriptor(int descriptor);
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set();
  void Reset();
  // True when signalled within timeoutMs (-1 waits without a limit).
  bool Wait(int timeoutMs);

 private:
  Event(int fd, bool manualReset, bool ownsFd = true)
      : fd_(fd), manualReset_(manualReset), ownsFd_(ownsFd) {}
  bool TryConsume();
  friend int WaitForAnyEvent(Event* const* events, int count, int timeoutMs);

  int fd_;
  bool manualReset_;
  bool ownsFd_;
};

inline constexpr int kWaitTimeout = -1;
// Waits until one of `events` is signalled and returns the lowest such index,
// or kWaitTimeout after timeoutMs (-1 waits without a limit).
int WaitForAnyEvent(Event* const* events, int count, int timeoutMs);

// Opaque registration with the platform's audio scheduling class.
using MmcssHandle = void*;

class AudioPlatform {
 public:
  virtual ~AudioPlatform() = default;

  // Per-thread set-up and tear-down of the platform's object system.
  virtual HRESULT CoInitializeEx() = 0;
  virtual void CoUninitialize() = 0;
  // A new device enumerator; fails when the sound server cannot be reached.
  virtual HRESULT CreateDeviceEnumerator(IMMDeviceEnumerator** enumerator) = 0;

  // Thread services. The defaults are the real POSIX ones; a double
  // overrides them to fail on demand. Failures set errno and return its value.
  virtual int CreateEvent(bool manualReset, bool initiallySignalled, Event** event);
  virtual int CreateThread(std::function<void()> body, std::thread* thread);
  // Above-normal priority for the calling thread; false when refused.
  virtual bool RaiseThreadPriority();
  // Real-time audio scheduling for the calling thread; nullptr when refused (errno set).
  virtual MmcssHandle AvSetMmThreadCharacteristics(const char* taskName);
  virtual void AvRevertMmThreadCharacteristics(MmcssHandle handle);
  // Suspends the calling thread for `milliseconds`.
  virtual void Sleep(int milliseconds);
};

AudioPlatform& Platform();
void SetAudioPlatform(AudioPlatform* platform);

// Releases *object when it is set and clears it.
template <typename T>
void SafeRelease(T** object) {
  if (*object) {
    (*object)->Release();
    *object = nullptr;
  }
}
