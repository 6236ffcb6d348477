// The BladeEnc-style interface of liblame_enc.so, our MP3 encoder library on
// top of libmp3lame. The program loads it at run time and calls these entry
// points by name; both sides include this header.
//
// A stream encodes interleaved signed 16-bit PCM. beInitStream opens it and
// tells the size of the output buffer every later call needs; beEncodeChunk
// and beDeinitStream (the flush) fill that buffer with MP3 bytes for the
// caller to append to its file; beCloseStream ends the stream. When the
// configuration asked for a VBR header, beWriteInfoTag(stream, path) (or
// beWriteVBRHeader(path), for the stream closed last) then rewrites the
// stream's first frame in the file at `path` with its Xing/Info tag.
#pragma once

#include <cstddef>
#include <cstdint>

using BE_ERR = uint32_t;
inline constexpr BE_ERR BE_ERR_SUCCESSFUL = 0;
inline constexpr BE_ERR BE_ERR_INVALID_FORMAT = 1;
inline constexpr BE_ERR BE_ERR_INVALID_FORMAT_PARAMETERS = 2;
inline constexpr BE_ERR BE_ERR_NO_MORE_HANDLES = 3;
inline constexpr BE_ERR BE_ERR_INVALID_HANDLE = 4;
inline constexpr BE_ERR BE_ERR_BUFFER_TOO_SMALL = 5;

inline constexpr uint32_t BE_CONFIG_LAME = 256;
inline constexpr uint32_t CURRENT_STRUCT_VERSION = 1;

// nMode
inline constexpr int32_t BE_MP3_MODE_STEREO = 0;
inline constexpr int32_t BE_MP3_MODE_JSTEREO = 1;
inline constexpr int32_t BE_MP3_MODE_DUALCHANNEL = 2;
inline constexpr int32_t BE_MP3_MODE_MONO = 3;

// nPreset: -1 for none; the library accepts any other value and takes the
// quality from nVBRQuality (VBR) or the bit rate (CBR).
inline constexpr int32_t LQP_NOPRESET = -1;

inline constexpr uint32_t MPEG1 = 1;

// The encoder configuration, byte-packed in its LAME layout (dwConfig =
// BE_CONFIG_LAME). Integers are in the machine's order; unused bytes are 0.
#pragma pack(push, 1)
struct BE_CONFIG {
  uint32_t dwConfig;
  uint32_t dwStructVersion;
  uint32_t dwStructSize;
  uint32_t dwSampleRate;    // Hz of the input
  uint32_t dwReSampleRate;  // Hz of the output; 0: as the input
  int32_t nMode;
  uint32_t dwBitrate;     // kbit/s; with VBR the lowest rate aimed at
  uint32_t dwMaxBitrate;  // kbit/s, VBR only; 0: no limit
  int32_t nPreset;
  uint32_t dwMpegVersion;
  uint32_t dwPsyModel;
  uint32_t dwEmphasis;
  int32_t bPrivate;
  int32_t bCRC;
  int32_t bCopyright;
  int32_t bOriginal;
  int32_t bWriteVBRHeader;  // tag the stream's first frame (beWriteInfoTag)
  int32_t bEnableVBR;
  int32_t nVBRQuality;  // 0 (best) to 9
  uint32_t dwVbrAbr_bps;
  int32_t nVbrMethod;
  int32_t bNoRes;  // bit reservoir off
  int32_t bStrictIso;
  uint16_t nQuality;
  uint8_t btReserved[237];
};
#pragma pack(pop)
static_assert(sizeof(BE_CONFIG) == 331);
static_assert(offsetof(BE_CONFIG, nMode) == 20 && offsetof(BE_CONFIG, nPreset) == 32 &&
              offsetof(BE_CONFIG, bOriginal) == 60 && offsetof(BE_CONFIG, bEnableVBR) == 68 &&
              offsetof(BE_CONFIG, bNoRes) == 84 && offsetof(BE_CONFIG, nQuality) == 92);

struct BE_VERSION {
  uint8_t byDLLMajorVersion;
  uint8_t byDLLMinorVersion;
  uint8_t byMajorVersion;  // of libmp3lame
  uint8_t byMinorVersion;
  char zHomepage[129];
};

struct be_stream;
using HBE_STREAM = be_stream*;

extern "C" {
// samplesPerChunk: the most 16-bit samples (all channels counted) one
// beEncodeChunk may take; bufferBytes: the output buffer size every call needs.
BE_ERR beInitStream(const BE_CONFIG* config, uint32_t* samplesPerChunk, uint32_t* bufferBytes,
                    HBE_STREAM* stream);
// samples: 16-bit samples, all channels counted.
BE_ERR beEncodeChunk(HBE_STREAM stream, uint32_t samples, const int16_t* pcm, uint8_t* output,
                     uint32_t* outputBytes);
BE_ERR beDeinitStream(HBE_STREAM stream, uint8_t* output, uint32_t* outputBytes);
BE_ERR beCloseStream(HBE_STREAM stream);
void beVersion(BE_VERSION* version);
BE_ERR beWriteVBRHeader(const char* path);
BE_ERR beWriteInfoTag(HBE_STREAM stream, const char* path);
}
