// A wave mixer layer for tests: the mixers of wave output and wave input
// devices are given as tables, control values live here, and any call can be
// made to fail. Writes, and changes a test makes with SetValue, reach the
// callback window of every open mixer of that device as MM_MIXM_CONTROL_CHANGE.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "mixer/mixer_table.h"

enum class SimMixerCall {
  kOpen,
  kGetDevCaps,
  kGetLineInfo,
  kGetLineControls,
  kGetControlDetails,  // both queries
  kGetListText,        // the list-text query alone
  kSetControlDetails,
};

struct SimMixerDevice {
  MixerTableDevice table;
  // Values by control id, every item; a control missing here reads as zeros.
  std::map<uint32_t, std::vector<uint32_t>> values{};
};

class SimMixerPlatform final : public TableMixerPlatform {
 public:
  // deviceCount: what mixerGetNumDevs answers.
  SimMixerPlatform(uint32_t deviceCount, std::vector<SimMixerDevice> waveOut,
                   std::vector<SimMixerDevice> waveIn);

  uint32_t GetNumDevs() override { return deviceCount_; }
  MMRESULT GetDevCaps(HMIXER mixer, MIXERCAPSA* caps) override;
  MMRESULT GetLineInfo(HMIXER mixer, MIXERLINEA* line, uint32_t query) override;
  MMRESULT GetLineControls(HMIXER mixer, MIXERLINECONTROLSA* controls) override;
  MMRESULT GetControlDetails(HMIXER mixer, MIXERCONTROLDETAILS* details, uint32_t query) override;
  MMRESULT SetControlDetails(HMIXER mixer, const MIXERCONTROLDETAILS* details) override;

  // From now on `call` fails with MMSYSERR_ERROR (or works again).
  void Fail(SimMixerCall call, bool failing = true);
  // The device disappears: reads and writes of its open mixers fail with
  // MMSYSERR_NODRIVER and it cannot be opened.
  void Remove(bool input, uint32_t device);

  std::vector<uint32_t> Value(bool input, uint32_t device, uint32_t id) const;
  // A change made outside the program.
  void SetValue(bool input, uint32_t device, uint32_t id, std::vector<uint32_t> value);
  // How many writes reached the devices.
  int WriteCount() const { return writes_; }

 protected:
  MMRESULT OpenDevice(uint32_t device, bool input, MixerCallbackWindow* window, HMIXER handle,
                      std::unique_ptr<TableMixer>* mixer) override;

 private:
  class Mixer;
  struct Device {
    SimMixerDevice sim;
    bool present = true;
    std::vector<Mixer*> open{};
  };
  Device& DeviceOf(bool input, uint32_t device) { return (input ? waveIn_ : waveOut_).at(device); }
  void Notify(Device& device, uint32_t id);
  bool Failing(SimMixerCall call) const { return failing_.count(call) != 0; }

  const uint32_t deviceCount_;
  std::vector<Device> waveOut_;
  std::vector<Device> waveIn_;
  std::set<SimMixerCall> failing_;
  int writes_ = 0;
};
