// Controls and lines of table-driven mixer devices for the tests.
#pragma once

#include <string>
#include <vector>

#include "mixer/mixer_table.h"

inline MixerTableControl Volume(uint32_t id) {
  return {.id = id, .type = MIXERCONTROL_CONTROLTYPE_VOLUME, .name = "Volume", .maximum = 65535};
}

inline MixerTableControl Mute(uint32_t id) {
  return {.id = id, .type = MIXERCONTROL_CONTROLTYPE_MUTE, .name = "Mute", .maximum = 1};
}

// A multiplexer choosing one of `items`.
inline MixerTableControl Mux(uint32_t id, std::vector<std::string> items) {
  return {.id = id,
          .type = MIXERCONTROL_CONTROLTYPE_MUX,
          .flags = MIXERCONTROL_CONTROLF_UNIFORM | MIXERCONTROL_CONTROLF_MULTIPLE,
          .name = "Source",
          .items = std::move(items)};
}

// Without `sources` the line is a leaf, as Source() makes it; a destination passes the lines that
// feed it. Both lists keep the caller's order.
inline MixerTableLine Line(uint32_t type, std::string name, std::vector<MixerTableControl> controls,
                           std::vector<MixerTableLine> sources = {}, uint32_t channels = 2) {
  // `name` fills two fields and is therefore copied, while each list goes to one field and can be
  // moved.
  return {.componentType = type,
          .name = name,
          .shortName = name,
          .channels = channels,
          .controls = std::move(controls),
          .sources = std::move(sources)};
}

// A source line with volume `firstId` and mute `firstId` + 1.
inline MixerTableLine Source(std::string name, uint32_t firstId) {
  // Each call uses up two ids: Source(name, 5) takes 5 and 6, so the next free one is 7.
  return Line(MIXERLINE_COMPONENTTYPE_SRC_UNDEFINED, std::move(name),
              {Volume(firstId), Mute(firstId + 1)});
}
