/*
 * Answers mixer queries from a table of destinations, source lines and controls, leaving a derived
 * back end to open devices and to read and write control values. The public calls take mutex_, and
 * those on an open mixer look its handle up in open_ before anything else. Lines are then found by
 * splitting the line id, controls by searching the table. Calls about control details check the
 * shape of the caller's record before they touch its buffer. Pointers to mixers, lines and
 * controls lead into the open mixer, so they may be used only while the mutex is held.
 */
#include "mixer/mixer_table.h"

#include <cstring>

// A stereo line gives 2 for a volume control, while a control with 3 multiple items gives 3
// whatever the channel count.
uint32_t MixerTableLine::ValueItems(const MixerTableControl& control) const {
  if (control.flags & MIXERCONTROL_CONTROLF_MULTIPLE) {
    return static_cast<uint32_t>(control.items.size());
  }
  return channels;
}

// `size` must be at least 1, because size - 1 would wrap at 0. With size 4, the bytes 61 62 C3 A9
// are first cut to 3; the byte at the cut, A9, is a continuation byte, so the length drops to 2
// and the field holds "ab" and two zeros.
void CopyMixerName(const std::string& text, char* field, size_t size) {
  size_t length = std::min(text.size(), size - 1);
  // Back up over continuation bytes of a character the cut would split.
  if (length < text.size()) {
    while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
  }
  memcpy(field, text.data(), length);
  // At least one byte is left to clear, which supplies the terminator.
  memset(field + length, 0, size - length);
}

namespace {

constexpr uint32_t kSourceShift = 16;
constexpr uint32_t kDestinationMask = 0xFFFF;

// Adding 1 keeps the upper half nonzero for a source: source 0 of destination 2 is 0x10002 and
// cannot be mistaken for destination 2 itself, whose id is 2.
uint32_t SourceLineId(uint32_t destination, uint32_t source) {
  return (source + 1) << kSourceShift | destination;
}

// The line with that id, or nullptr.
const MixerTableLine* FindLine(const MixerTableDevice& table, uint32_t lineId) {
  // Undoes SourceLineId: 0x10002 splits into destination 2 and upper half 1, which means
  // sources[0]. Both halves are range-checked because the id comes from the caller.
  const uint32_t destination = lineId & kDestinationMask;
  if (destination >= table.destinations.size()) return nullptr;
  const MixerTableLine& line = table.destinations[destination];
  const uint32_t source = lineId >> kSourceShift;
  if (source == 0) return &line;
  return source <= line.sources.size() ? &line.sources[source - 1] : nullptr;
}

// The line travels with the control because the channel count that shapes a value belongs to the
// line. Both stay null when nothing matches.
struct FoundControl {
  const MixerTableLine* line = nullptr;
  const MixerTableControl* control = nullptr;
};

// Looks at the line's own controls before descending into its sources. The first match wins, so
// ids must be unique across the whole device.
FoundControl FindControl(const MixerTableLine& line, uint32_t id) {
  for (const MixerTableControl& control : line.controls) {
    if (control.id == id) return {&line, &control};
  }
  for (const MixerTableLine& source : line.sources) {
    if (FoundControl found = FindControl(source, id); found.control) return found;
  }
  return {};
}

FoundControl FindControl(const MixerTableDevice& table, uint32_t id) {
  for (const MixerTableLine& destination : table.destinations) {
    if (FoundControl found = FindControl(destination, id); found.control) return found;
  }
  return {};
}

void FillLine(const MixerTableLine& from, uint32_t destination, uint32_t source, uint32_t lineId,
              MIXERLINEA* line) {
  // Only the fields assigned here change; unlike FillControl, this does not clear the caller's
  // structure first.
  line->dwDestination = destination;
  line->dwSource = source;
  line->dwLineID = lineId;
  line->dwComponentType = from.componentType;
  line->cChannels = from.channels;
  line->cConnections = static_cast<uint32_t>(from.sources.size());
  line->cControls = static_cast<uint32_t>(from.controls.size());
  CopyMixerName(from.shortName, line->szShortName, sizeof line->szShortName);
  CopyMixerName(from.name, line->szName, sizeof line->szName);
}

void FillControl(const MixerTableControl& from, MIXERCONTROLA* control) {
  memset(control, 0, sizeof *control);
  control->cbStruct = sizeof *control;
  control->dwControlID = from.id;
  control->dwControlType = from.type;
  control->fdwControl = from.flags;
  // This is the count ShapeMatches later expects back in cMultipleItems, including the 0 for
  // controls without multiple items.
  control->cMultipleItems =
      from.flags & MIXERCONTROL_CONTROLF_MULTIPLE ? static_cast<uint32_t>(from.items.size()) : 0;
  CopyMixerName(from.name, control->szShortName, sizeof control->szShortName);
  CopyMixerName(from.name, control->szName, sizeof control->szName);
  control->Bounds.dwMinimum = from.minimum;
  control->Bounds.dwMaximum = from.maximum;
  control->Metrics.cSteps = from.steps;
}

// The caller's channel count must be 1 or the line's; a control with several
// items takes exactly its item count.
bool ShapeMatches(const FoundControl& found, const MIXERCONTROLDETAILS& details) {
  // On a stereo line a volume control accepts 1 or 2 channels with cMultipleItems 0; a control
  // with 3 multiple items accepts only 1 channel with cMultipleItems 3.
  const bool multiple = found.control->flags & MIXERCONTROL_CONTROLF_MULTIPLE;
  if (multiple)
    return details.cChannels == 1 && details.cMultipleItems == found.control->items.size();
  return details.cMultipleItems == 0 &&
         (details.cChannels == 1 || details.cChannels == found.line->channels);
}

// The control a details record names in an open mixer, and the record's item
// count; an error when the mixer or the control is unknown or the record's
// shape does not fit the control.
MMRESULT FindDetailsControl(const TableMixer* open, const MIXERCONTROLDETAILS& details,
                            FoundControl* found, size_t* items) {
  // Accepting null lets callers pass the result of Find straight in.
  if (!open) return MMSYSERR_INVALHANDLE;
  *found = FindControl(open->table(), details.dwControlID);
  if (!found->control) return MIXERR_INVALCONTROL;
  // Must precede the item count, which sizes accesses to the caller's buffer: 2 channels give 2 *
  // 1, and 3 multiple items give 1 * 3.
  if (!ShapeMatches(*found, details)) return MMSYSERR_INVALPARAM;
  *items = details.cChannels * std::max<size_t>(1, details.cMultipleItems);
  return MMSYSERR_NOERROR;
}

}  // namespace

// The caller must hold mutex_ and keep it while using the result, since Close may destroy the
// mixer once the lock is free.
TableMixer* TableMixerPlatform::Find(HMIXER mixer) {
  auto open = open_.find(mixer);
  return open == open_.end() ? nullptr : open->second.get();
}

MMRESULT TableMixerPlatform::Open(HMIXER* mixer, uint32_t device, bool input,
                                  MixerCallbackWindow* window) {
  std::lock_guard lock(mutex_);
  std::unique_ptr<TableMixer> opened;
  const HMIXER handle = nextHandle_;
  if (const MMRESULT result = OpenDevice(device, input, window, handle, &opened)) return result;
  // Advanced only after a successful open, so a failed one leaves the number for the next attempt.
  ++nextHandle_;
  open_[handle] = std::move(opened);
  *mixer = handle;
  return MMSYSERR_NOERROR;
}

MMRESULT TableMixerPlatform::Close(HMIXER mixer) {
  // Declared outside the locked block so that the mixer's destructor runs after mutex_ is released
  // and cannot hold up other calls.
  std::unique_ptr<TableMixer> closed;
  {
    std::lock_guard lock(mutex_);
    auto open = open_.find(mixer);
    if (open == open_.end()) return MMSYSERR_INVALHANDLE;
    closed = std::move(open->second);
    open_.erase(open);
  }
  return MMSYSERR_NOERROR;
}

MMRESULT TableMixerPlatform::GetDevCaps(HMIXER mixer, MIXERCAPSA* caps) {
  std::lock_guard lock(mutex_);
  const TableMixer* open = Find(mixer);
  if (!open) return MMSYSERR_INVALHANDLE;
  memset(caps, 0, sizeof *caps);
  CopyMixerName(open->table().name, caps->szPname, sizeof caps->szPname);
  caps->cDestinations = static_cast<uint32_t>(open->table().destinations.size());
  return MMSYSERR_NOERROR;
}

MMRESULT TableMixerPlatform::GetLineInfo(HMIXER mixer, MIXERLINEA* line, uint32_t query) {
  std::lock_guard lock(mutex_);
  const TableMixer* open = Find(mixer);
  if (!open) return MMSYSERR_INVALHANDLE;
  const std::vector<MixerTableLine>& destinations = open->table().destinations;
  const uint32_t d = line->dwDestination;
  if (d >= destinations.size()) return MIXERR_INVALLINE;
  if (query == MIXER_GETLINEINFOF_DESTINATION) {
    FillLine(destinations[d], d, 0, d, line);
    return MMSYSERR_NOERROR;
  }
  // Any query other than the destination one ends up here and is answered as source dwSource of
  // destination dwDestination.
  const uint32_t s = line->dwSource;
  if (s >= destinations[d].sources.size()) return MIXERR_INVALLINE;
  FillLine(destinations[d].sources[s], d, s, SourceLineId(d, s), line);
  return MMSYSERR_NOERROR;
}

MMRESULT TableMixerPlatform::GetLineControls(HMIXER mixer, MIXERLINECONTROLSA* controls) {
  std::lock_guard lock(mutex_);
  const TableMixer* open = Find(mixer);
  if (!open) return MMSYSERR_INVALHANDLE;
  const MixerTableLine* line = FindLine(open->table(), controls->dwLineID);
  if (!line) return MIXERR_INVALLINE;
  // The count must equal the cControls reported by GetLineInfo, because the loop below fills
  // exactly that many entries of the caller's array.
  if (controls->cControls != line->controls.size()) return MMSYSERR_INVALPARAM;
  for (size_t i = 0; i < line->controls.size(); ++i) {
    FillControl(line->controls[i], &controls->pamxctrl[i]);
  }
  return MMSYSERR_NOERROR;
}

MMRESULT TableMixerPlatform::GetControlDetails(HMIXER mixer, MIXERCONTROLDETAILS* details,
                                               uint32_t query) {
  std::lock_guard lock(mutex_);
  TableMixer* open = Find(mixer);
  FoundControl found;
  size_t items = 0;
  if (const MMRESULT result = FindDetailsControl(open, *details, &found, &items)) return result;
  if (query == MIXER_GETCONTROLDETAILSF_LISTTEXT) {
    if (!found.control->IsList()) return MMSYSERR_INVALPARAM;
    auto* texts = static_cast<MIXERCONTROLDETAILS_LISTTEXTA*>(details->paDetails);
    for (size_t i = 0; i < items; ++i) {
      texts[i] = MIXERCONTROLDETAILS_LISTTEXTA{};
      CopyMixerName(found.control->items[i], texts[i].szName, sizeof texts[i].szName);
    }
    return MMSYSERR_NOERROR;
  }
  std::vector<uint32_t> value;
  if (const MMRESULT result = open->ReadValue(*found.line, *found.control, &value)) return result;
  // A longer value is fine: a one-channel request on a stereo control reads two items and copies
  // the first. A shorter one would make memcpy read past its end.
  if (value.size() < items) return MMSYSERR_ERROR;
  memcpy(details->paDetails, value.data(), items * sizeof(uint32_t));
  return MMSYSERR_NOERROR;
}

MMRESULT TableMixerPlatform::SetControlDetails(HMIXER mixer, const MIXERCONTROLDETAILS* details) {
  std::lock_guard lock(mutex_);
  TableMixer* open = Find(mixer);
  FoundControl found;
  size_t items = 0;
  if (const MMRESULT result = FindDetailsControl(open, *details, &found, &items)) return result;
  const auto* given = static_cast<const uint32_t*>(details->paDetails);
  // The back end gets a full value even from a one-channel request: with items 1, i % 1 is 0 and
  // each channel takes given[0]; with items 2, each channel takes its own.
  std::vector<uint32_t> value(found.line->ValueItems(*found.control));
  for (size_t i = 0; i < value.size(); ++i) value[i] = given[i % items];
  // Every item is checked before WriteValue, so a bad second channel does not leave the first one
  // changed. List controls skip the check, as their items are selections and not levels within
  // minimum and maximum.
  for (uint32_t item : value) {
    if (!found.control->IsList() &&
        (item < found.control->minimum || item > found.control->maximum)) {
      return MIXERR_INVALVALUE;
    }
  }
  return open->WriteValue(*found.line, *found.control, value);
}
