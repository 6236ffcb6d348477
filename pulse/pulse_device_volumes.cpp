/*
 * Reads and changes device volumes by parsing a device id into kind and name, taking a connection
 * from Core and waiting for the server's answer. When Core gets no connection, the call fails and
 * the watcher thread is woken; it retries until a server answers, then tells the listeners. Server
 * events come in through News, which passes them on while its owner lives. Destruction depends on
 * order: the watcher is joined first, then News is detached.
 */
#include "pulse/pulse_device_volumes.h"

#include <pthread.h>

#include <algorithm>

#include "ui/diagnostics.h"

namespace {

// The 64-bit product cannot overflow, and adding half the divisor rounds to nearest. Half of
// PA_VOLUME_NORM gives half of kVolumeLevelMax; an amplified 150% is cut to kVolumeLevelMax.
uint32_t LevelFromVolume(pa_volume_t volume) {
  const uint64_t level =
      (static_cast<uint64_t>(volume) * kVolumeLevelMax + PA_VOLUME_NORM / 2) / PA_VOLUME_NORM;
  return static_cast<uint32_t>(std::min<uint64_t>(level, kVolumeLevelMax));
}

// The inverse mapping. The level is clamped before scaling, so a write cannot amplify past
// PA_VOLUME_NORM.
pa_volume_t VolumeFromLevel(uint32_t level) {
  return static_cast<pa_volume_t>(
      (static_cast<uint64_t>(std::min(level, kVolumeLevelMax)) * PA_VOLUME_NORM +
       kVolumeLevelMax / 2) /
      kVolumeLevelMax);
}

DeviceVolume VolumeOf(const DeviceInfo& info) {
  std::vector<uint32_t> levels;
  for (uint8_t c = 0; c < info.volume.channels; ++c) {
    levels.push_back(LevelFromVolume(info.volume.values[c]));
  }
  return {.id = info.Id(),
          .kind = info.kind,
          .description = info.description,
          .levels = std::move(levels),
          .mute = info.mute,
          .ports = info.ports,
          .activePort = info.portName};
}

// Writes into a local of Change, which outlives the operation because AwaitLocked returns after it
// completed or was cancelled.
void OnOutcome(pa_context* /*context*/, int success, void* made) {
  *static_cast<bool*>(made) = success != 0;
}

}  // namespace

// The connection's news for the listeners, while the owner lives: a task of
// the connection's notification thread may come after the owner is gone.
class PulseDeviceVolumes::News final : public ServerEvents {
 public:
  explicit News(PulseDeviceVolumes* owner) : owner_(owner) {}
  // Waits for a Tell in progress, since both take the mutex; events after that find no owner.
  void Detach() {
    std::lock_guard lock(mutex_);
    owner_ = nullptr;
  }

  void DefaultChanged(DeviceKind /*kind*/, const std::string& /*name*/) override {
    Tell([](PulseDeviceVolumes& owner) { owner.TellDevicesChanged(); });
  }
  void DeviceAdded(const DeviceInfo& /*device*/) override {
    Tell([](PulseDeviceVolumes& owner) { owner.TellDevicesChanged(); });
  }
  void DeviceChanged(const DeviceInfo& device) override {
    Tell([&](PulseDeviceVolumes& owner) { owner.TellDeviceChanged(VolumeOf(device)); });
  }
  void DeviceRemoved(DeviceKind /*kind*/, uint32_t /*index*/) override {
    Tell([](PulseDeviceVolumes& owner) { owner.TellDevicesChanged(); });
  }
  void ConnectionLost() override {
    Tell([](PulseDeviceVolumes& owner) { owner.LostServer(); });
  }

 private:
  template <class Call>
  void Tell(Call call) {
    // Held through the whole call, so the owner cannot finish its destructor while one of its
    // methods runs here.
    std::lock_guard lock(mutex_);
    if (owner_) call(*owner_);
  }

  std::mutex mutex_;
  PulseDeviceVolumes* owner_;
};

PulseDeviceVolumes::PulseDeviceVolumes(std::chrono::milliseconds serverTimeout)
    : news_(std::make_shared<News>(this)),
      connection_(serverTimeout, news_),
      watcher_([this] { WatchForServer(); }) {}

PulseDeviceVolumes::~PulseDeviceVolumes() {
  {
    // Setting the flag under the mutex keeps the watcher from missing the wake-up between testing
    // its condition and going to sleep.
    std::lock_guard lock(watchMutex_);
    stopping_ = true;
  }
  watchWake_.notify_all();
  watcher_.join();
  news_->Detach();
}

std::shared_ptr<PulseCore> PulseDeviceVolumes::Core() {
  std::shared_ptr<PulseCore> core;
  PulseResult result;
  {
    HeldDiagnostics quiet;
    result = connection_.Get(&core);
  }
  if (result == PulseResult::kOk) return core;
  // The watcher comes through here too: its own failed attempt sets serverMissing_ again, which
  // keeps the retries going.
  WatchForServerSoon();
  return nullptr;
}

void PulseDeviceVolumes::WatchForServerSoon() {
  {
    std::lock_guard lock(watchMutex_);
    serverMissing_ = true;
  }
  watchWake_.notify_all();
}

void PulseDeviceVolumes::LostServer() {
  WatchForServerSoon();
  TellDevicesChanged();
}

void PulseDeviceVolumes::WatchForServer() {
  pthread_setname_np(pthread_self(), "pulse-volumes");
  std::unique_lock lock(watchMutex_);
  for (;;) {
    watchWake_.wait(lock, [this] { return stopping_ || serverMissing_; });
    if (stopping_) return;
    // Cleared before the attempt, so a loss reported while connecting sets it again and leads to
    // another round.
    serverMissing_ = false;
    // Core takes this mutex when it fails, so holding it here would deadlock.
    lock.unlock();
    const bool answered = Core() != nullptr;
    if (answered) TellDevicesChanged();
    lock.lock();
    // Tests stopping_ alone, so failing calls on other threads do not shorten the pause, while the
    // destructor ends it at once.
    if (!answered) watchWake_.wait_for(lock, kReconnectInterval, [this] { return stopping_; });
  }
}

bool PulseDeviceVolumes::Read(const std::string& id, DeviceVolume* device) {
  DeviceKind kind;
  std::string name;
  if (!ParseDeviceId(id, &kind, &name)) return false;
  const std::shared_ptr<PulseCore> core = Core();
  DeviceInfo info;
  if (!core || core->QueryDevice(kind, name, &info) != PulseResult::kOk) return false;
  *device = VolumeOf(info);
  return true;
}

std::string PulseDeviceVolumes::DefaultSink() {
  const std::shared_ptr<PulseCore> core = Core();
  std::string sink;
  if (!core || core->QueryDefaults(&sink, nullptr) != PulseResult::kOk || sink.empty()) return "";
  return DeviceId(DeviceKind::kSink, sink);
}

bool PulseDeviceVolumes::Change(
    const std::function<pa_operation*(pa_context*, pa_context_success_cb_t, void*)>& start) {
  const std::shared_ptr<PulseCore> core = Core();
  if (!core) return false;
  bool made = false;
  // The loop lock covers starting the operation as well as waiting for it. Completion is not
  // success: a change the server refuses completes with made still false.
  PulseCore::Lock lock(*core);
  return core->AwaitLocked(start(core->Context(), OnOutcome, &made)) && made;
}

bool PulseDeviceVolumes::SetLevels(const std::string& id, const std::vector<uint32_t>& levels) {
  DeviceKind kind;
  std::string name;
  // The upper bound is the size of the pa_cvolume array filled below, and it keeps the count
  // within uint8_t.
  if (!ParseDeviceId(id, &kind, &name) || levels.empty() || levels.size() > PA_CHANNELS_MAX) {
    return false;
  }
  pa_cvolume volume;
  pa_cvolume_init(&volume);
  volume.channels = static_cast<uint8_t>(levels.size());
  for (size_t c = 0; c < levels.size(); ++c) volume.values[c] = VolumeFromLevel(levels[c]);
  return Change([&](pa_context* context, pa_context_success_cb_t done, void* made) {
    return kind == DeviceKind::kSink
               ? pa_context_set_sink_volume_by_name(context, name.c_str(), &volume, done, made)
               : pa_context_set_source_volume_by_name(context, name.c_str(), &volume, done, made);
  });
}

bool PulseDeviceVolumes::SetMute(const std::string& id, bool mute) {
  DeviceKind kind;
  std::string name;
  if (!ParseDeviceId(id, &kind, &name)) return false;
  return Change([&](pa_context* context, pa_context_success_cb_t done, void* made) {
    return kind == DeviceKind::kSink
               ? pa_context_set_sink_mute_by_name(context, name.c_str(), mute, done, made)
               : pa_context_set_source_mute_by_name(context, name.c_str(), mute, done, made);
  });
}

bool PulseDeviceVolumes::SetPort(const std::string& id, const std::string& port) {
  DeviceKind kind;
  std::string name;
  if (!ParseDeviceId(id, &kind, &name)) return false;
  // The port name is not checked here; the server's refusal of an unknown one comes back as false.
  return Change([&](pa_context* context, pa_context_success_cb_t done, void* made) {
    return kind == DeviceKind::kSink
               ? pa_context_set_sink_port_by_name(context, name.c_str(), port.c_str(), done, made)
               : pa_context_set_source_port_by_name(context, name.c_str(), port.c_str(), done,
                                                    made);
  });
}
