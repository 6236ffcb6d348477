// A scriptable audio platform for tests: endpoints with ids, names,
// descriptions, states and mix formats; scripted answers of the capture
// stream; a failure code or an action for any call of any step; default
// endpoint changes and notifications on demand; and a log of the calls whose
// order tests assert. Render streams only count what PlaySilence needs.
//
// Everything is thread-safe. Notifications and actions run on the thread
// that triggers them, with no lock of the sim held.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/audio_platform.h"

// The calls a test can fail or hook; each is counted from 1 over the life of
// the sim, over all objects.
enum class SimStep {
  CoInitialize,
  CreateEnumerator,
  EnumEndpoints,
  Item,
  DefaultEndpoint,
  RegisterEndpointCallback,
  UnregisterEndpointCallback,
  Activate,
  OpenPropertyStore,
  GetValue,
  GetMixFormat,
  InitializeLoopback,
  InitializePlain,
  GetBufferSize,
  GetCurrentPadding,
  GetCaptureService,
  GetRenderService,
  GetSessionService,
  Start,
  Stop,
  CaptureGetBuffer,
  CaptureReleaseBuffer,
  RenderGetBuffer,
  RenderReleaseBuffer,
  RegisterSession,
  UnregisterSession,
  CreateEvent,
  CreateThread,
  RaisePriority,
  Mmcss,
  kCount
};

struct SimFormat {
  uint16_t tag = WAVE_FORMAT_IEEE_FLOAT;
  uint16_t channels = 2;
  uint32_t rate = 48000;
  uint16_t bits = 32;
  std::vector<uint8_t> extra;  // bytes after the 18-byte header (cbSize of them)
};

// One answer of IAudioCaptureClient::GetBuffer. A packet stays handed out
// until ReleaseBuffer (which drops it even when scripted to fail); the other
// kinds are used up by the read itself.
struct SimRead {
  enum class Kind { kPacket, kEmpty, kFail, kThrow };
  Kind kind = Kind::kEmpty;
  std::vector<float> samples;  // interleaved; frames = size / the endpoint's channels
  bool silent = false;
  HRESULT code = S_OK;

  static SimRead Packet(std::vector<float> samples, bool silent = false);
  static SimRead Empty();
  static SimRead Fail(HRESULT code);
  static SimRead Throw();
};

struct SimEndpoint {
  std::string id = {};
  EDataFlow flow = eRender;
  std::optional<std::string> friendlyName = {};  // none: a value that is not text
  std::optional<std::string> description = {};   // none: no value
  uint32_t state = DEVICE_STATE_ACTIVE;          // unplugged endpoints refuse activation
  SimFormat format = {};
  uint32_t renderBufferFrames = 48000;  // GetBufferSize
  uint32_t renderPadding = 0;           // GetCurrentPadding
};

class SimPlatform final : public AudioPlatform {
 public:
  SimPlatform() = default;
  SimPlatform(const SimPlatform&) = delete;
  SimPlatform& operator=(const SimPlatform&) = delete;

  // Endpoints are enumerated in the order they were added.
  void AddEndpoint(SimEndpoint endpoint);
  void SetDefault(EDataFlow flow, const std::string& id);
  void SetFormat(const std::string& id, SimFormat format);
  // Appends reads to the endpoint's capture stream; every client of the
  // endpoint reads the same script. Past its end, reads give 0 frames. The
  // stream's data event (SetEventHandle) is signalled while the next read
  // gives a packet.
  void Script(const std::string& id, std::vector<SimRead> reads);

  // Fails call `nthCall` of `step` (0: every call) with `code`: a negative
  // code for platform calls, an errno value for CreateEvent and CreateThread,
  // and for RaisePriority and Mmcss any non-zero value refuses (Mmcss sets
  // errno to it). A rule for one call wins over a rule for every call.
  void Fail(SimStep step, HRESULT code, int nthCall = 0);
  // Runs `action` when call `nthCall` of `step` is made, before it is answered.
  void When(SimStep step, int nthCall, std::function<void()> action);

  // Tells every registered endpoint client that the default endpoint of
  // `flow` changed (to the one SetDefault named).
  void NotifyDefaultDeviceChanged(EDataFlow flow, ERole role);
  // Tells every registered session that it was disconnected.
  void DisconnectSessions(AudioSessionDisconnectReason reason);

  int Calls(SimStep step) const;
  // Logged calls (activation, initialisation, start, stop, services,
  // registrations, default look-ups, thread services) in order; only the
  // entries that start with `prefix` when one is given.
  std::vector<std::string> Log(std::string_view prefix = {}) const;
  // Sleep durations asked for, in milliseconds.
  std::vector<int> Sleeps() const;
  // Scripted reads not yet used up.
  size_t ReadsLeft(const std::string& id) const;
  // Platform objects not yet released, of every kind.
  int LiveObjects() const { return liveObjects_.load(); }
  int Registrations() const;

  HRESULT CoInitializeEx() override;
  void CoUninitialize() override;
  HRESULT CreateDeviceEnumerator(IMMDeviceEnumerator** enumerator) override;
  int CreateEvent(bool manualReset, bool initiallySignalled, Event** event) override;
  int CreateThread(std::function<void()> body, std::thread* thread) override;
  bool RaiseThreadPriority() override;
  MmcssHandle AvSetMmThreadCharacteristics(const char* taskName) override;
  void AvRevertMmThreadCharacteristics(MmcssHandle handle) override;
  void Sleep(int milliseconds) override;

  // Used by the sim's own objects.
  HRESULT Enter(SimStep step, std::string_view logEntry = {});
  void ObjectCreated() { ++liveObjects_; }
  void ObjectDestroyed() { --liveObjects_; }
  std::optional<SimEndpoint> Endpoint(const std::string& id) const;
  std::vector<std::string> EndpointIds(EDataFlow flow, uint32_t stateMask) const;
  std::string DefaultId(EDataFlow flow) const;
  // The next read of the endpoint's script; returns kThrow's code as S_OK
  // with *raise set, so the caller throws outside the lock. *position: the
  // frames of the packets released before it.
  HRESULT NextRead(const std::string& id, uint8_t** data, uint32_t* frames, uint32_t* flags,
                   uint64_t* position, bool* raise);
  void ReleaseRead(const std::string& id);
  // The data event of the endpoint's newest stream, and its removal when
  // that stream goes.
  void SetDataEvent(const std::string& id, Event* event);
  void ForgetDataEvent(const std::string& id, Event* event);
  // Logs a device period asked for, in ms.
  HRESULT SetDevicePeriod(const std::string& id, int64_t period);
  // Logs a wake asked for: "Wake ID POSITION FRAMES".
  HRESULT SetNextWake(const std::string& id, uint64_t position, uint32_t frames);
  HRESULT AddEndpointClient(IMMNotificationClient* client);
  HRESULT RemoveEndpointClient(IMMNotificationClient* client);
  HRESULT AddSession(IAudioSessionEvents* events);
  HRESULT RemoveSession(IAudioSessionEvents* events);

 private:
  struct Rule {
    SimStep step;
    int nthCall;
    HRESULT code;
  };
  struct Hook {
    SimStep step;
    int nthCall;
    std::function<void()> action;
  };
  struct Stream {
    std::deque<SimRead> reads;
    size_t next = 0;
    bool handedOut = false;
    uint64_t released = 0;  // frames of the packets released
    Event* dataEvent = nullptr;
  };

  void LogLocked(std::string_view entry);
  // Signals the stream's data event when its next read gives a packet.
  static void SignalWaitingPacketLocked(const Stream& stream);

  mutable std::mutex mutex_;
  std::vector<std::string> order_;
  std::map<std::string, SimEndpoint> endpoints_;
  std::map<std::string, Stream> streams_;
  std::string defaultId_[2];  // by data flow: render, capture
  std::vector<Rule> rules_;
  std::vector<Hook> hooks_;
  int calls_[static_cast<int>(SimStep::kCount)] = {};
  std::vector<std::string> log_;
  std::vector<int> sleeps_;
  std::vector<IMMNotificationClient*> endpointClients_;
  std::vector<IAudioSessionEvents*> sessions_;
  std::atomic<int> liveObjects_{0};
  int mmcssToken_ = 0;
};
