/*
 * Sends each header field with its own write at the descriptor's current position. The helpers
 * return the bytes they got out, 0 for a failure, and callers add these up, so a short total is
 * the sign of an error. Integers pass through PackageInt's one static buffer, which is written out
 * before the next field refills it, so calls must not overlap between threads. The data size comes
 * from the file position, which must stand at the end of the audio when finalising starts.
 */
#include "record/wav_writer.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "record/lock_sem.h"

namespace {
constexpr off_t kRiffSizeOffset = 4;
// The data size fills the last four header bytes, 40 to 43, just before the PCM.
constexpr off_t kDataSizeOffset = 40;
constexpr int32_t kFormatChunkBytes = 16;
constexpr int32_t kPcmFormat = 1;
constexpr int32_t kBitsPerSample = 16;
// RIFF size minus data size: everything in the header after the RIFF size.
constexpr int64_t kRiffOverhead = kWavHeaderBytes - 8;
// What a size field holds once the true size no longer fits.
constexpr int64_t kSizeUnknown = 0xFFFFFFFF;

uint8_t packageBuffer[4];

int WriteBytes(int file, const void* bytes, size_t count) {
  const ssize_t written = write(file, bytes, count);
  return written > 0 ? static_cast<int>(written) : 0;
}

int WriteInt(int file, int32_t value, int length) {
  return WriteBytes(file, PackageInt(value, length), static_cast<size_t>(length));
}

int WriteTag(int file, const char* tag) {
  return WriteBytes(file, tag, 4);
}

// From 2 GiB up the result is negative but keeps its bits: 3000000000 becomes -1294967296, which
// PackageInt turns back to unsigned before splitting it.
int32_t SizeField(int64_t size) {
  return static_cast<int32_t>(static_cast<uint32_t>(size > kSizeUnknown ? kSizeUnknown : size));
}

int PatchSize(int file, off_t offset, int64_t size) {
  if (lseek(file, offset, SEEK_SET) != offset) return 0;
  return WriteInt(file, SizeField(size), 4);
}
}  // namespace

const uint8_t* PackageInt(int32_t value, int length) {
  if (length != 2 && length != 4) {
    printf("PackageInt(): length must be either 2 or 4\n");
    RaiseSoftwareException(kPackageIntBadLength, false);
  }
  memset(packageBuffer, 0, sizeof packageBuffer);
  const auto bits = static_cast<uint32_t>(value);
  // 44100 is 0xAC44, so with length 4 the buffer holds 44 AC 00 00.
  for (int i = 0; i < length; ++i) packageBuffer[i] = static_cast<uint8_t>(bits >> (8 * i));
  return packageBuffer;
}

int WriteWavHeader(int file, int32_t dataBytes, int channels, int32_t sampleRate) {
  // Bytes per frame: 2 channels of 16 bits give 4, hence 176400 bytes a second at 44100 Hz.
  const int32_t blockAlign = channels * kBitsPerSample / 8;
  int written = WriteTag(file, "RIFF");
  written += WriteInt(file, static_cast<int32_t>(dataBytes + kRiffOverhead), 4);
  written += WriteTag(file, "WAVE");
  written += WriteTag(file, "fmt ");
  written += WriteInt(file, kFormatChunkBytes, 4);
  written += WriteInt(file, kPcmFormat, 2);
  written += WriteInt(file, channels, 2);
  written += WriteInt(file, sampleRate, 4);
  written += WriteInt(file, sampleRate * blockAlign, 4);
  written += WriteInt(file, blockAlign, 2);
  written += WriteInt(file, kBitsPerSample, 2);
  written += WriteTag(file, "data");
  written += WriteInt(file, dataBytes, 4);
  return written;
}

int FinalizeWavHeader(int file) {
  const off_t end = lseek(file, 0, SEEK_CUR);
  // At position 1044 the data size is 1000 and the RIFF size 1036; a file with no audio yet gets 0
  // and 36.
  const int64_t dataBytes = end > kWavHeaderBytes ? end - kWavHeaderBytes : 0;
  int written = PatchSize(file, kRiffSizeOffset, dataBytes + kRiffOverhead);
  written += PatchSize(file, kDataSizeOffset, dataBytes);
  return written;
}

int UpdateWavSizes(int file) {
  const off_t end = lseek(file, 0, SEEK_CUR);
  if (end < 0) return -1;
  const int written = FinalizeWavHeader(file);
  // Patching leaves the position at 44, where the next PCM would overwrite the start of the audio.
  return lseek(file, end, SEEK_SET) == end ? written : -1;
}
