/*
 * Writes a header with a data size of zero, appends samples after it, and later goes back to fill
 * in the real sizes. dataBytes_ grows with each complete fwrite and is what BuildHeader() turns
 * into those sizes. Flush() returns to the end of the file so that Write() can go on appending,
 * and Close() runs a last Flush() before it gives up the handle.
 */
#include "listen/wav_writer.h"

#include <algorithm>
#include <cstring>

namespace {
constexpr uint32_t kHeaderBytes = 44;
constexpr uint16_t kChannels = 2;
constexpr uint16_t kBitsPerSample = 16;
// The data chunk's size field holds 32 bits; longer recordings keep playing
// in readers that trust the file's length, with the field at its maximum.
constexpr uint64_t kMaxDataBytes = 0xFFFFFFFFu - kHeaderBytes;
// Frames converted to little-endian per fwrite.
constexpr int kChunkFrames = 512;

void PutLe16(uint8_t* at, uint16_t value) {
  at[0] = static_cast<uint8_t>(value);
  at[1] = static_cast<uint8_t>(value >> 8);
}

void PutLe32(uint8_t* at, uint32_t value) {
  PutLe16(at, static_cast<uint16_t>(value));
  PutLe16(at + 2, static_cast<uint16_t>(value >> 16));
}

void BuildHeader(uint8_t* header, int rate, uint64_t dataBytes) {
  // Capped before narrowing, or a long recording would wrap to a small size. The cap leaves room
  // for the 36 added to the RIFF size.
  const uint32_t data = static_cast<uint32_t>(std::min(dataBytes, kMaxDataBytes));
  const uint16_t blockAlign = kChannels * kBitsPerSample / 8;
  memcpy(header, "RIFF", 4);
  // The RIFF size leaves out the chunk's first 8 bytes, so 400 bytes of audio give 436.
  PutLe32(header + 4, data + kHeaderBytes - 8);
  memcpy(header + 8, "WAVEfmt ", 8);
  PutLe32(header + 16, 16);
  PutLe16(header + 20, 1);  // PCM
  PutLe16(header + 22, kChannels);
  PutLe32(header + 24, static_cast<uint32_t>(rate));
  PutLe32(header + 28, static_cast<uint32_t>(rate) * blockAlign);
  PutLe16(header + 32, blockAlign);
  PutLe16(header + 34, kBitsPerSample);
  memcpy(header + 36, "data", 4);
  PutLe32(header + 40, data);
}
}  // namespace

int WavWriter::Open(const std::string& path, int rate) {
  Close();
  file_ = fopen(path.c_str(), "wb");
  if (!file_) return -1;
  rate_ = rate;
  dataBytes_ = 0;
  uint8_t header[kHeaderBytes];
  BuildHeader(header, rate_, 0);
  if (fwrite(header, 1, sizeof header, file_) != sizeof header) {
    fclose(file_);
    file_ = nullptr;
    return -1;
  }
  return 0;
}

int WavWriter::Write(const int16_t* samples, int frames) {
  if (!file_) return -1;
  uint8_t bytes[kChunkFrames * kFrameBytes];
  // 1200 frames go out as 512, 512 and 176; chunks written before an error stay counted.
  for (int done = 0; done < frames;) {
    const int chunk = std::min(frames - done, kChunkFrames);
    for (int i = 0; i < kChannels * chunk; ++i) {
      PutLe16(bytes + 2 * i, static_cast<uint16_t>(samples[kChannels * done + i]));
    }
    const size_t size = static_cast<size_t>(chunk) * kFrameBytes;
    if (fwrite(bytes, 1, size, file_) != size) return -1;
    dataBytes_ += size;
    done += chunk;
  }
  return 0;
}

int WavWriter::Flush() {
  if (!file_) return -1;
  uint8_t header[kHeaderBytes];
  BuildHeader(header, rate_, dataBytes_);
  // Kept so that the next Write() appends instead of overwriting the audio.
  const long end = ftell(file_);
  const bool ok = fseek(file_, 0, SEEK_SET) == 0 &&
                  fwrite(header, 1, sizeof header, file_) == sizeof header &&
                  fseek(file_, end, SEEK_SET) == 0 && fflush(file_) == 0;
  return ok ? 0 : -1;
}

int WavWriter::Close() {
  if (!file_) return 0;
  // Both results are held so that the handle is closed even when the flush fails.
  const int flushed = Flush();
  const int closed = fclose(file_);
  file_ = nullptr;
  return flushed == 0 && closed == 0 ? 0 : -1;
}
