// WAV files: a 44-byte RIFF/WAVE header with placeholder sizes, the PCM as
// the capture path delivers it, and the two size fields patched after each
// pass of the record thread and at the end.
// Every integer in the header is little-endian, whatever the machine's order.
#pragma once

#include <cstdint>

inline constexpr int kWavHeaderBytes = 44;
// What FinalizeWavHeader writes when it succeeds: two 4-byte size fields.
inline constexpr int kWavSizeFieldBytes = 8;
inline constexpr uint32_t kPackageIntBadLength = 0xE0000021;

// The low `length` (2 or 4) bytes of `value`, least significant first, in a
// 4-byte static buffer that is cleared first and stays valid until the next
// call. Any other length ends the process.
const uint8_t* PackageInt(int32_t value, int length);

// Writes the header at the file's position (the start of a new file) and
// returns the sum of the byte counts the writes reported: 44 on success.
int WriteWavHeader(int file, int32_t dataBytes, int channels, int32_t sampleRate);

// Patches the RIFF and data sizes from the file's current position (the end
// of the audio written so far). A size that does not fit 32 bits is written
// as 0xFFFFFFFF. Returns the bytes written, 8 on success.
int FinalizeWavHeader(int file);

// What FinalizeWavHeader writes, for the audio written so far, while the
// recording goes on: the position goes back to the end of the audio. Returns
// the bytes written (8 on success), or -1 when the position could not be
// restored, after which the file must not be written to.
int UpdateWavSizes(int file);
