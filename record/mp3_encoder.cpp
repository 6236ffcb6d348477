/*
 * Loads the encoder library at run time, resolves its entry points into one table and drives a
 * single stream through it. LoadLameEncoderFrom has to succeed before the stream functions do
 * anything; then OpenMp3Stream creates the stream and its output buffer, EncodeMp3Chunk fills the
 * buffer and writes it to the file, and CloseMp3Stream flushes, closes and tags. They share the
 * table, the handle and the buffer without a lock of their own.
 */
#include "record/mp3_encoder.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

#include "record/record_boxes.h"
#include "ui/main_window.h"

#ifndef ECHOPLUME_LAME_HELP_URL
#error "ECHOPLUME_LAME_HELP_URL must name the page that explains how to install the encoder"
#endif

namespace {
constexpr uint32_t kVbrFloorKbps = 160;
constexpr int32_t kVbrPreset = 4;

struct LameEntryPoints {
  decltype(&beInitStream) initStream = nullptr;
  decltype(&beEncodeChunk) encodeChunk = nullptr;
  decltype(&beDeinitStream) deinitStream = nullptr;
  decltype(&beCloseStream) closeStream = nullptr;
  decltype(&beVersion) version = nullptr;
  decltype(&beWriteVBRHeader) writeVbrHeader = nullptr;
  decltype(&beWriteInfoTag) writeInfoTag = nullptr;  // may be missing
};

// Process-wide, created once and never released.
bool loaded = false;
LameEntryPoints lame;
HBE_STREAM stream = nullptr;
uint8_t* output = nullptr;  // set exactly while a stream is open
uint32_t outputBytes = 0;

template <typename Function>
void Find(void* library, const char* name, Function* function) {
  *function = reinterpret_cast<Function>(dlsym(library, name));
}

bool WriteAll(int file, const uint8_t* bytes, uint32_t count) {
  return write(file, bytes, count) == static_cast<ssize_t>(count);
}

// Leaves the handle set, since CloseMp3Stream still names the stream by it when asking for the
// tag.
void EndStream() {
  lame.closeStream(stream);
  delete[] output;
  output = nullptr;
}
}  // namespace

BE_CONFIG Mp3Config(int channels, int sampleRate, int bitrate) {
  BE_CONFIG config;
  // Zero is a setting for fields not assigned below: nVBRQuality 0 asks for the best VBR quality
  // and dwMaxBitrate 0 for no upper limit.
  memset(&config, 0, sizeof config);
  const bool vbr = bitrate == 0;
  config.dwConfig = BE_CONFIG_LAME;
  config.dwStructVersion = CURRENT_STRUCT_VERSION;
  config.dwStructSize = sizeof config;
  config.dwSampleRate = static_cast<uint32_t>(sampleRate);
  config.nMode = channels == 1 ? BE_MP3_MODE_MONO : BE_MP3_MODE_JSTEREO;
  // A bitrate of 0 gives VBR with a floor of 160 kbit/s; 192 gives CBR at 192.
  config.dwBitrate = vbr ? kVbrFloorKbps : static_cast<uint32_t>(bitrate);
  config.nPreset = vbr ? kVbrPreset : LQP_NOPRESET;
  config.dwMpegVersion = MPEG1;
  config.bOriginal = 1;
  config.bWriteVBRHeader = 1;
  config.bEnableVBR = vbr ? 1 : 0;
  config.bNoRes = 1;
  return config;
}

std::string InstalledLameLibrary() {
  char self[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return {};
  std::string folder(self, static_cast<size_t>(length));
  // /opt/app/bin/tool becomes /opt/app/bin, and the result
  // /opt/app/bin/../lib/echoplume/liblame_enc.so.
  folder.erase(folder.rfind('/'));
  return folder + "/../lib/echoplume/" + kLameLibraryName;
}

int LoadLameEncoder() {
  return LoadLameEncoderFrom({kLameLibraryName, InstalledLameLibrary()});
}

int LoadLameEncoderFrom(const std::vector<std::string>& places) {
  if (loaded) return 0;
  void* library = nullptr;
  for (const std::string& place : places) {
    // The first place that loads ends the search, even if its entry points then turn out
    // incomplete.
    if (!place.empty() && (library = dlopen(place.c_str(), RTLD_NOW | RTLD_LOCAL))) break;
  }
  if (!library) {
    ShowMessageBox(
        "Error loading liblame_enc.so. To use the MP3 save function please download and install "
        "LAME MP3, see %s (or save audio as WAV)",
        ECHOPLUME_LAME_HELP_URL);
    return -1;
  }
  LameEntryPoints found;
  Find(library, "beInitStream", &found.initStream);
  Find(library, "beEncodeChunk", &found.encodeChunk);
  Find(library, "beDeinitStream", &found.deinitStream);
  Find(library, "beCloseStream", &found.closeStream);
  Find(library, "beVersion", &found.version);
  Find(library, "beWriteVBRHeader", &found.writeVbrHeader);
  Find(library, "beWriteInfoTag", &found.writeInfoTag);
  if (!found.initStream || !found.encodeChunk || !found.deinitStream || !found.closeStream ||
      !found.version || !found.writeVbrHeader) {
    ShowMessageBox("Unable to get all LAME interfaces, check liblame_enc.so");
    return -1;
  }
  // Published only once the required entry points are all there, so the stream functions need to
  // test just the optional writeInfoTag for null.
  lame = found;
  loaded = true;
  return 0;
}

int OpenMp3Stream(int channels, int sampleRate, int bitrate) {
  if (!loaded) return 0;
  const BE_CONFIG config = Mp3Config(channels, sampleRate, bitrate);
  uint32_t samplesPerChunk = 0;
  const BE_ERR result = lame.initStream(&config, &samplesPerChunk, &outputBytes, &stream);
  if (result != BE_ERR_SUCCESSFUL) {
    fprintf(stderr, "Error opening encoding stream (%lu)", static_cast<unsigned long>(result));
    ShowRecordBox("Error opening encoding stream");
    return -1;
  }
  output = new (std::nothrow) uint8_t[outputBytes];
  if (!output) {
    printf("Out of memory\n");
    // The library's stream is already open and must be closed here, as CloseMp3Stream does nothing
    // while output is null.
    lame.closeStream(stream);
    return -1;
  }
  return 0;
}

int EncodeMp3Chunk(int file, const uint8_t* data, int length) {
  if (!loaded) return 0;
  if (!output) return -1;
  uint32_t bytes = 0;
  // length is in bytes: 1352 are 676 samples, or 338 stereo frames. More than 4608 bytes of stereo
  // is over the library's limit and comes back as an error.
  const BE_ERR result = lame.encodeChunk(stream, static_cast<uint32_t>(length / 2),
                                         reinterpret_cast<const int16_t*>(data), output, &bytes);
  if (result != BE_ERR_SUCCESSFUL) {
    fprintf(stderr, "beEncodeChunk() failed (%lu)", static_cast<unsigned long>(result));
    return -1;
  }
  if (!WriteAll(file, output, bytes)) {
    fprintf(stderr, "Output file write error");
    return -1;
  }
  return 0;
}

int CloseMp3Stream(int file, const char* path) {
  if (!loaded || !output) return 0;
  uint32_t bytes = 0;
  const BE_ERR result = lame.deinitStream(stream, output, &bytes);
  if (result != BE_ERR_SUCCESSFUL) {
    fprintf(stderr, "beExitStream failed (%lu)", static_cast<unsigned long>(result));
    EndStream();
    return -1;
  }
  if (bytes != 0 && !WriteAll(file, output, bytes)) {
    fprintf(stderr, "Output file write error");
    EndStream();
    return -1;
  }
  EndStream();
  // The tag comes after the close because the library accepts only a closed stream here. The
  // fallback takes no handle and means the stream closed last, which is the one ended just above.
  if (lame.writeInfoTag) {
    lame.writeInfoTag(stream, path);
  } else {
    lame.writeVbrHeader(path);
  }
  return 0;
}
