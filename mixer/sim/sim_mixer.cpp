/*
 * Simulated wave mixers whose control values are held in memory, so tests can drive the layer
 * above without a sound server. Each public call first looks in the set of calls told to fail,
 * then hands over to the table-driven base class, which reaches a device's values through the
 * Mixer made by OpenDevice. A Device lists its open mixers, and both a write through a mixer and a
 * test's SetValue store the value first and then notify every mixer on that list.
 */
#include "mixer/sim/sim_mixer.h"

#include <algorithm>

// One open mixer. It keeps a reference to its Device, which stays valid because the device vectors
// do not grow after the platform's constructor.
class SimMixerPlatform::Mixer final : public TableMixer {
 public:
  Mixer(SimMixerPlatform& platform, Device& device, MixerCallbackWindow* window)
      : TableMixer(device.sim.table), platform_(platform), device_(device), window_(window) {
    device_.open.push_back(this);
  }
  // Leaves the list Notify walks, which holds plain pointers.
  ~Mixer() override { std::erase(device_.open, this); }

  MixerCallbackWindow* window() const { return window_; }

  MMRESULT ReadValue(const MixerTableLine& line, const MixerTableControl& control,
                     std::vector<uint32_t>* value) override {
    if (!device_.present) return MMSYSERR_NODRIVER;
    *value = device_.sim.values[control.id];
    // A control without a stored value comes out of the map as an empty vector, and this pads it
    // with zeros: two items give {0, 0}. A longer stored value is cut in the copy alone.
    value->resize(line.ValueItems(control));
    return MMSYSERR_NOERROR;
  }

  MMRESULT WriteValue(const MixerTableLine& /*line*/, const MixerTableControl& control,
                      const std::vector<uint32_t>& value) override {
    if (!device_.present) return MMSYSERR_NODRIVER;
    device_.sim.values[control.id] = value;
    ++platform_.writes_;
    platform_.Notify(device_, control.id);
    return MMSYSERR_NOERROR;
  }

 private:
  SimMixerPlatform& platform_;
  Device& device_;
  MixerCallbackWindow* const window_;
};

SimMixerPlatform::SimMixerPlatform(uint32_t deviceCount, std::vector<SimMixerDevice> waveOut,
                                   std::vector<SimMixerDevice> waveIn)
    : deviceCount_(deviceCount) {
  for (SimMixerDevice& device : waveOut) waveOut_.push_back({std::move(device)});
  for (SimMixerDevice& device : waveIn) waveIn_.push_back({std::move(device)});
}

MMRESULT SimMixerPlatform::OpenDevice(uint32_t device, bool input, MixerCallbackWindow* window,
                                      HMIXER /*handle*/, std::unique_ptr<TableMixer>* mixer) {
  if (Failing(SimMixerCall::kOpen)) return MMSYSERR_ERROR;
  const std::vector<Device>& devices = input ? waveIn_ : waveOut_;
  // The range check comes first because DeviceOf throws on an index past the end.
  if (device >= devices.size() || !devices[device].present) return MMSYSERR_BADDEVICEID;
  *mixer = std::make_unique<Mixer>(*this, DeviceOf(input, device), window);
  return MMSYSERR_NOERROR;
}

MMRESULT SimMixerPlatform::GetDevCaps(HMIXER mixer, MIXERCAPSA* caps) {
  if (Failing(SimMixerCall::kGetDevCaps)) return MMSYSERR_ERROR;
  return TableMixerPlatform::GetDevCaps(mixer, caps);
}

MMRESULT SimMixerPlatform::GetLineInfo(HMIXER mixer, MIXERLINEA* line, uint32_t query) {
  if (Failing(SimMixerCall::kGetLineInfo)) return MMSYSERR_ERROR;
  return TableMixerPlatform::GetLineInfo(mixer, line, query);
}

MMRESULT SimMixerPlatform::GetLineControls(HMIXER mixer, MIXERLINECONTROLSA* controls) {
  if (Failing(SimMixerCall::kGetLineControls)) return MMSYSERR_ERROR;
  return TableMixerPlatform::GetLineControls(mixer, controls);
}

MMRESULT SimMixerPlatform::GetControlDetails(HMIXER mixer, MIXERCONTROLDETAILS* details,
                                             uint32_t query) {
  // The list-text switch fails that one query and leaves value queries working, while
  // kGetControlDetails fails both.
  if (Failing(SimMixerCall::kGetControlDetails) ||
      (query == MIXER_GETCONTROLDETAILSF_LISTTEXT && Failing(SimMixerCall::kGetListText))) {
    return MMSYSERR_ERROR;
  }
  return TableMixerPlatform::GetControlDetails(mixer, details, query);
}

MMRESULT SimMixerPlatform::SetControlDetails(HMIXER mixer, const MIXERCONTROLDETAILS* details) {
  if (Failing(SimMixerCall::kSetControlDetails)) return MMSYSERR_ERROR;
  return TableMixerPlatform::SetControlDetails(mixer, details);
}

void SimMixerPlatform::Fail(SimMixerCall call, bool failing) {
  if (failing) {
    failing_.insert(call);
  } else {
    failing_.erase(call);
  }
}

void SimMixerPlatform::Remove(bool input, uint32_t device) {
  DeviceOf(input, device).present = false;
}

// An id with nothing stored gives an empty vector, not the zeros a mixer would read. An unknown
// device throws.
std::vector<uint32_t> SimMixerPlatform::Value(bool input, uint32_t device, uint32_t id) const {
  const Device& found = (input ? waveIn_ : waveOut_).at(device);
  const auto value = found.sim.values.find(id);
  return value == found.sim.values.end() ? std::vector<uint32_t>{} : value->second;
}

// Unlike WriteValue, this leaves the write count alone and works on a removed device too.
void SimMixerPlatform::SetValue(bool input, uint32_t device, uint32_t id,
                                std::vector<uint32_t> value) {
  Device& changed = DeviceOf(input, device);
  changed.sim.values[id] = std::move(value);
  Notify(changed, id);
}

void SimMixerPlatform::Notify(Device& device, uint32_t id) {
  for (Mixer* mixer : device.open) {
    // A mixer opened without a callback window is skipped.
    if (mixer->window()) mixer->window()->PostMixerMessage(MM_MIXM_CONTROL_CHANGE, id);
  }
}
