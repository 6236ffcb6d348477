// ffprobe and ffmpeg as independent readers of recorded files.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

// Returns the command's standard output alone. The exit status is dropped, and a pipe that can't
// be opened gives an empty string.
inline std::string RunOutput(const std::string& command) {
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char chunk[4096];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, got);
    pclose(pipe);
  }
  return output;
}

// ffprobe's view of the first audio stream: sample_rate, channels, duration, bit_rate, ...
inline std::map<std::string, std::string> ProbeStream(const std::string& path) {
  std::map<std::string, std::string> fields;
  std::istringstream lines(
      RunOutput("ffprobe -v error -select_streams a:0 -show_entries "
                "stream=sample_rate,channels,duration,start_time,codec_name,bit_rate -of "
                "default=noprint_wrappers=1 '" +
                path + "'"));
  for (std::string line; std::getline(lines, line);) {
    const size_t equals = line.find('=');
    // Splits at the first '=', so "sample_rate=48000" becomes the field "sample_rate" with the
    // text "48000".
    if (equals != std::string::npos) fields[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return fields;
}

// The left channel as ffmpeg decodes it, scaled to -1..1.
inline std::vector<float> DecodeLeft(const std::string& path) {
  // `-ac 2` makes the output stereo for mono files too, so a frame is 4 bytes, the left sample
  // first.
  const std::string pcm =
      RunOutput("ffmpeg -v error -i '" + path + "' -f s16le -acodec pcm_s16le -ac 2 -");
  std::vector<float> left;
  for (size_t i = 0; i + 3 < pcm.size(); i += 4) {
    // The bytes go through uint8_t so that a low byte of 0x80 or more isn't sign-extended over the
    // high one. Bytes 00 C0 give 0xC000, which is -16384, or -0.5 after scaling.
    const auto value =
        static_cast<int16_t>(static_cast<uint8_t>(pcm[i]) | static_cast<uint8_t>(pcm[i + 1]) << 8);
    left.push_back(static_cast<float>(value) / 32768.0f);
  }
  return left;
}

// A file that can't be opened reads as empty.
inline std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}
