/*
 * Holds the controls of one mixer line and moves their values between a caller's buffer and the
 * mixer by control id. LoadControls fetches the control records and prepares a details record for
 * each, with a value buffer this object owns and later calls reuse. A read fills that buffer and
 * copies it out; a write fills it from the caller and sends it. For boolean lists callers see the
 * text of a selected item instead, translated to and from one flag per item. A control must have
 * been read successfully before it can be written.
 */
#include <cstdio>
#include <cstring>
#include <string_view>

#include "mixer/mixer.h"

namespace {
constexpr uint32_t kItemSize = sizeof(uint32_t);
}

CMixerControl::~CMixerControl() {
  if (!details) return;
  // Cast back to the type it was allocated as, since paDetails is a void pointer; entries never
  // prepared are null, which delete[] accepts.
  for (uint32_t i = 0; i < controlCount; ++i) delete[] static_cast<uint8_t*>(details[i].paDetails);
}

int CMixerControl::LoadControls(const MIXERLINEA& mixerLine, HMIXER mixerHandle) {
  // A second load is refused, even after one that failed while preparing details, because controls
  // is set by then.
  if (mixerLine.cControls == 0 || controls) return kMixerFailed;
  const uint32_t count = mixerLine.cControls;
  auto records = std::make_unique<MIXERCONTROLA[]>(count);
  MIXERLINECONTROLSA query{sizeof(MIXERLINECONTROLSA), mixerLine.dwLineID, count,
                           sizeof(MIXERCONTROLA), records.get()};
  if (mixerGetLineControlsA(mixerHandle, &query, MIXER_GETLINECONTROLSF_ALL) != MMSYSERR_NOERROR) {
    return kMixerFailed;
  }
  handle = mixerHandle;
  controlCount = count;
  line = mixerLine;
  lineControls = query;
  // Moving the pointer leaves the array where it is, so the address kept in lineControls stays
  // valid.
  controls = std::move(records);
  printf("GetControlInfo: Mixer line %s\n", line.szName);
  valueRead = std::make_unique<uint8_t[]>(count);
  details = std::make_unique<MIXERCONTROLDETAILS[]>(count);
  for (uint32_t i = 0; i < count; ++i) {
    // Stops at the first control of an unsupported class; it and those after it keep a null
    // paDetails, which GetControlValue checks.
    if (PrepareDetails(i) < 0) return kMixerFailed;
  }
  return static_cast<int>(controlCount);
}

int CMixerControl::PrepareDetails(uint32_t index) {
  const MIXERCONTROLA& control = controls[index];
  MIXERCONTROLDETAILS& prepared = details[index];
  const bool multiple = control.fdwControl & MIXERCONTROL_CONTROLF_MULTIPLE;
  // A multiple control counts as one channel: a list of three items takes 1 x 3 x 4 = 12 bytes, a
  // stereo fader 2 x 4 = 8.
  const uint32_t channels = multiple ? 1 : line.cChannels;
  const uint32_t items = multiple ? control.cMultipleItems : 0;
  uint32_t itemSize = kItemSize;
  uint32_t bufferSize = 0;
  switch (control.dwControlType & MIXERCONTROL_CT_CLASS_MASK) {
    case MIXERCONTROL_CT_CLASS_CUSTOM:
      // One block of the custom size, as a single channel.
      itemSize = control.Metrics.cbCustomData;
      bufferSize = itemSize;
      prepared.cChannels = 1;
      break;
    case MIXERCONTROL_CT_CLASS_SWITCH:
    case MIXERCONTROL_CT_CLASS_SLIDER:
    case MIXERCONTROL_CT_CLASS_FADER:
      bufferSize = channels * kItemSize;
      prepared.cChannels = static_cast<uint16_t>(channels);
      break;
    case MIXERCONTROL_CT_CLASS_LIST:
      bufferSize = channels * items * kItemSize;
      prepared.cChannels = static_cast<uint16_t>(channels);
      break;
    default:
      return kMixerFailed;
  }
  prepared.cbStruct = sizeof(MIXERCONTROLDETAILS);
  prepared.dwControlID = 0;
  prepared.cMultipleItems = static_cast<uint16_t>(items);
  prepared.cbDetails = itemSize;
  prepared.paDetails = new uint8_t[bufferSize]();
  return 0;
}

int CMixerControl::Find(uint32_t id) const {
  for (uint32_t i = 0; i < controlCount; ++i) {
    if (controls[i].dwControlID == id) return static_cast<int>(i);
  }
  return -1;
}

uint32_t CMixerControl::NeededSize(uint32_t index) const {
  const MIXERCONTROLDETAILS& prepared = details[index];
  const uint32_t size = prepared.cbDetails * prepared.cChannels;
  return prepared.cMultipleItems ? size * prepared.cMultipleItems : size;
}

bool CMixerControl::IsBooleanList(uint32_t index) const {
  // All bits of the mask must be set: the volume type 0x50030001 leaves 0x50010001 and so is not a
  // list.
  return (controls[index].dwControlType & MIXERCONTROL_CT_BOOLEAN_LIST) ==
         MIXERCONTROL_CT_BOOLEAN_LIST;
}

bool CMixerControl::ReadItemTexts(uint32_t index,
                                  std::unique_ptr<MIXERCONTROLDETAILS_LISTTEXTA[]>* texts) {
  // Works on a copy, so the prepared record keeps its own item size and buffer. The id is copied
  // too, which is why callers set dwControlID first.
  MIXERCONTROLDETAILS query = details[index];
  const uint32_t count = query.cChannels * query.cMultipleItems;
  *texts = std::make_unique<MIXERCONTROLDETAILS_LISTTEXTA[]>(count);
  query.cbDetails = sizeof(MIXERCONTROLDETAILS_LISTTEXTA);
  query.paDetails = texts->get();
  return mixerGetControlDetailsA(handle, &query, MIXER_GETCONTROLDETAILSF_LISTTEXT) ==
         MMSYSERR_NOERROR;
}

int CMixerControl::GetControlValue(uint32_t id, void* buffer, uint32_t* size) {
  const int found = Find(id);
  if (found < 0) {
    *size = 0;
    return kMixerUnknownControl;
  }
  const auto index = static_cast<uint32_t>(found);
  MIXERCONTROLDETAILS& value = details[index];
  // A control of a class without values here was never prepared.
  if (!value.paDetails) return kMixerFailed;
  const uint32_t needed = NeededSize(index);
  // For a list this counts the flags, not the text: three items ask for 12 bytes, and a name of up
  // to 11 characters then fits.
  if (*size < needed) {
    *size = needed;
    return kMixerBufferTooSmall;
  }
  // Leaves an empty text when no item is selected or none fits.
  memset(buffer, 0, *size);
  value.dwControlID = id;
  if (IsBooleanList(index)) {
    std::unique_ptr<MIXERCONTROLDETAILS_LISTTEXTA[]> texts;
    if (!ReadItemTexts(index, &texts) ||
        mixerGetControlDetailsA(handle, &value, MIXER_GETCONTROLDETAILSF_VALUE) !=
            MMSYSERR_NOERROR) {
      return kMixerFailed;
    }
    // The text of the last selected item that fits.
    auto* text = static_cast<char*>(buffer);
    const auto* selected = static_cast<const uint32_t*>(value.paDetails);
    for (uint32_t i = 0; i < value.cChannels * value.cMultipleItems; ++i) {
      if (selected[i] && strlen(texts[i].szName) < *size) strcpy(text, texts[i].szName);
    }
  } else {
    if (mixerGetControlDetailsA(handle, &value, MIXER_GETCONTROLDETAILSF_VALUE) !=
        MMSYSERR_NOERROR) {
      return kMixerFailed;
    }
    memcpy(buffer, value.paDetails, needed);
  }
  valueRead[index] = 1;
  return 0;
}

int CMixerControl::SetControlValue(uint32_t id, const void* buffer, uint32_t* size) {
  const int found = Find(id);
  if (found < 0) {
    *size = 0;
    return kMixerUnknownControl;
  }
  const auto index = static_cast<uint32_t>(found);
  // Set by a successful GetControlValue, so it also implies that the value buffer exists.
  if (!valueRead[index]) return kMixerFailed;
  const uint32_t needed = NeededSize(index);
  if (*size < needed) {
    *size = needed;
    return kMixerBufferTooSmall;
  }
  MIXERCONTROLDETAILS& value = details[index];
  value.dwControlID = id;
  if (IsBooleanList(index)) {
    std::unique_ptr<MIXERCONTROLDETAILS_LISTTEXTA[]> texts;
    if (!ReadItemTexts(index, &texts)) return kMixerFailed;
    const auto* given = static_cast<const char*>(buffer);
    // The length is bounded, so a text filling the whole buffer needs no terminating 0.
    const std::string_view wanted(given, strnlen(given, *size));
    auto* selected = static_cast<uint32_t*>(value.paDetails);
    bool matched = false;
    for (uint32_t i = 0; i < value.cChannels * value.cMultipleItems; ++i) {
      // Every flag is rewritten, which clears the earlier selection; items with equal texts are
      // all set.
      selected[i] = wanted == texts[i].szName ? 1 : 0;
      matched = matched || selected[i];
    }
    if (!matched) {
      printf("Could not set input multiplexer source '%.*s', not found\n",
             static_cast<int>(wanted.size()), wanted.data());
      // An unknown text sends nothing to the mixer and still counts as success.
      return 0;
    }
  } else {
    memcpy(value.paDetails, buffer, needed);
  }
  return mixerSetControlDetails(handle, &value, MIXER_SETCONTROLDETAILSF_VALUE) == MMSYSERR_NOERROR
             ? 0
             : kMixerFailed;
}
