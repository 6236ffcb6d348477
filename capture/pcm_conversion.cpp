// Built with -O3 -fno-trapping-math (see CMakeLists.txt): the loops below
// then vectorise; they have no floating-point exceptions to preserve.
#include "capture/pcm_conversion.h"

#include <bit>

static_assert(std::endian::native == std::endian::little, "PCM is stored in host order");

namespace {
constexpr float kFullScale = 32767.0f;
constexpr float kPcmMax = 32767.0f;
constexpr float kPcmMin = -32768.0f;

// Saturated first, so that the rounding never leaves the 16-bit range.
int16_t ToPcm16(float sample) {
  float x = sample * kFullScale;
  x = x == x ? x : 0.0f;
  x = x > kPcmMin ? x : kPcmMin;
  x = x < kPcmMax ? x : kPcmMax;
  return static_cast<int16_t>(RoundHalfAway(x));
}
}  // namespace

void ConvertFrames(const uint8_t* source, uint32_t frames, const ChannelLayout& layout,
                   uint8_t* out) {
  const auto* __restrict in = reinterpret_cast<const float*>(source);
  auto* __restrict pcm = reinterpret_cast<int16_t*>(out);
  // Plain stereo, the common case: one run of samples in, one out.
  if (layout.channels == 2 && layout.left == 0 && layout.right == 1) {
    for (uint32_t i = 0; i < 2 * frames; ++i) pcm[i] = ToPcm16(in[i]);
    return;
  }
  for (uint32_t j = 0; j < frames; ++j) {
    const float* frame = in + j * layout.channels;
    pcm[2 * j] = ToPcm16(frame[layout.left]);
    pcm[2 * j + 1] = ToPcm16(frame[layout.right]);
  }
}
