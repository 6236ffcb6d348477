// liblame_enc.so: the BladeEnc-style entry points on top of libmp3lame.
#include <fcntl.h>
#include <lame/lame.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "record/lame_enc/lame_enc_api.h"

// Once beInitStream has handed it out, a stream is freed by beCloseStream when no tag is due, else
// by beWriteInfoTag or by the next close that needs a tag.
struct be_stream {
  lame_t lame = nullptr;
  int channels = 2;
  bool tagPending = false;  // closed, waiting for its info tag
};

namespace {
constexpr uint8_t kLibraryMajor = 1;
constexpr uint8_t kLibraryMinor = 0;
constexpr uint32_t kFramesPerChunk = 1152;
// libmp3lame's bound on what encoding `frames` frames, or a flush, can give.
constexpr uint32_t kFlushBytes = 7200;
// For a full chunk this is 1152 * 5 / 4 + 7200 = 8640 bytes. That is more than a flush is allowed,
// so one caller buffer serves both calls.
constexpr uint32_t OutputBound(uint32_t frames) {
  return frames * 5 / 4 + kFlushBytes;
}
constexpr int kMaxTagBytes = 2880;  // the largest MPEG-1 layer III frame

// The stream closed last while its info tag is pending, for beWriteVBRHeader.
std::mutex tagMutex;
be_stream* lastClosed = nullptr;

void FreeStream(be_stream* stream) {
  lame_close(stream->lame);
  delete stream;
}

// lame_init_params has to come after the setters and before any encoding: it checks the settings
// together, and its result decides. An unknown nMode fails before that.
bool Configure(lame_t lame, const BE_CONFIG& config) {
  const bool mono = config.nMode == BE_MP3_MODE_MONO;
  lame_set_in_samplerate(lame, static_cast<int>(config.dwSampleRate));
  if (config.dwReSampleRate != 0)
    lame_set_out_samplerate(lame, static_cast<int>(config.dwReSampleRate));
  lame_set_num_channels(lame, mono ? 1 : 2);
  switch (config.nMode) {
    case BE_MP3_MODE_STEREO:
      lame_set_mode(lame, STEREO);
      break;
    case BE_MP3_MODE_JSTEREO:
      lame_set_mode(lame, JOINT_STEREO);
      break;
    case BE_MP3_MODE_DUALCHANNEL:
      lame_set_mode(lame, DUAL_CHANNEL);
      break;
    case BE_MP3_MODE_MONO:
      lame_set_mode(lame, MONO);
      break;
    default:
      return false;
  }
  if (config.bEnableVBR) {
    lame_set_VBR(lame, vbr_default);
    lame_set_VBR_quality(lame, static_cast<float>(config.nVBRQuality));
    if (config.dwBitrate != 0)
      lame_set_VBR_min_bitrate_kbps(lame, static_cast<int>(config.dwBitrate));
    if (config.dwMaxBitrate != 0) {
      lame_set_VBR_max_bitrate_kbps(lame, static_cast<int>(config.dwMaxBitrate));
    }
  } else {
    lame_set_VBR(lame, vbr_off);
    lame_set_brate(lame, static_cast<int>(config.dwBitrate));
  }
  lame_set_copyright(lame, config.bCopyright != 0);
  lame_set_original(lame, config.bOriginal != 0);
  lame_set_error_protection(lame, config.bCRC != 0);
  lame_set_extension(lame, config.bPrivate != 0);
  lame_set_strict_ISO(lame, config.bStrictIso != 0);
  lame_set_disable_reservoir(lame, config.bNoRes != 0);
  lame_set_bWriteVbrTag(lame, config.bWriteVBRHeader != 0);
  // 0 keeps libmp3lame's default; otherwise the low byte counts, so 0x0102 sets quality 2.
  if (config.nQuality != 0) lame_set_quality(lame, config.nQuality & 0xFF);
  return lame_init_params(lame) >= 0;
}
}  // namespace

extern "C" {

BE_ERR beInitStream(const BE_CONFIG* config, uint32_t* samplesPerChunk, uint32_t* bufferBytes,
                    HBE_STREAM* stream) {
  if (!config || !samplesPerChunk || !bufferBytes || !stream) {
    return BE_ERR_INVALID_FORMAT_PARAMETERS;
  }
  if (config->dwConfig != BE_CONFIG_LAME || config->dwStructSize < sizeof(BE_CONFIG)) {
    return BE_ERR_INVALID_FORMAT;
  }
  auto* created = new (std::nothrow) be_stream;
  if (!created) return BE_ERR_NO_MORE_HANDLES;
  created->lame = lame_init();
  created->channels = config->nMode == BE_MP3_MODE_MONO ? 1 : 2;
  // lame_init may have returned null, so the encoder is closed only if there is one. The out
  // parameters are still untouched here.
  if (!created->lame || !Configure(created->lame, *config)) {
    if (created->lame) lame_close(created->lame);
    delete created;
    return BE_ERR_INVALID_FORMAT_PARAMETERS;
  }
  *samplesPerChunk = kFramesPerChunk * static_cast<uint32_t>(created->channels);
  *bufferBytes = OutputBound(kFramesPerChunk);
  *stream = created;
  return BE_ERR_SUCCESSFUL;
}

BE_ERR beEncodeChunk(HBE_STREAM stream, uint32_t samples, const int16_t* pcm, uint8_t* output,
                     uint32_t* outputBytes) {
  if (!stream || !stream->lame || stream->tagPending) return BE_ERR_INVALID_HANDLE;
  // samples counts all channels: 2304 stereo samples make 1152 frames, the most one call takes.
  const uint32_t frames = samples / static_cast<uint32_t>(stream->channels);
  if (frames > kFramesPerChunk) return BE_ERR_BUFFER_TOO_SMALL;
  // libmp3lame does not write through the PCM pointer.
  auto* input = const_cast<int16_t*>(pcm);
  // The interleaved call expects left and right in pairs, so mono uses the two-pointer call with
  // one buffer for both. The size passed is the full bound however few frames come in, so output
  // must be that large every time.
  const int bytes =
      stream->channels == 1
          ? lame_encode_buffer(stream->lame, input, input, static_cast<int>(frames), output,
                               static_cast<int>(OutputBound(kFramesPerChunk)))
          : lame_encode_buffer_interleaved(stream->lame, input, static_cast<int>(frames), output,
                                           static_cast<int>(OutputBound(kFramesPerChunk)));
  // Zero is no error: the encoder may hold input back until it has enough for a frame.
  if (bytes < 0) return BE_ERR_BUFFER_TOO_SMALL;
  *outputBytes = static_cast<uint32_t>(bytes);
  return BE_ERR_SUCCESSFUL;
}

// Drains what the encoder has buffered but keeps the handle open; beCloseStream must follow, after
// a failure too.
BE_ERR beDeinitStream(HBE_STREAM stream, uint8_t* output, uint32_t* outputBytes) {
  if (!stream || !stream->lame || stream->tagPending) return BE_ERR_INVALID_HANDLE;
  const int bytes = lame_encode_flush(stream->lame, output, static_cast<int>(kFlushBytes));
  if (bytes < 0) return BE_ERR_BUFFER_TOO_SMALL;
  *outputBytes = static_cast<uint32_t>(bytes);
  return BE_ERR_SUCCESSFUL;
}

BE_ERR beCloseStream(HBE_STREAM stream) {
  if (!stream) return BE_ERR_INVALID_HANDLE;
  if (!lame_get_bWriteVbrTag(stream->lame)) {
    FreeStream(stream);
    return BE_ERR_SUCCESSFUL;
  }
  // The encoder's state makes the tag: keep it until the tag is written.
  std::lock_guard lock(tagMutex);
  // There is room for one pending stream: an older one whose tag was never written is freed, and
  // its handle becomes invalid.
  if (lastClosed) FreeStream(lastClosed);
  stream->tagPending = true;
  lastClosed = stream;
  return BE_ERR_SUCCESSFUL;
}

void beVersion(BE_VERSION* version) {
  lame_version_t lame;
  get_lame_version_numerical(&lame);
  // Zeroing the struct and copying at most 128 characters into the 129 bytes keeps zHomepage
  // terminated.
  memset(version, 0, sizeof *version);
  version->byDLLMajorVersion = kLibraryMajor;
  version->byDLLMinorVersion = kLibraryMinor;
  version->byMajorVersion = static_cast<uint8_t>(lame.major);
  version->byMinorVersion = static_cast<uint8_t>(lame.minor);
  strncpy(version->zHomepage, get_lame_url(), sizeof version->zHomepage - 1);
}

BE_ERR beWriteInfoTag(HBE_STREAM stream, const char* path) {
  std::lock_guard lock(tagMutex);
  if (!stream || stream != lastClosed) return BE_ERR_INVALID_HANDLE;
  // The tag gets one try: the stream leaves the slot and is freed before the file is opened, so a
  // second call returns BE_ERR_INVALID_HANDLE even if the first one failed.
  lastClosed = nullptr;
  uint8_t frame[kMaxTagBytes];
  const size_t bytes = lame_get_lametag_frame(stream->lame, frame, sizeof frame);
  FreeStream(stream);
  // libmp3lame returns the size it needs, and copies nothing, when the buffer is too small.
  if (bytes == 0 || bytes > sizeof frame) return BE_ERR_INVALID_FORMAT;
  // The stream's first frame is the placeholder libmp3lame wrote for the tag.
  const int file = open(path, O_WRONLY | O_CLOEXEC);
  if (file < 0) return BE_ERR_INVALID_FORMAT_PARAMETERS;
  const bool written = pwrite(file, frame, bytes, 0) == static_cast<ssize_t>(bytes);
  close(file);
  return written ? BE_ERR_SUCCESSFUL : BE_ERR_INVALID_FORMAT_PARAMETERS;
}

BE_ERR beWriteVBRHeader(const char* path) {
  be_stream* stream;
  {
    std::lock_guard lock(tagMutex);
    // beWriteInfoTag locks tagMutex again and the mutex is not recursive, so the lock ends with
    // this block. The callee compares the pointer with lastClosed once more, which covers a change
    // in between and an empty slot.
    stream = lastClosed;
  }
  return beWriteInfoTag(stream, path);
}

}  // extern "C"
