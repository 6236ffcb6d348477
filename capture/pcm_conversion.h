// Conversion of captured 32-bit float frames into the 16-bit stereo PCM of
// the stream buffers.
#pragma once

#include <cstdint>

// Rounds half away from zero (2.5 gives 3, -2.5 gives -3), in double precision.
inline int32_t RoundHalfAway(float value) {
  return static_cast<int32_t>(static_cast<double>(value) + (value > 0 ? 0.5 : -0.5));
}

// Which samples of a captured frame become left and right, in floats from
// the frame's start. A one-channel frame gives its sample to both sides.
struct ChannelLayout {
  uint32_t channels;
  uint32_t left;
  uint32_t right;
};

// Converts `frames` frames of 32-bit floats at `source` into 16-bit stereo
// frames (4 bytes each, little-endian, left first) at `out`: each sample
// times 32767, rounded half away from zero and saturated at the 16-bit
// range; NaN becomes 0. `source` is float-aligned, `out` 16-bit aligned, and
// they do not overlap.
void ConvertFrames(const uint8_t* source, uint32_t frames, const ChannelLayout& layout,
                   uint8_t* out);
