// The frequency of a tone, from the spacing of its rising zero crossings.
#pragma once

#include <cstddef>
#include <vector>

inline double ToneFrequency(const std::vector<float>& samples, double rate) {
  size_t first = 0;
  size_t last = 0;
  size_t crossings = 0;
  for (size_t i = 1; i < samples.size(); ++i) {
    if (samples[i - 1] < 0 && samples[i] >= 0) {
      if (crossings++ == 0) first = i;
      last = i;
    }
  }
  if (crossings < 2) return 0;
  return static_cast<double>(crossings - 1) * rate / static_cast<double>(last - first);
}
