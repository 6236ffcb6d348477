/*
 * Presents one audio device's volume, mute and active port as mixer lines and controls addressed
 * by numeric id. Open reads the device and Describe builds the lines and port names from that
 * reading; they then stay fixed until Close. Value calls look the id up in those lines and go to
 * the device again, so no value is cached for readers. The state last told of is kept apart under
 * its mutex, for DeviceChanged to compare with the new one and choose which control ids to post.
 */
#include "mixer/mixer.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

namespace {

constexpr uint32_t kIdShift = 16;
// The multiplexer and the output volume can share number 1, because a mixer is opened either for
// input or for output and its lines hold just one of them.
constexpr uint32_t kMuxControl = 1;
constexpr uint32_t kOutputVolumeControl = 1;
constexpr uint32_t kOutputMuteControl = 2;
// Source line p has volume control kFirstLineControl + 2p and mute the next.
constexpr uint32_t kFirstLineControl = 2;

// Each mixer object its own ids, so that change messages name one control.
uint32_t NextIdBase() {
  static std::atomic<uint32_t> mixers{0};
  return ++mixers << kIdShift;
}

MixerControl Volume(uint32_t id) {
  return {.id = id, .type = MIXERCONTROL_CONTROLTYPE_VOLUME, .maximum = kVolumeLevelMax};
}

MixerControl Mute(uint32_t id) {
  return {.id = id, .type = MIXERCONTROL_CONTROLTYPE_MUTE, .maximum = 1};
}

// The multiplexer's item texts: the ports' descriptions, or the device's own
// when it has no ports.
std::vector<std::string> ItemTexts(const DeviceVolume& device) {
  std::vector<std::string> items;
  for (const DevicePort& port : device.ports) items.push_back(port.description);
  // A device without ports still yields one item, while ports_ stays empty; the item calls below
  // rely on that difference.
  if (items.empty()) items.push_back(device.description);
  return items;
}

}  // namespace

CMixer::CMixer() : idBase_(NextIdBase()) {}

CMixer::~CMixer() {
  Close();
}

void CMixer::Close() {
  // The listener is taken off before the id, window and lines that DeviceChanged reads are
  // cleared. An empty id means none was registered.
  if (!id_.empty()) DeviceVolumesBackEnd().Unlisten(this);
  id_.clear();
  window_ = nullptr;
  lines_.clear();
  ports_.clear();
  chosenDestination = -1;
}

int CMixer::Open(const std::string& id, MixerCallbackWindow* window, bool input) {
  // Copied before Close empties the lines. Control ids belong to this object, so reopening an
  // unchanged device compares equal and prints nothing.
  const std::vector<MixerLine> before = lines_;
  Close();
  DeviceVolume device;
  const DeviceKind kind = input ? DeviceKind::kSource : DeviceKind::kSink;
  // Failing here leaves the mixer closed, since Close has already run and no member has been set
  // again.
  if (!DeviceVolumesBackEnd().Read(id, &device) || device.kind != kind) return kMixerFailed;
  id_ = id;
  input_ = input;
  window_ = window;
  Describe(device);
  {
    // Set before Listen, so the first change told of is compared with the state read here.
    std::lock_guard lock(seenMutex_);
    seen_ = std::move(device);
  }
  chosenDestination = 0;
  // Said when the mixer shows something else than before.
  if (lines_ != before) {
    printf("GetDestinationDetails: Mixer name %s\n", lines_.front().name.c_str());
    printf(input ? "Mixer destination for input is WAVEIN\n"
                 : "Mixer destination for output is SPEAKERS\n");
  }
  DeviceVolumesBackEnd().Listen(this);
  return 0;
}

void CMixer::Describe(const DeviceVolume& device) {
  const auto channels = static_cast<uint32_t>(device.levels.size());
  if (!input_) {
    lines_.push_back(
        {MIXERLINE_COMPONENTTYPE_DST_SPEAKERS,
         device.description,
         channels,
         {Volume(idBase_ | kOutputVolumeControl), Mute(idBase_ | kOutputMuteControl)}});
    return;
  }
  lines_.push_back({MIXERLINE_COMPONENTTYPE_DST_WAVEIN,
                    device.description,
                    channels,
                    {{.id = idBase_ | kMuxControl, .type = MIXERCONTROL_CONTROLTYPE_MUX}}});
  const std::vector<std::string> items = ItemTexts(device);
  for (uint32_t p = 0; p < items.size(); ++p) {
    const uint32_t volume = idBase_ | (kFirstLineControl + 2 * p);
    lines_.push_back({MIXERLINE_COMPONENTTYPE_SRC_UNDEFINED,
                      items[p],
                      channels,
                      {Volume(volume), Mute(volume + 1)}});
  }
  for (const DevicePort& port : device.ports) ports_.push_back(port.name);
}

int CMixer::GetDestinationLine(int destination, MixerLine* out) const {
  if (destination != 0 || lines_.empty()) return kMixerFailed;
  *out = lines_.front();
  return 0;
}

int CMixer::GetSourceCount(int destination) const {
  if (destination != 0 || lines_.empty()) return kMixerFailed;
  return static_cast<int>(lines_.size()) - 1;
}

int CMixer::GetSourceLine(int destination, int source, MixerLine* out) const {
  // While closed, or for another destination, the count is -1, so a source of 0 or more fails as
  // well.
  if (source < 0 || source >= GetSourceCount(destination)) return kMixerFailed;
  *out = lines_[source + 1];
  return 0;
}

// The 64-bit result keeps ids from 0x80000000 up distinct from the negative failure value.
int64_t CMixer::GetDestinationControlId(int destination, int control) const {
  if (destination != 0 || lines_.empty() || control < 0 ||
      static_cast<size_t>(control) >= lines_.front().controls.size()) {
    return kMixerFailed;
  }
  return lines_.front().controls[control].id;
}

CMixer::Bound CMixer::Find(uint32_t id) const {
  for (const MixerLine& line : lines_) {
    for (const MixerControl& control : line.controls) {
      if (control.id == id) return {control.type, true};
    }
  }
  return {};
}

bool CMixer::ReadDevice(DeviceVolume* device) {
  return !id_.empty() && DeviceVolumesBackEnd().Read(id_, device);
}

int CMixer::GetControlValue(uint32_t id, std::vector<uint32_t>* value) {
  const Bound bound = Find(id);
  if (!bound.found) return kMixerUnknownControl;
  DeviceVolume device;
  if (!ReadDevice(&device)) return kMixerFailed;
  if (bound.type == MIXERCONTROL_CONTROLTYPE_VOLUME) {
    *value = device.levels;
  } else {
    value->assign(device.levels.size(), device.mute ? 1 : 0);
  }
  return 0;
}

int CMixer::SetControlValue(uint32_t id, const std::vector<uint32_t>& value) {
  const Bound bound = Find(id);
  if (!bound.found) return kMixerUnknownControl;
  if (value.empty() || bound.type == MIXERCONTROL_CONTROLTYPE_MUX) return kMixerFailed;
  DeviceVolumes& volumes = DeviceVolumesBackEnd();
  if (bound.type == MIXERCONTROL_CONTROLTYPE_MUTE) {
    return volumes.SetMute(id_, value.front() != 0) ? 0 : kMixerFailed;
  }
  std::vector<uint32_t> levels = value;
  const uint32_t channels = lines_.front().channels;
  const uint32_t louder =
      *std::max_element(value.begin(), value.begin() + std::min<size_t>(2, value.size()));
  // Cuts surplus items or fills missing ones with the louder level: {100, 300} on a six-channel
  // device becomes 100, 300, 300, 300, 300, 300.
  levels.resize(channels, louder);
  return volumes.SetLevels(id_, levels) ? 0 : kMixerFailed;
}

int CMixer::GetDestinationControlValue(int destination, int control, std::string* text) {
  if (!input_ || GetDestinationControlId(destination, control) < 0) return kMixerFailed;
  DeviceVolume device;
  if (!ReadDevice(&device)) return kMixerFailed;
  // The port active now among those at open; the first item when it is none of them.
  const auto active = std::find(ports_.begin(), ports_.end(), device.activePort);
  // Source lines start at index 1, so port i is lines_[i + 1]; without ports the search ends at
  // once and item 0 is the source itself.
  const size_t item = active == ports_.end() ? 0 : active - ports_.begin();
  *text = lines_[item + 1].name;
  return 0;
}

int CMixer::SetDestinationControlValue(int destination, int control, const std::string& text) {
  if (!input_ || GetDestinationControlId(destination, control) < 0) return kMixerFailed;
  const auto named = [&](const MixerLine& line) { return line.name == text; };
  // Skips the destination line, whose name equals the item's text when the source has no ports.
  // The first of equal texts wins.
  const auto item = std::find_if(lines_.begin() + 1, lines_.end(), named);
  if (item == lines_.end()) {
    printf("Could not set input multiplexer source '%s', not found\n", text.c_str());
    return 0;
  }
  if (ports_.empty()) return 0;  // the source itself: nothing to switch
  const std::string& port = ports_[item - lines_.begin() - 1];
  DeviceVolume device;
  if (!ReadDevice(&device)) return kMixerFailed;
  if (device.activePort == port) return 0;
  return DeviceVolumesBackEnd().SetPort(id_, port) ? 0 : kMixerFailed;
}

void CMixer::DeviceChanged(const DeviceVolume& device) {
  if (device.id != id_) return;
  bool levels;
  bool mute;
  bool port;
  {
    std::lock_guard lock(seenMutex_);
    levels = device.levels != seen_.levels;
    mute = device.mute != seen_.mute;
    port = device.activePort != seen_.activePort;
    // Stored even without a window, so that the next change is measured against this one.
    seen_ = device;
  }
  if (!window_) return;
  if (port && input_) window_->PostMixerMessage(MM_MIXM_CONTROL_CHANGE, idBase_ | kMuxControl);
  for (const MixerLine& line : lines_) {
    for (const MixerControl& control : line.controls) {
      const bool volume = control.type == MIXERCONTROL_CONTROLTYPE_VOLUME;
      // Every line's fader stands for the same device volume, so a level change is posted for each
      // volume control: with two ports, for base + 2 and base + 4. The multiplexer matches neither
      // case and was handled above.
      const bool touched = volume ? levels : control.type == MIXERCONTROL_CONTROLTYPE_MUTE && mute;
      if (touched) window_->PostMixerMessage(MM_MIXM_CONTROL_CHANGE, control.id);
    }
  }
}
