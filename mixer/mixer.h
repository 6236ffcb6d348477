// The model of one device's mixer: CMixer opens the mixer of a sink (for
// output) or of a source (for input) and describes it as a wave mixer would:
// one destination line, speakers for output and wave in for input, and for
// input one source line per port of the source (the source itself when it has
// none), chosen by a multiplexer on the destination. Every line has a volume
// fader and a mute switch, which are the device's own volume and mute.
// Control values are read and written by control id.
//
// The Windows wave mixer behind the model maps onto the device volumes
// (pulse/device_volumes.h): the mixer of a wave device is the device with
// that endpoint id, so the model binds by identity and keeps its device
// across a restart of the sound server; lines and controls are derived from
// the device at open instead of read from the platform's records; a value is
// one item per channel (a vector, so no buffer is ever too small); the
// device's changes reach the callback window as MM_MIXM_CONTROL_CHANGE with
// the id of each control they touched.
//
// User-interface thread, except that the change messages are posted from
// whichever thread the device volumes tell on. Value operations return 0 on
// success, kMixerFailed (-1) when the device does not answer or refuses, and
// kMixerUnknownControl (-3) for a control id this mixer does not have.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "pulse/device_volumes.h"

inline constexpr int kMixerFailed = -1;
inline constexpr int kMixerUnknownControl = -3;

// The message the callback window gets; the second parameter is the control id.
inline constexpr uint32_t MM_MIXM_CONTROL_CHANGE = 0x3D1;

inline constexpr uint32_t MIXERLINE_COMPONENTTYPE_DST_SPEAKERS = 4;
inline constexpr uint32_t MIXERLINE_COMPONENTTYPE_DST_WAVEIN = 7;
inline constexpr uint32_t MIXERLINE_COMPONENTTYPE_SRC_UNDEFINED = 0x1000;

inline constexpr uint32_t MIXERCONTROL_CONTROLTYPE_VOLUME = 0x50030001;  // unsigned fader
inline constexpr uint32_t MIXERCONTROL_CONTROLTYPE_MUTE = 0x20010002;    // boolean switch
inline constexpr uint32_t MIXERCONTROL_CONTROLTYPE_MUX = 0x70010001;     // one selected item

// Receives the mixer's change messages: posted from any thread, without
// blocking and without calling back into the mixer; handled later on the
// owner's thread.
class MixerCallbackWindow {
 public:
  virtual void PostMixerMessage(uint32_t message, uint32_t id) = 0;

 protected:
  ~MixerCallbackWindow() = default;
};

struct MixerControl {
  uint32_t id = 0;
  uint32_t type = 0;
  uint32_t minimum = 0;
  uint32_t maximum = 0;
  friend bool operator==(const MixerControl&, const MixerControl&) = default;
};

struct MixerLine {
  uint32_t componentType = MIXERLINE_COMPONENTTYPE_SRC_UNDEFINED;
  std::string name;
  uint32_t channels = 0;
  std::vector<MixerControl> controls;
  friend bool operator==(const MixerLine&, const MixerLine&) = default;
};

class CMixer final : private DeviceVolumes::Listener {
 public:
  CMixer();
  ~CMixer();
  CMixer(const CMixer&) = delete;
  CMixer& operator=(const CMixer&) = delete;

  // Opens the mixer of device `id` of the installed device volumes: a sink
  // for output, a source for input, reporting its changes to `window` when
  // given. 0, or -1 when no such device answers; the mixer is closed then. A
  // second Open closes the first; the control ids stay those of this object.
  int Open(const std::string& id, MixerCallbackWindow* window, bool input);
  const std::string& deviceId() const { return id_; }
  // The lines of the open mixer, the destination first; none while closed.
  // Two opens of a device give equal lines unless the device changed shape.
  const std::vector<MixerLine>& lines() const { return lines_; }

  // The lines by index, as the control groups walk them: 0, or -1 for an
  // index that is not there.
  int GetDestinationLine(int destination, MixerLine* out) const;
  int GetSourceCount(int destination) const;  // -1 for an invalid destination
  int GetSourceLine(int destination, int source, MixerLine* out) const;
  // The id of control `control` of the destination line, or -1.
  int64_t GetDestinationControlId(int destination, int control) const;

  // By id. A volume has one level per channel, a mute 1 or 0 per channel. A
  // volume written with fewer items than the device has channels gives the
  // others the larger of the first two.
  int GetControlValue(uint32_t id, std::vector<uint32_t>* value);
  int SetControlValue(uint32_t id, const std::vector<uint32_t>& value);
  // Control `control` of the destination, the multiplexer: the text of the
  // selected item; written by the text of the item to select (a text no item
  // has prints a line and changes nothing).
  int GetDestinationControlValue(int destination, int control, std::string* text);
  int SetDestinationControlValue(int destination, int control, const std::string& text);

  // The destination picked at open; -1 while closed.
  int32_t chosenDestination = -1;

 private:
  // What a control id stands for.
  struct Bound {
    uint32_t type = 0;
    bool found = false;
  };

  void Close();
  void Describe(const DeviceVolume& device);
  Bound Find(uint32_t id) const;
  // A fresh answer about the device; false when it does not answer.
  bool ReadDevice(DeviceVolume* device);
  // Any thread: tells the window which controls the change touched.
  void DeviceChanged(const DeviceVolume& device) override;
  void DevicesChanged() override {}

  const uint32_t idBase_;
  std::string id_;
  bool input_ = false;
  MixerCallbackWindow* window_ = nullptr;
  std::vector<MixerLine> lines_;
  // Port names in multiplexer item order; empty for a source without ports.
  std::vector<std::string> ports_;
  std::mutex seenMutex_;
  DeviceVolume seen_;  // the state last told of; under seenMutex_
};
