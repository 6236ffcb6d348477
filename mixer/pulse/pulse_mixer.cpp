/*
 * Presents PulseAudio sinks and sources as table mixers. OpenDevice picks a device, builds its
 * table of lines and controls, and wraps both in a PulseMixer, which reads and writes values by
 * asking the server each time. The mixer also registers as a watcher with the shared PulseCore, so
 * changes on the server become control messages to the callback window and removal makes later
 * reads and writes fail. Control ids carry the mixer handle in their upper half, which keeps them
 * apart between open mixers.
 */
#include "mixer/pulse/pulse_mixer.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "pulse/device_info.h"
#include "pulse/device_watcher.h"
#include "pulse/pulse_core.h"

namespace {

constexpr uint32_t kLevelMaximum = 65535;
constexpr uint32_t kIdShift = 16;
// The multiplexer and the output volume can share number 1 because a table is built either for
// input or for output.
constexpr uint32_t kMuxControl = 1;
constexpr uint32_t kOutputVolumeControl = 1;
constexpr uint32_t kOutputMuteControl = 2;
// Source line p has volume control kFirstLineControl + 2p and mute the next.
constexpr uint32_t kFirstLineControl = 2;

// Maps PA_VOLUME_NORM to 65535, rounding to nearest; volumes amplified beyond the norm are
// reported as 65535. The 64-bit product keeps the multiplication from overflowing.
uint32_t LevelFromVolume(pa_volume_t volume) {
  const uint64_t level =
      (static_cast<uint64_t>(volume) * kLevelMaximum + PA_VOLUME_NORM / 2) / PA_VOLUME_NORM;
  return static_cast<uint32_t>(std::min<uint64_t>(level, kLevelMaximum));
}

// Inverse of LevelFromVolume, also rounded so that a level survives the round trip: with a norm of
// 65536, level 32768 becomes volume 32769, which reads back as 32768.
pa_volume_t VolumeFromLevel(uint32_t level) {
  return static_cast<pa_volume_t>(
      (static_cast<uint64_t>(level) * PA_VOLUME_NORM + kLevelMaximum / 2) / kLevelMaximum);
}

// The minimum stays at its default 0, so levels 0 to 65535 make 65536 steps. With no flags set,
// the value has one item per channel.
MixerTableControl VolumeControl(uint32_t id) {
  return {.id = id,
          .type = MIXERCONTROL_CONTROLTYPE_VOLUME,
          .name = "Volume",
          .maximum = kLevelMaximum,
          .steps = kLevelMaximum + 1};
}

MixerTableControl MuteControl(uint32_t id) {
  return {.id = id,
          .type = MIXERCONTROL_CONTROLTYPE_MUTE,
          .flags = MIXERCONTROL_CONTROLF_UNIFORM,
          .name = "Mute",
          .maximum = 1};
}

MixerTableDevice OutputTable(const DeviceInfo& sink, uint32_t idBase) {
  MixerTableLine speakers{.componentType = MIXERLINE_COMPONENTTYPE_DST_SPEAKERS,
                          .name = sink.description,
                          .shortName = sink.description,
                          .channels = sink.spec.channels,
                          .controls = {VolumeControl(idBase | kOutputVolumeControl),
                                       MuteControl(idBase | kOutputMuteControl)}};
  return {sink.description, {speakers}};
}

MixerTableDevice InputTable(const DeviceInfo& source, uint32_t idBase) {
  MixerTableLine waveIn{.componentType = MIXERLINE_COMPONENTTYPE_DST_WAVEIN,
                        .name = source.description,
                        .shortName = source.description,
                        .channels = source.spec.channels};
  MixerTableControl mux{.id = idBase | kMuxControl,
                        .type = MIXERCONTROL_CONTROLTYPE_MUX,
                        .flags = MIXERCONTROL_CONTROLF_UNIFORM | MIXERCONTROL_CONTROLF_MULTIPLE,
                        .name = "Recording Source"};
  for (const DevicePort& port : source.ports) mux.items.push_back(port.description);
  // Without ports the source itself becomes the only item, so the multiplexer has at least one
  // item and the destination at least one source line.
  if (source.ports.empty()) mux.items.push_back(source.description);
  // Stores a copy, so the items must be complete by now; the loop below goes on reading the local
  // one.
  waveIn.controls = {mux};
  for (uint32_t p = 0; p < mux.items.size(); ++p) {
    // With idBase 0x30000, item 0 gets volume 0x30002 and mute 0x30003, and item 1 gets 0x30004
    // and 0x30005. All these lines act on the one volume and mute of the source, since reads and
    // writes ignore the line.
    const uint32_t volumeId = idBase | (kFirstLineControl + 2 * p);
    MixerTableLine line{.name = mux.items[p],
                        .shortName = mux.items[p],
                        .channels = source.spec.channels,
                        .controls = {VolumeControl(volumeId), MuteControl(volumeId + 1)}};
    waveIn.sources.push_back(std::move(line));
  }
  return {source.description, {waveIn}};
}

// Result of one server operation; it stays false unless the callback reports success.
struct Outcome {
  bool success = false;
};

void OnOutcome(pa_context* /*context*/, int success, void* outcome) {
  static_cast<Outcome*>(outcome)->success = success != 0;
}

// An open mixer of one sink or source.
class PulseMixer final : public TableMixer, private DeviceWatcher {
 public:
  // Members are initialized in the order they are declared, not in the order of this list. seen_
  // moves from `device`, so it must stay declared after the members that read it.
  PulseMixer(MixerTableDevice table, std::shared_ptr<PulseCore> core, DeviceInfo device,
             MixerCallbackWindow* window)
      : TableMixer(std::move(table)),
        core_(std::move(core)),
        kind_(device.kind),
        name_(device.name),
        index_(device.index),
        window_(window),
        ports_(PortNames(device)),
        seen_(std::move(device)) {
    // Registering comes last, when the members that DeviceChanged and DeviceRemoved use are ready.
    PulseCore::Lock lock(*core_);
    core_->Watch(this);
  }

  ~PulseMixer() override {
    // Unregisters while all members still exist. The lock is released at the end of this body,
    // before core_ gives up its reference.
    PulseCore::Lock lock(*core_);
    core_->Unwatch(this);
  }

  MMRESULT ReadValue(const MixerTableLine& /*line*/, const MixerTableControl& control,
                     std::vector<uint32_t>* value) override {
    DeviceInfo device;
    if (const MMRESULT result = Query(&device)) return result;
    switch (control.type) {
      case MIXERCONTROL_CONTROLTYPE_VOLUME:
        for (uint8_t c = 0; c < device.volume.channels; ++c) {
          value->push_back(LevelFromVolume(device.volume.values[c]));
        }
        return MMSYSERR_NOERROR;
      case MIXERCONTROL_CONTROLTYPE_MUTE:
        // The server keeps one mute flag per device; it is repeated to give the one item per
        // channel that callers expect.
        value->assign(device.spec.channels, device.mute ? 1 : 0);
        return MMSYSERR_NOERROR;
      default:
        // Item 0 stands for the source itself when it has no ports.
        value->assign(control.items.size(), 0);
        (*value)[ActivePort(device)] = 1;
        return MMSYSERR_NOERROR;
    }
  }

  MMRESULT WriteValue(const MixerTableLine& /*line*/, const MixerTableControl& control,
                      const std::vector<uint32_t>& value) override {
    DeviceInfo device;
    if (const MMRESULT result = Query(&device)) return result;
    const bool sink = kind_ == DeviceKind::kSink;
    pa_context* context = core_->Context();
    Outcome outcome;
    // Held from starting the operation through AwaitLocked, as a PulseAudio context must not be
    // used from several threads at once. The early returns below release it too.
    PulseCore::Lock lock(*core_);
    pa_operation* operation = nullptr;
    switch (control.type) {
      case MIXERCONTROL_CONTROLTYPE_VOLUME: {
        pa_cvolume volume;
        pa_cvolume_init(&volume);
        volume.channels = device.volume.channels;
        for (uint8_t c = 0; c < volume.channels && c < value.size(); ++c) {
          volume.values[c] = VolumeFromLevel(value[c]);
        }
        operation = sink ? pa_context_set_sink_volume_by_index(context, index_, &volume, OnOutcome,
                                                               &outcome)
                         : pa_context_set_source_volume_by_index(context, index_, &volume,
                                                                 OnOutcome, &outcome);
        break;
      }
      case MIXERCONTROL_CONTROLTYPE_MUTE: {
        // One flag covers the whole device, so only the first channel's item counts.
        const int mute = value.front() != 0;
        operation =
            sink ? pa_context_set_sink_mute_by_index(context, index_, mute, OnOutcome, &outcome)
                 : pa_context_set_source_mute_by_index(context, index_, mute, OnOutcome, &outcome);
        break;
      }
      default: {
        // The first item equal to 1 is the choice: {0, 1, 0} selects ports_[1]. A value with no 1
        // is refused, because it names no port to switch to.
        const auto chosen = std::find(value.begin(), value.end(), 1u);
        if (chosen == value.end()) return MIXERR_INVALVALUE;
        // The single item then stands for the source itself, which is already in use, so there is
        // nothing to send.
        if (ports_.empty()) return MMSYSERR_NOERROR;
        const std::string& port = ports_[chosen - value.begin()];
        if (port == device.portName) return MMSYSERR_NOERROR;
        operation =
            pa_context_set_source_port_by_index(context, index_, port.c_str(), OnOutcome, &outcome);
        break;
      }
    }
    // A wait that fails is reported as a lost driver, while an operation the server answered with
    // a refusal is a plain error.
    if (!core_->AwaitLocked(operation)) return MMSYSERR_NODRIVER;
    return outcome.success ? MMSYSERR_NOERROR : MMSYSERR_ERROR;
  }

 private:
  // A fresh answer about the device this mixer was opened on.
  MMRESULT Query(DeviceInfo* device) {
    // Read without the loop lock, which is why gone_ is atomic.
    if (gone_.load()) return MMSYSERR_NODRIVER;
    // The lookup goes by name, but a device that was removed and came back under the same name has
    // a new index. Comparing the index keeps this mixer from acting on that newcomer.
    if (core_->QueryDevice(kind_, name_, device) != PulseResult::kOk || device->index != index_) {
      return MMSYSERR_NODRIVER;
    }
    return MMSYSERR_NOERROR;
  }

  // Keeps the names the server knows ports by; the table's items hold the descriptions shown to
  // users, in the same order.
  static std::vector<std::string> PortNames(const DeviceInfo& device) {
    std::vector<std::string> names;
    for (const DevicePort& port : device.ports) names.push_back(port.name);
    return names;
  }

  // The multiplexer item of the active port among the ports at open.
  size_t ActivePort(const DeviceInfo& device) const {
    // A port missing from ports_, or a source without ports, gives item 0.
    const auto active = std::find(ports_.begin(), ports_.end(), device.portName);
    return active == ports_.end() ? 0 : active - ports_.begin();
  }

  DeviceKind WatchedKind() const override { return kind_; }
  uint32_t WatchedIndex() const override { return index_; }
  // Only marks the mixer; its handle stays open until Close, and Query fails from now on.
  void DeviceRemoved() override { gone_.store(true); }

  // Tells the window which controls the server's change touched.
  void DeviceChanged(const DeviceInfo& now) override {
    // The three comparisons must come before seen_ is replaced, or no difference would be left to
    // report.
    const bool volume = !pa_cvolume_equal(&now.volume, &seen_.volume);
    const bool mute = now.mute != seen_.mute;
    const bool port = now.portName != seen_.portName;
    // Updated even without a window, so the snapshot follows the latest known state.
    seen_ = now;
    if (!window_) return;
    const MixerTableLine& destination = table().destinations.front();
    if (port && kind_ == DeviceKind::kSource) {
      // The multiplexer is the only control on an input destination, hence front().
      window_->PostMixerMessage(MM_MIXM_CONTROL_CHANGE, destination.controls.front().id);
    }
    // The lines passed in hold only volume and mute controls, so anything that is not a volume is
    // a mute. A volume change on a source with two ports posts two messages, one for each source
    // line's volume id.
    const auto post = [&](const MixerTableLine& line) {
      for (const MixerTableControl& control : line.controls) {
        const bool isVolume = control.type == MIXERCONTROL_CONTROLTYPE_VOLUME;
        if ((isVolume && volume) || (!isVolume && mute)) {
          window_->PostMixerMessage(MM_MIXM_CONTROL_CHANGE, control.id);
        }
      }
    };
    // A sink's controls are on its destination line, a source's on every source line.
    if (kind_ == DeviceKind::kSink) {
      post(destination);
    } else {
      for (const MixerTableLine& line : destination.sources) post(line);
    }
  }

  const std::shared_ptr<PulseCore> core_;
  const DeviceKind kind_;
  const std::string name_;
  const uint32_t index_;
  MixerCallbackWindow* const window_;
  // The source's ports at open, in multiplexer item order.
  const std::vector<std::string> ports_;
  std::atomic<bool> gone_{false};
  DeviceInfo seen_;  // guarded by the loop lock
};

}  // namespace

MixerTableDevice PulseMixerTable(const DeviceInfo& device, bool input, uint32_t idBase) {
  return input ? InputTable(device, idBase) : OutputTable(device, idBase);
}

PulseMixerPlatform::PulseMixerPlatform(std::chrono::milliseconds serverTimeout)
    : connection_(serverTimeout, nullptr) {}

PulseMixerPlatform::~PulseMixerPlatform() = default;

// The result of Get is not kept; both callers test the pointer for null instead.
std::shared_ptr<PulseCore> PulseMixerPlatform::Core() {
  std::shared_ptr<PulseCore> core;
  connection_.Get(&core);
  return core;
}

// Input mixers are numbered over the sources, while output has only device 0, the default sink.
// The two ranges overlap, so the count is the larger one: 3 sources and 2 sinks give 3, no sources
// and 2 sinks give 1. A failed query gives 0.
uint32_t PulseMixerPlatform::GetNumDevs() {
  const std::shared_ptr<PulseCore> core = Core();
  std::vector<DeviceInfo> devices;
  if (!core || core->QueryDevices(&devices) != PulseResult::kOk) return 0;
  const auto sources = std::count_if(devices.begin(), devices.end(), [](const DeviceInfo& device) {
    return device.kind == DeviceKind::kSource;
  });
  const bool anySink = static_cast<size_t>(sources) < devices.size();
  return static_cast<uint32_t>(std::max<ptrdiff_t>(sources, anySink ? 1 : 0));
}

MMRESULT PulseMixerPlatform::OpenDevice(uint32_t device, bool input, MixerCallbackWindow* window,
                                        HMIXER handle, std::unique_ptr<TableMixer>* mixer) {
  const std::shared_ptr<PulseCore> core = Core();
  if (!core) return MMSYSERR_NODRIVER;
  DeviceInfo found;
  if (input) {
    std::vector<DeviceInfo> devices;
    if (core->QueryDevices(&devices) != PulseResult::kOk) return MMSYSERR_NODRIVER;
    // Dropping the sinks first makes `device` an index among sources only, matching the count in
    // GetNumDevs.
    std::erase_if(devices, [](const DeviceInfo& d) { return d.kind != DeviceKind::kSource; });
    if (device >= devices.size()) return MMSYSERR_BADDEVICEID;
    found = std::move(devices[device]);
  } else {
    if (device != 0) return MMSYSERR_BADDEVICEID;
    std::string sink;
    // The default is resolved once, here. The mixer keeps this sink's name and index, so a later
    // change of default does not move it.
    if (core->QueryDefaults(&sink, nullptr) != PulseResult::kOk) return MMSYSERR_NODRIVER;
    if (sink.empty() || core->QueryDevice(DeviceKind::kSink, sink, &found) != PulseResult::kOk) {
      return MMSYSERR_BADDEVICEID;
    }
  }
  // Handle 3 gives ids from 0x30000 up. The table is built before the next statement moves `found`
  // away.
  MixerTableDevice table = PulseMixerTable(found, input, handle << kIdShift);
  *mixer = std::make_unique<PulseMixer>(std::move(table), core, std::move(found), window);
  return MMSYSERR_NOERROR;
}
