#include "mixer/mixer.h"

#include <cstdio>

#include "ui/main_window.h"

CMixer::CMixer() : deviceCount(mixerGetNumDevs()) {}

CMixer::~CMixer() {
  Close();
}

void CMixer::Close() {
  if (handle != kNoMixerHandle) mixerClose(handle);
  handle = kNoMixerHandle;
  destinations.reset();
  destinationCount = 0;
  chosenDestination = -1;
}

int CMixer::Open(uint32_t device, MixerCallbackWindow* window, bool input) {
  if (deviceCount == 0 || device >= deviceCount) return kMixerFailed;
  Close();
  const uint32_t flags =
      (input ? MIXER_OBJECTF_WAVEIN : MIXER_OBJECTF_WAVEOUT) | (window ? CALLBACK_WINDOW : 0);
  if (mixerOpen(&handle, device, window, flags) != MMSYSERR_NOERROR) {
    handle = kNoMixerHandle;
    return kMixerFailed;
  }
  const int loaded = LoadDestinations();
  if (loaded < 0) return loaded;

  int speakers = -1;
  int waveIn = -1;
  int voiceIn = -1;
  for (uint32_t d = 0; d < destinationCount; ++d) {
    const uint32_t type = destinations[d].line.dwComponentType;
    const int index = static_cast<int>(d);
    if (type == MIXERLINE_COMPONENTTYPE_DST_SPEAKERS && speakers < 0) speakers = index;
    if (type == MIXERLINE_COMPONENTTYPE_DST_WAVEIN && waveIn < 0) waveIn = index;
    if (type == MIXERLINE_COMPONENTTYPE_DST_VOICEIN && voiceIn < 0) voiceIn = index;
  }
  if (!input && speakers >= 0) {
    chosenDestination = speakers;
    printf("Mixer destination for output is SPEAKERS\n");
  } else if (input && waveIn >= 0) {
    chosenDestination = waveIn;
    printf("Mixer destination for input is WAVEIN\n");
  } else if (input && voiceIn >= 0) {
    chosenDestination = voiceIn;
    printf("Mixer destination for input is VOICEIN\n");
  }
  if (chosenDestination < 0) {
    printf("Warning: No suitable mixer destination found for %s\n", input ? "input" : "output");
    chosenDestination = static_cast<int32_t>(destinationCount) - 1;
  }
  return 0;
}

int CMixer::LoadDestinations() {
  if (mixerGetDevCapsA(handle, &caps, sizeof caps) != MMSYSERR_NOERROR) return kMixerFailed;
  printf("GetDestinationDetails: Mixer name %s\n", caps.szPname);
  destinationCount = caps.cDestinations;
  if (destinationCount == 0) {
    ShowCaptionedMessageBox("Error", "Mixer has no destinations!");
    return kMixerFailed;
  }
  destinations = std::make_unique<CMixerDestination[]>(destinationCount);
  int result = static_cast<int>(destinationCount);
  for (uint32_t d = 0; d < destinationCount; ++d) {
    const int loaded = destinations[d].LoadDestination(d, handle);
    if (loaded < 0) result = loaded;
  }
  return result;
}

int CMixer::GetCaps(MIXERCAPSA* out) const {
  if (deviceCount == 0) return kMixerFailed;
  *out = caps;
  return sizeof(MIXERCAPSA);
}

const CMixerDestination* CMixer::Destination(int destination) const {
  if (destination < 0 || static_cast<uint32_t>(destination) >= destinationCount) return nullptr;
  return &destinations[destination];
}

const CMixerControl* CMixer::SourceSet(int destination, int source) const {
  const CMixerDestination* found = Destination(destination);
  if (!found || source < 0 || static_cast<uint32_t>(source) >= found->sourceCount) return nullptr;
  return &found->sourceControls[source];
}

int CMixer::GetDestinationLine(int destination, MIXERLINEA* out) const {
  const CMixerDestination* found = Destination(destination);
  if (!found) return kMixerFailed;
  *out = found->line;
  return 0;
}

int CMixer::GetSourceLine(int destination, int source, MIXERLINEA* out) const {
  if (!SourceSet(destination, source)) return kMixerFailed;
  *out = destinations[destination].sourceLines[source];
  return 0;
}

int CMixer::GetSourceCount(int destination) const {
  const CMixerDestination* found = Destination(destination);
  return found ? static_cast<int>(found->sourceCount) : kMixerFailed;
}

int CMixer::GetDestinationControlCount(int destination) const {
  const CMixerDestination* found = Destination(destination);
  return found ? static_cast<int>(found->controlCount) : kMixerFailed;
}

int CMixer::GetSourceControlCount(int destination, int source) const {
  const CMixerControl* set = SourceSet(destination, source);
  return set ? static_cast<int>(set->controlCount) : kMixerFailed;
}

const CMixerControl* CMixer::DestinationSet(int destination) const {
  const CMixerDestination* found = Destination(destination);
  return found && found->controlCount > 0 ? found->ownControls.get() : nullptr;
}

bool CMixer::HasControl(const CMixerControl* set, int control) {
  return set && control >= 0 && static_cast<uint32_t>(control) < set->controlCount;
}

int CMixer::GetDestinationControl(int destination, int control, MIXERCONTROLA* out) const {
  const CMixerControl* set = DestinationSet(destination);
  if (!HasControl(set, control)) return kMixerFailed;
  *out = set->controls[control];
  return static_cast<int>(set->line.cChannels);
}

int CMixer::GetSourceControl(int destination, int source, int control, MIXERCONTROLA* out) const {
  const CMixerControl* set = SourceSet(destination, source);
  if (!HasControl(set, control)) return kMixerFailed;
  *out = set->controls[control];
  return static_cast<int>(set->line.cChannels);
}

int64_t CMixer::GetDestinationControlId(int destination, int control) const {
  const CMixerControl* set = DestinationSet(destination);
  if (!HasControl(set, control)) return kMixerFailed;
  return set->controls[control].dwControlID;
}

int64_t CMixer::GetSourceControlId(int destination, int source, int control) const {
  const CMixerControl* set = SourceSet(destination, source);
  if (!HasControl(set, control)) return kMixerFailed;
  return set->controls[control].dwControlID;
}

int CMixer::GetControlValue(uint32_t id, void* buffer, uint32_t* size) {
  return SearchControlSets(destinationCount, size, [&](uint32_t d, uint32_t* given) {
    return destinations[d].GetControlValue(id, buffer, given);
  });
}

int CMixer::SetControlValue(uint32_t id, const void* buffer, uint32_t* size) {
  return SearchControlSets(destinationCount, size, [&](uint32_t d, uint32_t* given) {
    return destinations[d].SetControlValue(id, buffer, given);
  });
}

int CMixer::GetDestinationControlValue(int destination, int control, void* buffer, uint32_t* size) {
  const int64_t id = GetDestinationControlId(destination, control);
  if (id < 0) return kMixerFailed;
  return destinations[destination].GetControlValue(static_cast<uint32_t>(id), buffer, size);
}

int CMixer::SetDestinationControlValue(int destination, int control, const void* buffer,
                                       uint32_t* size) {
  const int64_t id = GetDestinationControlId(destination, control);
  if (id < 0) return kMixerFailed;
  return destinations[destination].SetControlValue(static_cast<uint32_t>(id), buffer, size);
}

int CMixer::GetSourceControlValue(int destination, int source, int control, void* buffer,
                                  uint32_t* size) {
  const int64_t id = GetSourceControlId(destination, source, control);
  if (id < 0) return kMixerFailed;
  return destinations[destination].GetControlValue(static_cast<uint32_t>(id), buffer, size);
}
