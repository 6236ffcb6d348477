/*
 * Loads one destination line of a mixer with its source lines, and finds the control an id names
 * among all of them. LoadDestination has to read the line first, because the sources and the own
 * controls both start from that record. Reads and writes share Search, which offers the
 * destination's own controls and each source's as numbered sets.
 */
#include <cstdio>

#include "ui/main_window.h"
#include "mixer/mixer.h"

namespace {
constexpr int kNoSources = -2;
}

CMixerDestination::~CMixerDestination() = default;

int CMixerDestination::LoadDestination(uint32_t index, HMIXER mixerHandle) {
  destinationIndex = static_cast<int32_t>(index);
  handle = mixerHandle;
  line = MIXERLINEA{};
  line.cbStruct = sizeof(MIXERLINEA);
  line.dwDestination = index;
  if (mixerGetLineInfoA(handle, &line, MIXER_OBJECTF_HMIXER | MIXER_GETLINEINFOF_DESTINATION) !=
      MMSYSERR_NOERROR) {
    ShowCaptionedMessageBox("Error", "mixerGetLineInfo call failed!");
    controlCount = 0;
    return kMixerFailed;
  }
  printf("  Mixer destination %s (%s)\n", line.szName, line.szShortName);
  controlCount = line.cControls;
  int result = 0;
  const uint32_t type = line.dwComponentType;
  // Speakers destinations keep only their own controls.
  if (type != MIXERLINE_COMPONENTTYPE_DST_SPEAKERS) result = LoadSources();
  if (controlCount == 0 ||
      (type != MIXERLINE_COMPONENTTYPE_DST_SPEAKERS && type != MIXERLINE_COMPONENTTYPE_DST_WAVEIN &&
       type != MIXERLINE_COMPONENTTYPE_DST_VOICEIN)) {
    controlCount = 0;
    return result;
  }
  ownControls = std::make_unique<CMixerControl>();
  // Gives the count of own controls or a failure; the result of LoadSources is returned just for
  // destinations that keep none.
  return ownControls->LoadControls(line, handle);
}

int CMixerDestination::LoadSources() {
  if (handle == kNoMixerHandle) return kMixerFailed;
  sourceCount = line.cConnections;
  if (sourceCount == 0) return kNoSources;
  sourceLines = std::make_unique<MIXERLINEA[]>(sourceCount);
  sourceControls = std::make_unique<CMixerControl[]>(sourceCount);
  for (uint32_t s = 0; s < sourceCount; ++s) {
    MIXERLINEA& source = sourceLines[s];
    // The copy supplies the record size and destination index that the source query needs.
    source = line;
    source.dwSource = s;
    // A source that cannot be read keeps the destination's record and loads
    // no controls of its own.
    if (mixerGetLineInfoA(handle, &source, MIXER_OBJECTF_HMIXER | MIXER_GETLINEINFOF_SOURCE) !=
        MMSYSERR_NOERROR) {
      // LoadControls refuses a line without controls, so this set stays empty and Search passes
      // over it, while the source indexes still match.
      source.cControls = 0;
    }
    sourceControls[s].LoadControls(source, handle);
  }
  return 0;
}

template <typename Call>
int CMixerDestination::Search(uint32_t* size, Call call) {
  return SearchControlSets(sourceCount + 1, size, [&](uint32_t set, uint32_t* given) {
    // Set 0 is the destination's own controls and set n is source n - 1, so two sources make three
    // sets.
    CMixerControl* controls = set == 0 ? ownControls.get() : &sourceControls[set - 1];
    // An empty set answers like one that does not have the id.
    if (!controls || controls->controlCount == 0) return kMixerUnknownControl;
    return call(*controls, given);
  });
}

int CMixerDestination::GetControlValue(uint32_t id, void* buffer, uint32_t* size) {
  return Search(size, [&](CMixerControl& set, uint32_t* given) {
    return set.GetControlValue(id, buffer, given);
  });
}

int CMixerDestination::SetControlValue(uint32_t id, const void* buffer, uint32_t* size) {
  return Search(size, [&](CMixerControl& set, uint32_t* given) {
    return set.SetControlValue(id, buffer, given);
  });
}
