/*
 * Feeds samples to one WavWriter at a time, opening a file at the first Write() and a new one when
 * the rate differs from the open file's. files_ holds the number of the latest file, and names are
 * derived from it when they are needed. Errors are printed here and returned as -1.
 */
#include "listen/wav_output.h"

#include <cstdio>

std::string NumberedWavPath(const std::string& path, int index) {
  if (index <= 1) return path;
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  // A dot in a directory name is no extension: "a.b/out" becomes "a.b/out-2".
  const bool hasExtension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  const size_t at = hasExtension ? dot : path.size();
  return path.substr(0, at) + "-" + std::to_string(index) + path.substr(at);
}

int WavOutput::Write(const int16_t* samples, int frames, int rate) {
  if (writer_.open() && writer_.rate() != rate) {
    const std::string next = NumberedWavPath(path_, files_ + 1);
    printf("Sample rate changed from %d to %d Hz: %s ends, the stream goes on in %s\n",
           writer_.rate(), rate, NumberedWavPath(path_, files_).c_str(), next.c_str());
    // Even a failed Close() leaves the writer closed, so the next Write() starts the new file.
    if (Close() != 0) return -1;
  }
  if (!writer_.open()) {
    const std::string name = NumberedWavPath(path_, ++files_);
    if (writer_.Open(name, rate) != 0) {
      printf("Cannot create %s\n", name.c_str());
      return -1;
    }
    printf("Writing %s at %d Hz\n", name.c_str(), rate);
  }
  if (writer_.Write(samples, frames) != 0) {
    printf("Write error on %s\n", NumberedWavPath(path_, files_).c_str());
    return -1;
  }
  return 0;
}

int WavOutput::Close() {
  // Covers the destructor's call after an explicit Close().
  if (!writer_.open()) return 0;
  const std::string name = NumberedWavPath(path_, files_);
  const uint64_t frames = writer_.frames();
  const int rate = writer_.rate();
  if (writer_.Close() != 0) {
    printf("Write error on %s\n", name.c_str());
    return -1;
  }
  printf("Wrote %s: %llu frames at %d Hz\n", name.c_str(), static_cast<unsigned long long>(frames),
         rate);
  return 0;
}
