// The PulseAudio back end against a private daemon (one per test process):
// endpoints, names, formats, streams, the render side, notifications and the
// behaviour when the server is missing or stops answering.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "capture/pulse/endpoint_mapping.h"
#include "capture/pulse/pulse_platform.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/tone_frequency.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Two float sinks at the rates the engine streams, sinks in the integer
// formats of stock PulseAudio, a mono sink and sinks at rates the server
// resamples; a source that is a microphone and one that is not. No sound
// plays until a test loads module-sine.
constexpr char kDevices[] = R"(
load-module module-null-sink sink_name=float44 format=float32le rate=44100 channels=2 sink_properties=device.description=Float44
load-module module-null-sink sink_name=float48 format=float32le rate=48000 channels=2 sink_properties="device.description=Float48 device.form_factor=headphone"
load-module module-null-sink sink_name=pcm16 format=s16le rate=44100 channels=2 sink_properties=device.description=Pcm16
load-module module-null-sink sink_name=pcm24 format=s24le rate=48000 channels=2 sink_properties=device.description=Pcm24
load-module module-null-sink sink_name=pcm32 format=s32le rate=44100 channels=2 sink_properties=device.description=Pcm32
load-module module-null-sink sink_name=mono format=s16le rate=48000 channels=1 sink_properties=device.description=Mono
load-module module-null-sink sink_name=hi96 format=float32le rate=96000 channels=2 sink_properties=device.description=Hi96
load-module module-null-sink sink_name=hi88 format=s16le rate=88200 channels=2 sink_properties=device.description=Hi88
load-module module-sine-source source_name=mic rate=48000 frequency=440 source_properties="device.description=Mic device.form_factor=microphone"
load-module module-sine-source source_name=tone rate=44100 frequency=880 source_properties=device.description=Tone
set-default-sink float44
set-default-source mic
)";

// The states the tests look endpoints up with, so that a device which has gone away could still be
// found if it were listed as unplugged.
constexpr uint32_t kAllStates = DEVICE_STATE_ACTIVE | DEVICE_STATE_UNPLUGGED;
// The engine's buffer duration: 16 ms in 100 ns units.
constexpr int64_t kEngineDuration = 160000;
// An upper limit for waits that normally end early. Only a failing test, or a stream that stays
// quiet, uses it up.
constexpr std::chrono::milliseconds kEventWait = 3s;

// Owns one reference and releases it when destroyed. It can be moved but not copied, because the
// declared move operations remove the copies, so a reference never gets two owners.
template <typename T>
class ComPtr {
 public:
  ComPtr() = default;
  // Takes over the caller's reference without AddRef. This fits objects fresh from `new` or
  // GetService, whose first reference belongs to the receiver.
  explicit ComPtr(T* object) : object_(object) {}
  ~ComPtr() { Reset(); }
  ComPtr(ComPtr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  ComPtr& operator=(ComPtr&& other) noexcept {
    // The reference held so far has to go before the pointer is overwritten, or it would leak.
    Reset();
    object_ = std::exchange(other.object_, nullptr);
    return *this;
  }
  // For out parameters. The old reference is released first, so one ComPtr can be passed again and
  // again, and it is empty if the callee writes nothing.
  T** Put() {
    Reset();
    return &object_;
  }
  void Reset() {
    if (object_) object_->Release();
    object_ = nullptr;
  }
  T* get() const { return object_; }
  T* operator->() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  T* object_ = nullptr;
};

// A copy of the format together with the call's result. It starts as a failure, so an unfilled
// value cannot pass for a good one.
struct MixFormat {
  WAVEFORMATEX format{};
  HRESULT hr = E_FAIL;
};

MixFormat ReadMixFormat(IAudioClient* client) {
  MixFormat mix;
  WAVEFORMATEX* format = nullptr;
  mix.hr = client->GetMixFormat(&format);
  // Copies the fixed part only; extra bytes announced by cbSize would be left behind. The client's
  // allocation is then freed, which is harmless when it is null.
  if (format) mix.format = *format;
  CoTaskMemFree(format);
  return mix;
}

// `iid` must name the same interface as T. The service arrives as a void pointer and is cast
// unchecked, so a mismatch would compile and then call through the wrong type.
template <typename T>
ComPtr<T> Service(IAudioClient* client, InterfaceId iid, HRESULT* hr) {
  // Starts as null so that a failed GetService gives an empty ComPtr, with the reason left in
  // `hr`.
  void* service = nullptr;
  *hr = client->GetService(iid, &service);
  return ComPtr<T>(static_cast<T*>(service));
}

// A failure comes back as text that no "sink:" or "source:" id can equal, so the comparison in the
// test fails and shows what happened. The text is copied before the device's string is freed.
std::string Id(IMMDevice* device) {
  char* id = nullptr;
  if (FAILED(device->GetId(&id))) return "(no id)";
  std::string text = id;
  CoTaskMemFree(id);
  return text;
}

// Works like Id: a missing store or a value that is not text turns into a readable marker instead
// of a crash on a wrong union member.
std::string Property(IMMDevice* device, PropertyKey key) {
  ComPtr<IPropertyStore> store;
  if (FAILED(device->OpenPropertyStore(store.Put()))) return "(no store)";
  PROPVARIANT value;
  if (FAILED(store->GetValue(key, &value)) || value.vt != VT_LPSTR) return "(no text)";
  std::string text = value.pszVal;
  PropVariantClear(&value);
  return text;
}

std::vector<std::string> Ids(IMMDeviceCollection* devices) {
  uint32_t count = 0;
  devices->GetCount(&count);
  std::vector<std::string> ids;
  for (uint32_t i = 0; i < count; ++i) {
    ComPtr<IMMDevice> device;
    // An item that cannot be fetched is left out, which makes the list shorter than expected and
    // fails the comparison in the test.
    if (SUCCEEDED(devices->Item(i, device.Put()))) ids.push_back(Id(device.get()));
  }
  return ids;
}

// What a capture stream delivered: the first channel's samples, and whether
// the packets' positions followed on without a gap.
struct Recording {
  std::vector<float> samples;
  bool contiguous = true;
  HRESULT failure = S_OK;
};

// Polls the capture client until enough frames have come. Whole packets are appended, so the
// result can be a little longer than asked; on a timeout it is shorter, with `failure` still S_OK.
// Callers therefore check the content as well as the result code.
Recording Record(IAudioCaptureClient* capture, const WAVEFORMATEX& format, double seconds) {
  Recording recording;
  // Counted in frames, as one sample is kept per frame: 0.5 s at 44100 Hz is 22050.
  const size_t wanted = static_cast<size_t>(seconds * format.nSamplesPerSec);
  const auto deadline = Clock::now() + std::chrono::duration<double>(seconds) + kEventWait;
  // Marks that no packet has been seen yet, so the stream may begin at any position.
  uint64_t expected = UINT64_MAX;
  while (recording.samples.size() < wanted && Clock::now() < deadline) {
    uint8_t* data;
    uint32_t frames;
    uint32_t flags;
    uint64_t position;
    recording.failure = capture->GetBuffer(&data, &frames, &flags, &position, nullptr);
    if (FAILED(recording.failure)) break;
    // An empty answer is a success with nothing to release. The pause is short against the
    // engine's 16 ms buffer, so packets do not pile up.
    if (frames == 0) {
      std::this_thread::sleep_for(5ms);
      continue;
    }
    // Each packet must begin where the last one ended: after 480 frames at position 960, the next
    // has to start at 1440.
    if (expected != UINT64_MAX && position != expected) recording.contiguous = false;
    expected = position + frames;
    // Only valid for the float mix format that Open sets up. Samples are interleaved, so with two
    // channels the first channel of frame 3 is at index 6.
    const auto* floats = reinterpret_cast<const float*>(data);
    for (uint32_t frame = 0; frame < frames; ++frame) {
      recording.samples.push_back(floats[size_t{frame} * format.nChannels]);
    }
    // The packet is given back in full and only after its samples were copied, since `data` is not
    // ours once it is released.
    capture->ReleaseBuffer(frames);
  }
  return recording;
}

// Leading and trailing stretches of silence removed.
std::vector<float> Audible(const std::vector<float>& samples) {
  // Anything up to this level counts as silence, which keeps a faint residue from being taken for
  // the start of the tone.
  constexpr float kQuiet = 0.01f;
  auto loud = [](float sample) { return std::fabs(sample) > kQuiet; };
  auto first = std::find_if(samples.begin(), samples.end(), loud);
  // base() of the reverse iterator points one past the last loud sample, just what a half-open
  // range needs. Quiet samples in between stay: 0, 0.5, 0, 0.3, 0 becomes 0.5, 0, 0.3.
  auto last = std::find_if(samples.rbegin(), samples.rend(), loud).base();
  // With no loud sample, `first` is the end and `last` the beginning, so the order check gives an
  // empty result instead of a reversed range.
  return first < last ? std::vector<float>(first, last) : std::vector<float>{};
}

// Takes the largest absolute value, so negative half waves count too. An empty recording gives 0.
float Peak(const std::vector<float>& samples) {
  float peak = 0;
  for (float sample : samples) peak = std::max(peak, std::fabs(sample));
  return peak;
}

// Records every notification it gets. When given an enumerator, it looks up
// the default endpoint from inside OnDefaultDeviceChanged, as a listener may.
class Listener final : public IMMNotificationClient, public IAudioSessionEvents {
 public:
  // Pairs the id the notification carried with the default found by asking from inside the
  // callback. The defaulted comparison covers all four members, so the two must agree for a test
  // to pass.
  struct DefaultChange {
    EDataFlow flow;
    ERole role;
    std::string id;
    std::string defaultSeen;
    bool operator==(const DefaultChange&) const = default;
  };

  // The enumerator is kept as a plain pointer without a reference and must outlive the listener's
  // registration.
  explicit Listener(IMMDeviceEnumerator* enumerator = nullptr) : enumerator_(enumerator) {}

  HRESULT QueryInterface(InterfaceId /*iid*/, void** object) override {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  // The count starts at 1 for whoever called `new`. The object deletes itself when the count
  // reaches zero, so tests hold it in a ComPtr and never delete it.
  uint32_t AddRef() override { return ++refs_; }
  uint32_t Release() override {
    const uint32_t left = --refs_;
    if (left == 0) delete this;
    return left;
  }

  HRESULT OnDeviceStateChanged(const char*, uint32_t) override { return S_OK; }
  HRESULT OnDeviceAdded(const char*) override { return S_OK; }
  HRESULT OnDeviceRemoved(const char*) override { return S_OK; }
  HRESULT OnDefaultDeviceChanged(EDataFlow flow, ERole role, const char* id) override {
    std::string seen;
    ComPtr<IMMDevice> device;
    // The lookup is done before the lock is taken. It calls back into the platform, and holding
    // the mutex meanwhile would block a test thread that wants to read the results.
    if (enumerator_ && SUCCEEDED(enumerator_->GetDefaultAudioEndpoint(flow, role, device.Put()))) {
      seen = Id(device.get());
    }
    // A null id is stored as empty text, because a std::string must not be built from a null
    // pointer.
    Note([&] { defaults_.push_back({flow, role, id ? id : "", seen}); });
    return S_OK;
  }
  HRESULT OnPropertyValueChanged(const char*, PropertyKey) override { return S_OK; }

  HRESULT OnDisplayNameChanged(const char*) override { return S_OK; }
  HRESULT OnIconPathChanged(const char*) override { return S_OK; }
  HRESULT OnSimpleVolumeChanged(float, bool) override { return S_OK; }
  HRESULT OnChannelVolumeChanged(uint32_t, const float*, uint32_t) override { return S_OK; }
  HRESULT OnGroupingParamChanged() override { return S_OK; }
  HRESULT OnStateChanged(int32_t) override { return S_OK; }
  HRESULT OnSessionDisconnected(AudioSessionDisconnectReason reason) override {
    Note([&] { disconnects_.push_back(reason); });
    return S_OK;
  }

  // Waits until `count` default changes arrived; returns them all.
  std::vector<DefaultChange> Defaults(size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kEventWait, [&] { return defaults_.size() >= count; });
    return defaults_;
  }
  std::vector<AudioSessionDisconnectReason> Disconnects(
      size_t count, std::chrono::milliseconds wait = kEventWait) {
    // The shorter wait is for proving that something does not happen: ask for one more event than
    // expected and let the time run out.
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, wait, [&] { return disconnects_.size() >= count; });
    return disconnects_;
  }

 private:
  // Private, so that a listener cannot live on the stack or be deleted directly; only Release ends
  // its life.
  ~Listener() = default;

  // Callbacks arrive while the test thread is blocked in a wait, thus on another thread. The entry
  // is added under the lock, and waiters are woken after it is dropped so they do not wake into a
  // held mutex.
  void Note(const std::function<void()>& record) {
    {
      std::lock_guard lock(mutex_);
      record();
    }
    changed_.notify_all();
  }

  std::atomic<uint32_t> refs_{1};
  IMMDeviceEnumerator* enumerator_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<DefaultChange> defaults_;
  std::vector<AudioSessionDisconnectReason> disconnects_;
};

class PulsePlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    daemon_ = PulseDaemon::Start(kDevices, &error);
    ASSERT_TRUE(daemon_) << error;
    platform_ = std::make_unique<PulsePlatform>();
    ASSERT_EQ(platform_->CreateDeviceEnumerator(enumerator_.Put()), S_OK);
  }

  // Looks an endpoint up by listing both directions. If it is missing the failure is recorded and
  // an empty pointer returned, as ASSERT cannot be used in a function that returns a value;
  // callers check before they go on.
  ComPtr<IMMDevice> Endpoint(const std::string& id) {
    ComPtr<IMMDeviceCollection> devices;
    EXPECT_EQ(enumerator_->EnumAudioEndpoints(eAll, kAllStates, devices.Put()), S_OK);
    uint32_t count = 0;
    devices->GetCount(&count);
    for (uint32_t i = 0; i < count; ++i) {
      ComPtr<IMMDevice> device;
      devices->Item(i, device.Put());
      if (Id(device.get()) == id) return device;
    }
    ADD_FAILURE() << "no endpoint " << id;
    return {};
  }

  // A failed lookup becomes text that equals no id, so the caller's comparison reports it.
  std::string DefaultId(EDataFlow flow, ERole role) {
    ComPtr<IMMDevice> device;
    const HRESULT hr = enumerator_->GetDefaultAudioEndpoint(flow, role, device.Put());
    return SUCCEEDED(hr) ? Id(device.get()) : "(failed)";
  }

  // A client on `id` initialised the way the engine does: shared mode, the
  // mix format, the engine's buffer duration.
  struct Stream {
    // The client can be set while `hr` is a failure: that is the state after a refused Initialize,
    // and the service tests depend on still having the client then.
    ComPtr<IAudioClient> client;
    WAVEFORMATEX format{};
    HRESULT hr = E_FAIL;
  };
  Stream Open(const std::string& id, uint32_t flags, int64_t duration = kEngineDuration) {
    Stream stream;
    ComPtr<IMMDevice> device = Endpoint(id);
    // The missing endpoint was already reported, and `hr` is still E_FAIL, so the caller's check
    // stops the test.
    if (!device) return stream;
    stream.hr = device->Activate(stream.client.Put());
    if (FAILED(stream.hr)) return stream;
    const MixFormat mix = ReadMixFormat(stream.client.get());
    stream.format = mix.format;
    // `hr` ends up as the result of the first step that failed, so Initialize never runs with a
    // format that was not read.
    stream.hr = FAILED(mix.hr) ? mix.hr
                               : stream.client->Initialize(AUDCLNT_SHAREMODE_SHARED, flags,
                                                           duration, 0, &stream.format, nullptr);
    return stream;
  }

  // Members are destroyed in reverse order: the enumerator is released first, then its platform
  // goes, and the daemon handle last, so nothing outlives what it talks to.
  std::unique_ptr<PulseDaemon> daemon_;
  std::unique_ptr<PulsePlatform> platform_;
  ComPtr<IMMDeviceEnumerator> enumerator_;
};

TEST_F(PulsePlatformTest, ListsSinksThenSourcesInServerOrderWithoutMonitors) {
  const std::vector<std::string> sinks = {"sink:float44", "sink:float48", "sink:pcm16",
                                          "sink:pcm24",   "sink:pcm32",   "sink:mono",
                                          "sink:hi96",    "sink:hi88"};
  const std::vector<std::string> sources = {"source:mic", "source:tone"};
  std::vector<std::string> all = sinks;
  all.insert(all.end(), sources.begin(), sources.end());
  // A direction, a state mask and the ids expected in exact order. Asking only for unplugged
  // devices must succeed with an empty list, not fail.
  struct Case {
    EDataFlow flow;
    uint32_t states;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {eAll, kAllStates, all},
      {eRender, kAllStates, sinks},
      {eCapture, DEVICE_STATE_ACTIVE, sources},
      {eAll, DEVICE_STATE_UNPLUGGED, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "flow " << c.flow << " states " << c.states);
    ComPtr<IMMDeviceCollection> devices;
    ASSERT_EQ(enumerator_->EnumAudioEndpoints(c.flow, c.states, devices.Put()), S_OK);
    EXPECT_EQ(Ids(devices.get()), c.ids);
    ComPtr<IMMDevice> pastTheEnd;
    // The first index past the end equals the list's size, so for the empty list even 0 is
    // refused. The out pointer must stay empty.
    EXPECT_EQ(devices->Item(static_cast<uint32_t>(c.ids.size()), pastTheEnd.Put()), E_INVALIDARG);
    EXPECT_FALSE(pastTheEnd);
  }
}

TEST_F(PulsePlatformTest, EndpointsReadTheirNamesKindsAndStates) {
  struct Case {
    const char* id;
    const char* friendlyName;
    const char* description;
  };
  // The friendly name is the device's own description, while the second text tells its kind from
  // the form factor: "headphone" gives "Headphones", and the tone source without one is a plain
  // "Input".
  const Case cases[] = {
      {"sink:float44", "Float44", "Speakers"},
      {"sink:float48", "Float48", "Headphones"},
      {"source:mic", "Mic", "Microphone"},
      {"source:tone", "Tone", "Input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    ComPtr<IMMDevice> device = Endpoint(c.id);
    ASSERT_TRUE(device);
    EXPECT_EQ(Property(device.get(), PropertyKey::PKEY_Device_FriendlyName), c.friendlyName);
    EXPECT_EQ(Property(device.get(), PropertyKey::PKEY_Device_DeviceDesc), c.description);
    uint32_t state = 0;
    EXPECT_EQ(device->GetState(&state), S_OK);
    EXPECT_EQ(state, DEVICE_STATE_ACTIVE);
  }
}

// Ports that null devices lack, named as ALSA cards name them. The engine
// spares inputs whose description reads "microphone" or "aux jack".
TEST(DescribeDeviceTest, NamesMicrophonesAndLineInputsFromPortOrFormFactor) {
  // Needs no daemon. A name that already contains "Microphone" is kept, "Headset Mic" is turned
  // into "Microphone", and "Line In" gets "(Aux Jack)" added, so the engine's two phrases are
  // found in each case. Without a port the form factor decides, and without either there is a
  // default for the direction.
  struct Case {
    DeviceKind kind;
    const char* port;
    const char* portDescription;
    const char* formFactor;
    const char* expected;
  };
  const Case cases[] = {
      {DeviceKind::kSource, "analog-input-mic", "Microphone", "", "Microphone"},
      {DeviceKind::kSource, "analog-input-front-mic", "Front Microphone", "", "Front Microphone"},
      {DeviceKind::kSource, "analog-input-headset-mic", "Headset Mic", "", "Microphone"},
      {DeviceKind::kSource, "analog-input-linein", "Line In", "", "Line In (Aux Jack)"},
      {DeviceKind::kSource, "", "", "webcam", "Microphone"},
      {DeviceKind::kSource, "", "", "", "Input"},
      {DeviceKind::kSink, "analog-output-headphones", "Headphones", "", "Headphones"},
      {DeviceKind::kSink, "analog-output-lineout", "Line Out", "", "Line Out"},
      {DeviceKind::kSink, "analog-output-speaker", "Speakers", "", "Speakers"},
      {DeviceKind::kSink, "hdmi-output-0", "HDMI / DisplayPort", "", "HDMI / DisplayPort"},
      {DeviceKind::kSink, "", "", "headphone", "Headphones"},
      {DeviceKind::kSink, "", "", "", "Speakers"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DescribeDevice(c.kind, c.port, c.portDescription, c.formFactor), c.expected)
        << c.port << " / " << c.formFactor;
  }
}

// What the streams deliver: 32-bit float at the device's channel count,
// whatever its sample format, and 44100 or 48000 Hz through the server's
// resampler for other rates.
TEST_F(PulsePlatformTest, MixFormatsAreFloatAtTheDevicesChannelsAndAStreamedRate) {
  struct Case {
    const char* id;
    uint32_t rate;
    uint16_t channels;
  };
  const Case cases[] = {
      {"sink:float44", 44100, 2}, {"sink:float48", 48000, 2}, {"sink:pcm16", 44100, 2},
      {"sink:pcm24", 48000, 2},   {"sink:pcm32", 44100, 2},   {"sink:mono", 48000, 1},
      {"sink:hi96", 48000, 2},    {"sink:hi88", 44100, 2},    {"source:mic", 48000, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    ComPtr<IAudioClient> client;
    // The endpoint is released at the end of this statement, so the client must work without the
    // device object that made it.
    ASSERT_EQ(Endpoint(c.id)->Activate(client.Put()), S_OK);
    const MixFormat mix = ReadMixFormat(client.get());
    ASSERT_EQ(mix.hr, S_OK);
    EXPECT_EQ(mix.format.wFormatTag, WAVE_FORMAT_IEEE_FLOAT);
    EXPECT_EQ(mix.format.wBitsPerSample, 32);
    EXPECT_EQ(mix.format.nSamplesPerSec, c.rate);
    EXPECT_EQ(mix.format.nChannels, c.channels);
    // Four bytes per float sample: two channels make 8 bytes a frame, and at 44100 Hz 352800 bytes
    // a second.
    EXPECT_EQ(mix.format.nBlockAlign, 4 * c.channels);
    EXPECT_EQ(mix.format.nAvgBytesPerSec, c.rate * 4 * c.channels);
    // No extension follows the structure, so the copy made by ReadMixFormat is complete.
    EXPECT_EQ(mix.format.cbSize, 0);
  }
}

TEST(StreamRateTest, KeepsTheStreamedRatesAndResamplesOthersWithinTheirFamily) {
  // Pairs of device rate and stream rate. Multiples and fractions of 44100, such as 88200 and
  // 22050, go to 44100; the others, such as 96000 and 32000, go to 48000.
  const std::pair<uint32_t, uint32_t> cases[] = {{44100, 44100},  {48000, 48000}, {96000, 48000},
                                                 {192000, 48000}, {32000, 48000}, {88200, 44100},
                                                 {176400, 44100}, {22050, 44100}};
  for (const auto& [device, stream] : cases) EXPECT_EQ(StreamRate(device), stream) << device;
}

TEST_F(PulsePlatformTest, DefaultEndpointsAreTheServersDefaults) {
  EXPECT_EQ(DefaultId(eRender, eConsole), "sink:float44");
  EXPECT_EQ(DefaultId(eRender, eMultimedia), "sink:float44");
  EXPECT_EQ(DefaultId(eCapture, eConsole), "source:mic");
  ASSERT_TRUE(daemon_->SetDefaultSink("hi96"));
  // Asked right after the change with no wait in between, so the lookup must not answer from an
  // old default.
  EXPECT_EQ(DefaultId(eRender, eMultimedia), "sink:hi96");
}

TEST_F(PulsePlatformTest, InitializeAndServicesFollowTheEndpointType) {
  // Recording what a sink plays; the same flags must be refused on a source.
  constexpr uint32_t kLoopback = AUDCLNT_STREAMFLAGS_LOOPBACK | AUDCLNT_STREAMFLAGS_NOPERSIST;
  struct Case {
    const char* id;
    uint32_t flags;
    HRESULT initialize;
    HRESULT captureService;
    HRESULT renderService;
  };
  // A sink opened for loopback gives a capture service only, and without loopback a render service
  // only. A source refuses loopback, and as its client then stays uninitialised, both services
  // report just that instead of a wrong type.
  const Case cases[] = {
      {"sink:float44", kLoopback, S_OK, S_OK, AUDCLNT_E_WRONG_ENDPOINT_TYPE},
      {"source:mic", kLoopback, AUDCLNT_E_WRONG_ENDPOINT_TYPE, AUDCLNT_E_NOT_INITIALIZED,
       AUDCLNT_E_NOT_INITIALIZED},
      {"source:mic", AUDCLNT_STREAMFLAGS_NOPERSIST, S_OK, S_OK, AUDCLNT_E_WRONG_ENDPOINT_TYPE},
      {"sink:float44", 0, S_OK, AUDCLNT_E_WRONG_ENDPOINT_TYPE, S_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.id << " flags 0x" << std::hex << c.flags);
    Stream stream = Open(c.id, c.flags);
    ASSERT_TRUE(stream.client);
    EXPECT_EQ(stream.hr, c.initialize);
    HRESULT hr;
    // The pointer must be set exactly when the call succeeds, so a failure may not leave a stray
    // one.
    EXPECT_TRUE(bool(Service<IAudioCaptureClient>(stream.client.get(),
                                                  InterfaceId::IAudioCaptureClient, &hr)) ==
                SUCCEEDED(c.captureService));
    EXPECT_EQ(hr, c.captureService);
    Service<IAudioRenderClient>(stream.client.get(), InterfaceId::IAudioRenderClient, &hr);
    EXPECT_EQ(hr, c.renderService);
    // The remaining checks need an initialised client.
    if (FAILED(c.initialize)) continue;
    Service<IAudioSessionControl>(stream.client.get(), InterfaceId::IAudioSessionControl, &hr);
    EXPECT_EQ(hr, S_OK);
    // A client is initialised once only, even when the second call repeats the same arguments.
    EXPECT_EQ(stream.client->Initialize(AUDCLNT_SHAREMODE_SHARED, c.flags, kEngineDuration, 0,
                                        &stream.format, nullptr),
              AUDCLNT_E_ALREADY_INITIALIZED);
  }
}

TEST_F(PulsePlatformTest, CaptureDeliversTheToneOfTheDeviceRecorded) {
  struct Case {
    const char* id;
    uint32_t flags;
    const char* toneInto;  // a sink that plays a sine of `frequency`, or null
    double frequency;
    bool fixedLatency;  // the device keeps its own latency (module-sine-source: 2 s)
  };
  const Case cases[] = {
      {"sink:float44", AUDCLNT_STREAMFLAGS_LOOPBACK, "float44", 500, false},
      {"sink:float48", AUDCLNT_STREAMFLAGS_LOOPBACK, "float48", 1000, false},
      {"sink:pcm16", AUDCLNT_STREAMFLAGS_LOOPBACK, "pcm16", 700, false},
      {"sink:hi96", AUDCLNT_STREAMFLAGS_LOOPBACK, "hi96", 1500, false},
      {"source:mic", 0, nullptr, 440, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // Each loopback case uses a sink of its own, because tones stay loaded for the rest of the
    // test and would otherwise mix.
    if (c.toneInto) {
      ASSERT_GE(
          daemon_->LoadModule("module-sine", std::string("sink=") + c.toneInto +
                                                 " frequency=" + std::to_string(int(c.frequency))),
          0);
    }
    Stream stream = Open(c.id, c.flags | AUDCLNT_STREAMFLAGS_NOPERSIST);
    ASSERT_EQ(stream.hr, S_OK);
    // The engine's 16 ms buffer sets the stream's latency, not a server default.
    uint32_t bufferFrames = 0;
    ASSERT_EQ(stream.client->GetBufferSize(&bufferFrames), S_OK);
    if (!c.fixedLatency) {
      // A 25th of a second is 40 ms, or 1764 frames at 44100 Hz. That leaves room above the 16 ms
      // asked for (about 706 frames) and still rules out a much larger buffer.
      EXPECT_LE(bufferFrames, stream.format.nSamplesPerSec / 25);
    }
    HRESULT hr;
    auto capture =
        Service<IAudioCaptureClient>(stream.client.get(), InterfaceId::IAudioCaptureClient, &hr);
    ASSERT_EQ(hr, S_OK);
    ASSERT_EQ(stream.client->Start(), S_OK);
    const Recording recording = Record(capture.get(), stream.format, 0.5);
    EXPECT_EQ(recording.failure, S_OK);
    EXPECT_TRUE(recording.contiguous);
    const std::vector<float> tone = Audible(recording.samples);
    // Silence at the start is allowed, but more than half of the recording must be tone, or the
    // frequency would rest on too few samples.
    EXPECT_GT(tone.size(), recording.samples.size() / 2);
    // Two percent either way: 440 Hz passes from 431.2 to 448.8.
    EXPECT_NEAR(ToneFrequency(tone, stream.format.nSamplesPerSec), c.frequency, c.frequency * 0.02);
    EXPECT_EQ(stream.client->Stop(), S_OK);
  }
}

TEST_F(PulsePlatformTest, GetBufferGivesNothingWhileStoppedAndReleasesOnlyWholePackets) {
  Stream stream = Open("sink:float48", AUDCLNT_STREAMFLAGS_LOOPBACK);
  ASSERT_EQ(stream.hr, S_OK);
  HRESULT hr;
  auto capture =
      Service<IAudioCaptureClient>(stream.client.get(), InterfaceId::IAudioCaptureClient, &hr);
  ASSERT_EQ(hr, S_OK);
  // The outputs start with values that are clearly wrong, so the checks below prove that GetBuffer
  // writes them even when it has nothing to give.
  uint8_t* data = reinterpret_cast<uint8_t*>(&hr);
  uint32_t frames = 1;
  uint32_t flags = 1;
  EXPECT_EQ(capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr), S_OK);
  EXPECT_EQ(frames, 0u);
  EXPECT_EQ(data, nullptr);
  // Stopping a stream that is not running is a success of its own kind, S_FALSE, not an error.
  EXPECT_EQ(stream.client->Stop(), S_FALSE);

  ASSERT_EQ(stream.client->Start(), S_OK);
  EXPECT_EQ(stream.client->Start(), AUDCLNT_E_NOT_STOPPED);
  const auto deadline = Clock::now() + kEventWait;
  // Ends with a packet still held. Nothing is playing, yet packets of silence come from an idle
  // null sink too.
  while (capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr) == S_OK && frames == 0 &&
         Clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_GT(frames, 0u);
  uint32_t padding = 0;
  EXPECT_EQ(stream.client->GetCurrentPadding(&padding), S_OK);
  // While a packet is held, the padding counts its frames.
  EXPECT_EQ(padding, frames);
  // A refused release must leave the packet held, or the correct release on the next line would
  // fail.
  EXPECT_EQ(capture->ReleaseBuffer(frames + 1), E_INVALIDARG);
  EXPECT_EQ(capture->ReleaseBuffer(frames), S_OK);
  EXPECT_EQ(stream.client->Stop(), S_OK);
  EXPECT_EQ(stream.client->Stop(), S_FALSE);

  // Whatever arrived before the stop drains, then nothing more comes.
  while (capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr) == S_OK && frames > 0) {
    capture->ReleaseBuffer(frames);
  }
  // Several times the 16 ms buffer, long enough for a stream that had not really stopped to
  // deliver again.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr), S_OK);
  EXPECT_EQ(frames, 0u);
}

// Keeps a stream on the default sink fed with silence, half a buffer at a time.
TEST_F(PulsePlatformTest, RenderStreamPlaysWhileKeptFed) {
  // Durations are in 100 ns units, so one second is ten million.
  constexpr int64_t kOneSecond = 10000000;
  ComPtr<IMMDevice> device;
  ASSERT_EQ(enumerator_->GetDefaultAudioEndpoint(eRender, eConsole, device.Put()), S_OK);
  Stream stream = Open(Id(device.get()), 0, kOneSecond);
  ASSERT_EQ(stream.hr, S_OK);
  uint32_t bufferFrames = 0;
  ASSERT_EQ(stream.client->GetBufferSize(&bufferFrames), S_OK);
  // Nine tenths of the second asked for, 39690 frames at 44100 Hz, leaves the server some freedom
  // in rounding the buffer.
  EXPECT_GE(bufferFrames, stream.format.nSamplesPerSec * 9 / 10);
  HRESULT hr;
  auto render =
      Service<IAudioRenderClient>(stream.client.get(), InterfaceId::IAudioRenderClient, &hr);
  ASSERT_EQ(hr, S_OK);
  uint8_t* data = nullptr;
  // One frame more than the buffer holds is refused and must not spoil the valid request that
  // follows.
  EXPECT_EQ(render->GetBuffer(bufferFrames + 1, &data), AUDCLNT_E_BUFFER_TOO_LARGE);
  ASSERT_EQ(render->GetBuffer(bufferFrames, &data), S_OK);
  // The whole buffer is filled before Start, so the stream has something to play from its first
  // moment.
  ASSERT_EQ(render->ReleaseBuffer(bufferFrames, AUDCLNT_BUFFERFLAGS_SILENT), S_OK);
  ASSERT_EQ(stream.client->Start(), S_OK);

  // Never run dry, and what was topped up is what played meanwhile (the
  // padding settles over the first rounds, so half of it is the bar).
  constexpr int kRounds = 6;
  // Somewhat less than half of the one second buffer, so a late wake-up still finds frames left.
  constexpr auto kHalfBuffer = 400ms;
  uint64_t toppedUp = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    std::this_thread::sleep_for(kHalfBuffer);
    uint32_t padding = 0;
    ASSERT_EQ(stream.client->GetCurrentPadding(&padding), S_OK);
    EXPECT_GT(padding, 0u);
    EXPECT_LE(padding, bufferFrames);
    // Unsigned, so this depends on the padding not exceeding the buffer, as just checked. At 44100
    // Hz a round frees about 17640 frames.
    const uint32_t free = bufferFrames - padding;
    ASSERT_EQ(render->GetBuffer(free, &data), S_OK);
    ASSERT_EQ(render->ReleaseBuffer(free, AUDCLNT_BUFFERFLAGS_SILENT), S_OK);
    toppedUp += free;
  }
  const auto playedFor = std::chrono::duration<double>(kRounds * kHalfBuffer).count();
  // Six rounds of 400 ms are 2.4 s, or 105840 frames at 44100 Hz, so more than 52920 must have
  // been asked for. A padding that never falls would fail here.
  EXPECT_GT(toppedUp, playedFor * stream.format.nSamplesPerSec / 2);
  EXPECT_EQ(stream.client->Stop(), S_OK);
}

TEST_F(PulsePlatformTest, RenderedFramesReachTheSinkUnlessFlaggedSilent) {
  constexpr double kTone = 750;
  constexpr int64_t kHalfSecond = 5000000;
  // Both runs write the same tone. In the second only the flag tells the stream to drop it, so
  // silence there cannot come from empty data. The streams are released at the end of each run and
  // do not overlap.
  for (uint32_t flags : {0u, uint32_t{AUDCLNT_BUFFERFLAGS_SILENT}}) {
    SCOPED_TRACE(flags);
    Stream loopback = Open("sink:float48", AUDCLNT_STREAMFLAGS_LOOPBACK);
    ASSERT_EQ(loopback.hr, S_OK);
    HRESULT hr;
    auto capture =
        Service<IAudioCaptureClient>(loopback.client.get(), InterfaceId::IAudioCaptureClient, &hr);
    ASSERT_EQ(hr, S_OK);
    Stream playback = Open("sink:float48", 0, kHalfSecond);
    ASSERT_EQ(playback.hr, S_OK);
    auto render =
        Service<IAudioRenderClient>(playback.client.get(), InterfaceId::IAudioRenderClient, &hr);
    ASSERT_EQ(hr, S_OK);

    uint32_t frames = 0;
    ASSERT_EQ(playback.client->GetBufferSize(&frames), S_OK);
    uint8_t* data = nullptr;
    ASSERT_EQ(render->GetBuffer(frames, &data), S_OK);
    auto* samples = reinterpret_cast<float*>(data);
    for (uint32_t frame = 0; frame < frames; ++frame) {
      // Half of full scale, computed from the playback stream's own rate and written alike to each
      // channel, as Record keeps only the first.
      const float value =
          0.5f *
          static_cast<float>(std::sin(2 * M_PI * kTone * frame / playback.format.nSamplesPerSec));
      for (uint16_t channel = 0; channel < playback.format.nChannels; ++channel) {
        samples[size_t{frame} * playback.format.nChannels + channel] = value;
      }
    }
    ASSERT_EQ(render->ReleaseBuffer(frames, flags), S_OK);
    // The recording starts before the playback, or the beginning of the tone could be missed.
    ASSERT_EQ(loopback.client->Start(), S_OK);
    ASSERT_EQ(playback.client->Start(), S_OK);

    // Longer than the half second that is played, so the recording also takes in the quiet before
    // and after it.
    const Recording recording = Record(capture.get(), loopback.format, 0.8);
    ASSERT_EQ(recording.failure, S_OK);
    if (flags & AUDCLNT_BUFFERFLAGS_SILENT) {
      // Exactly zero, as silence has to be written as zeros, not as a quieter tone.
      EXPECT_EQ(Peak(recording.samples), 0.0f);
    } else {
      const std::vector<float> tone = Audible(recording.samples);
      // Compared with the frames written: for a buffer of 24000, more than 12000 must come back
      // audible.
      EXPECT_GT(tone.size(), frames / 2);
      EXPECT_NEAR(ToneFrequency(tone, loopback.format.nSamplesPerSec), kTone, kTone * 0.02);
    }
  }
}

TEST_F(PulsePlatformTest, NewDefaultsAreAnnouncedForBothRoles) {
  // The first reference goes to the ComPtr below; the plain pointer is only for registering and
  // for calls that are not in the interfaces.
  auto* watching = new Listener(enumerator_.get());
  auto* unregistered = new Listener;
  ComPtr<Listener> keepWatching(watching);
  ComPtr<Listener> keepUnregistered(unregistered);
  ASSERT_EQ(enumerator_->RegisterEndpointNotificationCallback(watching), S_OK);
  ASSERT_EQ(enumerator_->RegisterEndpointNotificationCallback(unregistered), S_OK);
  // Registered and then removed again, to prove that removal works while another listener stays
  // active.
  ASSERT_EQ(enumerator_->UnregisterEndpointNotificationCallback(unregistered), S_OK);

  using Change = Listener::DefaultChange;
  ASSERT_TRUE(daemon_->SetDefaultSink("float48"));
  // Each listener looks the default up from inside its callback.
  EXPECT_EQ(watching->Defaults(2),
            (std::vector<Change>{{eRender, eMultimedia, "sink:float48", "sink:float48"},
                                 {eRender, eConsole, "sink:float48", "sink:float48"}}));
  ASSERT_TRUE(daemon_->SetDefaultSource("tone"));
  // The list is never cleared, so waiting for four gives the first two again. The order is part of
  // the check: multimedia before console for each change.
  EXPECT_EQ(watching->Defaults(4),
            (std::vector<Change>{{eRender, eMultimedia, "sink:float48", "sink:float48"},
                                 {eRender, eConsole, "sink:float48", "sink:float48"},
                                 {eCapture, eMultimedia, "source:tone", "source:tone"},
                                 {eCapture, eConsole, "source:tone", "source:tone"}}));
  EXPECT_TRUE(unregistered->Defaults(0).empty());
  // Unregistered before the test's reference is dropped, so the enumerator is not left with a
  // listener that may be gone.
  EXPECT_EQ(enumerator_->UnregisterEndpointNotificationCallback(watching), S_OK);
}

TEST_F(PulsePlatformTest, RemovingTheRecordedDeviceDisconnectsItsSession) {
  struct Case {
    const char* id;
    const char* module;
    const char* arguments;
    uint32_t flags;
  };
  const Case cases[] = {
      {"sink:gone", "module-null-sink", "sink_name=gone rate=48000 format=float32le",
       AUDCLNT_STREAMFLAGS_LOOPBACK},
      {"source:gone", "module-sine-source", "source_name=gone rate=48000", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const int module = daemon_->LoadModule(c.module, c.arguments);
    ASSERT_GE(module, 0);
    // Taken before the removal and kept, to see how an endpoint object behaves once its device no
    // longer exists.
    ComPtr<IMMDevice> device = Endpoint(c.id);
    ASSERT_TRUE(device);
    Stream stream = Open(c.id, c.flags);
    ASSERT_EQ(stream.hr, S_OK);
    HRESULT hr;
    auto session =
        Service<IAudioSessionControl>(stream.client.get(), InterfaceId::IAudioSessionControl, &hr);
    auto capture =
        Service<IAudioCaptureClient>(stream.client.get(), InterfaceId::IAudioCaptureClient, &hr);
    auto* events = new Listener;
    ComPtr<Listener> keepEvents(events);
    ASSERT_EQ(session->RegisterAudioSessionNotification(events), S_OK);
    ASSERT_EQ(stream.client->Start(), S_OK);

    ASSERT_TRUE(daemon_->UnloadModule(module));
    // Waiting for the notice also makes sure the loss has been noticed before the calls below are
    // made.
    EXPECT_EQ(events->Disconnects(1),
              std::vector<AudioSessionDisconnectReason>{DisconnectReasonDeviceRemoval});
    uint8_t* data;
    uint32_t frames;
    uint32_t flags;
    EXPECT_EQ(capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr),
              AUDCLNT_E_DEVICE_INVALIDATED);
    // Stop must still succeed, so a client can clean up after a loss without special treatment.
    EXPECT_EQ(stream.client->Stop(), S_OK);
    ComPtr<IAudioClient> again;
    EXPECT_EQ(device->Activate(again.Put()), AUDCLNT_E_DEVICE_INVALIDATED);
    uint32_t state = 0;
    // The state can still be read from the old object, even though activating it fails.
    EXPECT_EQ(device->GetState(&state), S_OK);
    EXPECT_EQ(state, DEVICE_STATE_UNPLUGGED);
    // Told once, however many ways the server reports the loss.
    EXPECT_EQ(events->Disconnects(2, 300ms).size(), 1u);
    EXPECT_EQ(session->UnregisterAudioSessionNotification(events), S_OK);
  }
}

TEST_F(PulsePlatformTest, CallsAreBoundedWhenTheServerStopsAnswering) {
  constexpr auto kShortTimeout = 300ms;
  constexpr auto kBound = 3s;
  // A platform of its own with a short timeout, so the test does not sit through the fixture's
  // default one.
  PulsePlatform platform(kShortTimeout);
  ComPtr<IMMDeviceEnumerator> enumerator;
  ASSERT_EQ(platform.CreateDeviceEnumerator(enumerator.Put()), S_OK);
  ComPtr<IMMDevice> device;
  ASSERT_EQ(enumerator->GetDefaultAudioEndpoint(eRender, eMultimedia, device.Put()), S_OK);
  ComPtr<IAudioClient> client;
  ASSERT_EQ(device->Activate(client.Put()), S_OK);
  const MixFormat mix = ReadMixFormat(client.get());
  ASSERT_EQ(client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_LOOPBACK,
                               kEngineDuration, 0, &mix.format, nullptr),
            S_OK);
  HRESULT hr;
  auto capture = Service<IAudioCaptureClient>(client.get(), InterfaceId::IAudioCaptureClient, &hr);
  ASSERT_EQ(client->Start(), S_OK);

  // From here to Resume only EXPECT is used. An ASSERT would leave the test early and the shared
  // daemon paused for the tests after it.
  daemon_->Pause();
  auto started = Clock::now();
  uint8_t* data;
  uint32_t frames;
  uint32_t flags;
  // A hundred polls have to fit into less than one timeout, so not even a single one may wait for
  // an answer.
  for (int poll = 0; poll < 100; ++poll) {
    EXPECT_EQ(capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr), S_OK);
    if (frames > 0) capture->ReleaseBuffer(frames);
  }
  // Nothing on the capture path waits for the server.
  EXPECT_LT(Clock::now() - started, kShortTimeout);

  started = Clock::now();
  ComPtr<IMMDevice> unanswered;
  EXPECT_EQ(enumerator->GetDefaultAudioEndpoint(eRender, eMultimedia, unanswered.Put()),
            AUDCLNT_E_SERVICE_NOT_RUNNING);
  // Stop does need an answer, so it gives up like the lookup before it. Two timeouts of 300 ms
  // stay well inside the 3 s bound.
  EXPECT_EQ(client->Stop(), AUDCLNT_E_SERVICE_NOT_RUNNING);
  EXPECT_LT(Clock::now() - started, kBound);
  // Before the client and the platform are destroyed, so that their clean-up meets a server that
  // answers.
  daemon_->Resume();
}

// A listening socket that never answers: the server hangs mid-handshake.
class SilentServer {
 public:
  SilentServer() {
    // The process id keeps test processes that run side by side from using the same socket.
    path_ =
        (std::filesystem::temp_directory_path() / ("echoplume-silent-" + std::to_string(getpid())))
            .string();
    fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // copy() adds no terminator. The address was zeroed and one byte is held back, so the path
    // always ends in a null.
    path_.copy(address.sun_path, sizeof address.sun_path - 1);
    // A file left by an earlier run with the same id would make bind fail.
    unlink(path_.c_str());
    // Connections are never accepted. The system still completes them while the queue has room, so
    // a client gets connected and then waits for a reply that does not come.
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
             listen(fd_, 4) == 0;
  }
  ~SilentServer() {
    close(fd_);
    unlink(path_.c_str());
  }
  bool Bound() const { return bound_; }
  std::string Server() const { return "unix:" + path_; }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

TEST(PulsePlatformConnectionTest, NoAnsweringServerFailsInBoundedTimeAndALaterCallConnects) {
  constexpr auto kShortTimeout = 300ms;
  constexpr auto kBound = 3s;
  SilentServer silent;
  ASSERT_TRUE(silent.Bound());
  // Nothing listens on this path, so connecting fails at once, whereas the silent server can be
  // given up only by the timeout.
  const std::string missing =
      "unix:" + (std::filesystem::temp_directory_path() / "echoplume-no-such-server").string();
  // One platform goes through all the attempts, so a failed connection must not keep it from
  // trying again.
  PulsePlatform platform(kShortTimeout);
  for (const std::string& server : {missing, silent.Server()}) {
    SCOPED_TRACE(server);
    // The PulseAudio client library takes its server address from this variable.
    setenv("PULSE_SERVER", server.c_str(), 1);
    const auto started = Clock::now();
    // A wrong but non-null pointer, to prove that a failed call sets it to null. It is never used
    // as an object.
    IMMDeviceEnumerator* enumerator = reinterpret_cast<IMMDeviceEnumerator*>(&platform);
    EXPECT_EQ(platform.CreateDeviceEnumerator(&enumerator), AUDCLNT_E_SERVICE_NOT_RUNNING);
    EXPECT_EQ(enumerator, nullptr);
    EXPECT_LT(Clock::now() - started, kBound);
  }
  std::string error;
  auto daemon = PulseDaemon::Start(kDevices, &error);
  ASSERT_TRUE(daemon) << error;
  ComPtr<IMMDeviceEnumerator> enumerator;
  EXPECT_EQ(platform.CreateDeviceEnumerator(enumerator.Put()), S_OK);

  // A server that went away is replaced by its successor on the next call.
  enumerator.Reset();
  // The old daemon is gone before the new one starts, which makes the platform's existing
  // connection a dead one.
  daemon.reset();
  auto successor = PulseDaemon::Start(kDevices, &error);
  ASSERT_TRUE(successor) << error;
  ASSERT_EQ(platform.CreateDeviceEnumerator(enumerator.Put()), S_OK);
  ComPtr<IMMDevice> device;
  // A real lookup, as creating the enumerator alone would not show that the new connection
  // answers.
  EXPECT_EQ(enumerator->GetDefaultAudioEndpoint(eRender, eConsole, device.Put()), S_OK);
}

}  // namespace
