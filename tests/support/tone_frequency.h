// The frequency of a tone, from the spacing of its rising zero crossings.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <string>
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

// The same from the median spacing of rising zero crossings (placed between
// samples by linear interpolation): unmoved by the odd glitch that a loaded
// sound server puts into a stream, where the mean spacing shifts.
inline double SteadyToneFrequency(const std::vector<float>& samples, double rate) {
  std::vector<double> periods;
  double previous = -1;
  for (size_t i = 1; i < samples.size(); ++i) {
    if (samples[i - 1] < 0 && samples[i] >= 0) {
      const double crossing =
          static_cast<double>(i - 1) + samples[i - 1] / (samples[i - 1] - samples[i]);
      if (previous >= 0) periods.push_back(crossing - previous);
      previous = crossing;
    }
  }
  if (periods.empty()) return 0;
  std::nth_element(periods.begin(), periods.begin() + periods.size() / 2, periods.end());
  return rate / periods[periods.size() / 2];
}

// What a capture holds, for a failure message: enough to tell a tone with
// gaps from one garbled throughout (samples out of step) or from silence.
inline std::string DescribeTone(const std::vector<float>& samples, double rate) {
  float peak = 0;
  size_t silent = 0;
  size_t runs = 0;
  size_t longest = 0;
  size_t run = 0;
  for (float sample : samples) {
    peak = std::max(peak, std::abs(sample));
    if (sample != 0) {
      run = 0;
      continue;
    }
    ++silent;
    if (run++ == 0) ++runs;
    longest = std::max(longest, run);
  }
  char text[200];
  snprintf(text, sizeof text,
           "%zu samples, peak %.3f, %zu silent in %zu runs (longest %zu), tone %.1f Hz by its mean "
           "spacing, %.1f Hz by its median",
           samples.size(), peak, silent, runs, longest, ToneFrequency(samples, rate),
           SteadyToneFrequency(samples, rate));
  return text;
}
