// What the back ends share: a mixer device described as a table of
// destinations, source lines and controls, and a platform that answers every
// query about names, lines and controls from the table, leaving only the
// values of controls (and opening) to the back end.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mixer/mixer_platform.h"

struct MixerTableControl {
  uint32_t id = 0;
  uint32_t type = 0;
  uint32_t flags = 0;
  std::string name{};
  uint32_t minimum = 0;
  uint32_t maximum = 0;
  uint32_t steps = 0;
  std::vector<std::string> items{};  // item texts of a list control

  bool IsList() const { return (type & MIXERCONTROL_CT_CLASS_MASK) == MIXERCONTROL_CT_CLASS_LIST; }
};

struct MixerTableLine {
  uint32_t componentType = MIXERLINE_COMPONENTTYPE_SRC_UNDEFINED;
  std::string name{};
  std::string shortName{};
  uint32_t channels = 1;
  std::vector<MixerTableControl> controls{};
  std::vector<MixerTableLine> sources{};  // of a destination

  // Items of a control's value: one per item for a control with several
  // items, else one per channel.
  uint32_t ValueItems(const MixerTableControl& control) const;
};

struct MixerTableDevice {
  std::string name{};
  std::vector<MixerTableLine> destinations{};
};

// Copies text into a fixed field of `size` bytes, cut at a character
// boundary so that the field holds valid UTF-8 and a terminating 0.
void CopyMixerName(const std::string& text, char* field, size_t size);

// One open mixer: its table and the live values of its controls.
class TableMixer {
 public:
  explicit TableMixer(MixerTableDevice table) : table_(std::move(table)) {}
  virtual ~TableMixer() = default;
  TableMixer(const TableMixer&) = delete;
  TableMixer& operator=(const TableMixer&) = delete;

  const MixerTableDevice& table() const { return table_; }

  // The whole value of `control` on `line`: line.ValueItems(control) items.
  virtual MMRESULT ReadValue(const MixerTableLine& line, const MixerTableControl& control,
                             std::vector<uint32_t>* value) = 0;
  virtual MMRESULT WriteValue(const MixerTableLine& line, const MixerTableControl& control,
                              const std::vector<uint32_t>& value) = 0;

 private:
  const MixerTableDevice table_;
};

// Line ids: destination d is d, source s of destination d is (s + 1) << 16 | d.
class TableMixerPlatform : public MixerPlatform {
 public:
  MMRESULT Open(HMIXER* mixer, uint32_t device, bool input, MixerCallbackWindow* window) override;
  MMRESULT Close(HMIXER mixer) override;
  MMRESULT GetDevCaps(HMIXER mixer, MIXERCAPSA* caps) override;
  MMRESULT GetLineInfo(HMIXER mixer, MIXERLINEA* line, uint32_t query) override;
  MMRESULT GetLineControls(HMIXER mixer, MIXERLINECONTROLSA* controls) override;
  // A value query for one channel of a control that has several gives the
  // first channel's items.
  MMRESULT GetControlDetails(HMIXER mixer, MIXERCONTROLDETAILS* details, uint32_t query) override;
  // A value for one channel of a control that has several sets every channel.
  MMRESULT SetControlDetails(HMIXER mixer, const MIXERCONTROLDETAILS* details) override;

 protected:
  // Opens the device; `handle` is the handle the mixer will have (control
  // ids may be derived from it).
  virtual MMRESULT OpenDevice(uint32_t device, bool input, MixerCallbackWindow* window,
                              HMIXER handle, std::unique_ptr<TableMixer>* mixer) = 0;

 private:
  TableMixer* Find(HMIXER mixer);

  std::mutex mutex_;
  std::map<HMIXER, std::unique_ptr<TableMixer>> open_;
  HMIXER nextHandle_ = 1;
};
