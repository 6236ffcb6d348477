// The model of one wave mixer device: CMixer opens the mixer of a wave output
// or wave input device, picks the destination line that carries playback or
// recording, loads that destination's own controls, its source lines and
// their controls, and reads and writes control values by control id.
//
// User-interface thread only. Value operations return 0 or more on success,
// -1 on failure (the platform refused, or a write to a control whose value
// was never read), -2 when the buffer is too small (the needed size is
// written back into the size argument) and -3 when the control id is unknown.
// A multiplexer's value is the text of its selected item, and a multiplexer is
// written by the text of the item to select.
#pragma once

#include <cstdint>
#include <memory>

#include "mixer/mixer_platform.h"

inline constexpr int kMixerFailed = -1;
inline constexpr int kMixerBufferTooSmall = -2;
inline constexpr int kMixerUnknownControl = -3;

// Asks control sets 0 to count - 1 in order, each with the caller's size,
// through ask(set, size): the first answer that is not negative, or that the
// buffer is too small, ends the search and its size goes back to the caller.
// Without one: -1 when some set failed, else -3 with the size set to 0.
template <typename Ask>
int SearchControlSets(uint32_t count, uint32_t* size, Ask ask) {
  int result = kMixerUnknownControl;
  for (uint32_t set = 0; set < count; ++set) {
    uint32_t given = *size;
    const int answer = ask(set, &given);
    if (answer >= 0 || answer == kMixerBufferTooSmall) {
      *size = given;
      return answer;
    }
    if (answer != kMixerUnknownControl) result = answer;
  }
  if (result == kMixerUnknownControl) *size = 0;
  return result;
}

// The controls of one line, with a value buffer per control.
class CMixerControl {
 public:
  CMixerControl() = default;
  virtual ~CMixerControl();
  CMixerControl(const CMixerControl&) = delete;
  CMixerControl& operator=(const CMixerControl&) = delete;

  // Reads the line's control records and prepares their value buffers;
  // controlCount, or -1 when the line has no controls, the set is loaded
  // already, the records cannot be read or a control is of a class without
  // values here (meter, number, time).
  int LoadControls(const MIXERLINEA& mixerLine, HMIXER mixerHandle);
  int GetControlValue(uint32_t id, void* buffer, uint32_t* size);
  int SetControlValue(uint32_t id, const void* buffer, uint32_t* size);

 private:
  friend class CMixer;
  friend class CMixerDestination;

  int PrepareDetails(uint32_t index);
  // The index of the control with that id, or -1.
  int Find(uint32_t id) const;
  uint32_t NeededSize(uint32_t index) const;
  bool IsBooleanList(uint32_t index) const;
  // The item texts of list control `index`; false when the platform refused.
  bool ReadItemTexts(uint32_t index, std::unique_ptr<MIXERCONTROLDETAILS_LISTTEXTA[]>* texts);

  HMIXER handle = kNoMixerHandle;
  uint32_t controlCount = 0;
  MIXERLINEA line{};
  MIXERLINECONTROLSA lineControls{};
  std::unique_ptr<uint8_t[]> valueRead;
  std::unique_ptr<MIXERCONTROLA[]> controls;
  // paDetails of each is a value buffer owned by this set.
  std::unique_ptr<MIXERCONTROLDETAILS[]> details;
};

// One destination line with its source lines and their control sets.
class CMixerDestination {
 public:
  CMixerDestination() = default;
  virtual ~CMixerDestination();
  CMixerDestination(const CMixerDestination&) = delete;
  CMixerDestination& operator=(const CMixerDestination&) = delete;

  // Reads destination `index`, its sources (unless it is a speakers line) and
  // the controls; negative on failure.
  int LoadDestination(uint32_t index, HMIXER mixerHandle);
  // Asks its own controls, then each source's in order.
  int GetControlValue(uint32_t id, void* buffer, uint32_t* size);
  int SetControlValue(uint32_t id, const void* buffer, uint32_t* size);

 private:
  friend class CMixer;

  int LoadSources();
  // Set 0 is its own, set s + 1 that of source s; sets without controls are skipped.
  template <typename Call>
  int Search(uint32_t* size, Call call);

  uint32_t sourceCount = 0;
  uint32_t controlCount = 0;
  int32_t destinationIndex = -1;
  HMIXER handle = kNoMixerHandle;
  MIXERLINEA line{};
  std::unique_ptr<MIXERLINEA[]> sourceLines;
  std::unique_ptr<CMixerControl> ownControls;
  std::unique_ptr<CMixerControl[]> sourceControls;
};

class CMixer {
 public:
  // Reads the number of mixer devices.
  CMixer();
  virtual ~CMixer();
  CMixer(const CMixer&) = delete;
  CMixer& operator=(const CMixer&) = delete;

  // Opens the mixer of wave output device (input false) or wave input device
  // `device`, reporting changes to `window` when given, and picks the
  // destination. 0, or negative on failure.
  int Open(uint32_t device, MixerCallbackWindow* window, bool input);
  // sizeof(MIXERCAPSA), or -1 without mixer devices.
  int GetCaps(MIXERCAPSA* out) const;
  int GetDestinationLine(int destination, MIXERLINEA* out) const;
  int GetSourceLine(int destination, int source, MIXERLINEA* out) const;
  int GetSourceCount(int destination) const;
  int GetDestinationControlCount(int destination) const;
  int GetSourceControlCount(int destination, int source) const;
  // The line's channel count, or -1.
  int GetDestinationControl(int destination, int control, MIXERCONTROLA* out) const;
  int GetSourceControl(int destination, int source, int control, MIXERCONTROLA* out) const;
  // The control's id, or -1.
  int64_t GetDestinationControlId(int destination, int control) const;
  int64_t GetSourceControlId(int destination, int source, int control) const;
  // By id, in any destination.
  int GetControlValue(uint32_t id, void* buffer, uint32_t* size);
  int SetControlValue(uint32_t id, const void* buffer, uint32_t* size);
  int GetDestinationControlValue(int destination, int control, void* buffer, uint32_t* size);
  int SetDestinationControlValue(int destination, int control, const void* buffer, uint32_t* size);
  int GetSourceControlValue(int destination, int source, int control, void* buffer, uint32_t* size);

  // The destination picked at open; -1 while none is open.
  int32_t chosenDestination = -1;

 private:
  int LoadDestinations();
  void Close();
  const CMixerDestination* Destination(int destination) const;
  // The control set of a destination line (when it has controls) or of a
  // source line, or nullptr.
  const CMixerControl* DestinationSet(int destination) const;
  const CMixerControl* SourceSet(int destination, int source) const;
  static bool HasControl(const CMixerControl* set, int control);

  uint32_t deviceCount = 0;
  uint32_t destinationCount = 0;
  MIXERCAPSA caps{};
  HMIXER handle = kNoMixerHandle;
  std::unique_ptr<CMixerDestination[]> destinations;
};
