/*
 * Checks the integer packing and the WAV header calls on real files, by comparing bytes on disk
 * with sizes worked out by hand. The fixture opens one read-write descriptor on a new file per
 * test. Each test writes a 44-byte header, adds audio or stretches the file, has the sizes filled
 * in, and reads the result back through that descriptor or by path. The audio after the header
 * must come through untouched.
 */
#include "record/wav_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "tests/record/recorder_harness.h"

namespace {

std::vector<uint8_t> Bytes(std::initializer_list<int> values) {
  return std::vector<uint8_t>(values.begin(), values.end());
}

struct PackageCase {
  int32_t value;
  int length;
  std::vector<uint8_t> bytes;  // the whole 4-byte buffer
};

TEST(PackageInt, HoldsTheLowBytesLeastSignificantFirstWithTheRestCleared) {
  const PackageCase cases[] = {
      {16, 2, Bytes({0x10, 0, 0, 0})},
      {-1, 4, Bytes({0xFF, 0xFF, 0xFF, 0xFF})},
      {0x12345678, 2, Bytes({0x78, 0x56, 0, 0})},  // cleared after the 4-byte call above
      {-2, 2, Bytes({0xFE, 0xFF, 0, 0})},
      {192000, 4, Bytes({0x00, 0xEE, 0x02, 0x00})},
  };
  for (const PackageCase& c : cases) {
    // Four bytes are read back even when the length is 2, so the returned buffer must hold at
    // least four. With 0x12345678 and length 2, bytes 0x34 and 0x12 must not show up behind 0x78
    // 0x56.
    const uint8_t* buffer = PackageInt(c.value, c.length);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 4), c.bytes) << c.value << "/" << c.length;
  }
}

class WavFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // Read-write, because FieldAt reads through the same descriptor that the header calls write
    // to.
    file_ = open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(file_, 0);
  }
  void TearDown() override { close(file_); }

  // Reads a little-endian 32-bit field. pread leaves the file position alone, so a check between
  // two audio writes does not move where the next one lands.
  uint32_t FieldAt(off_t offset) {
    uint8_t bytes[4] = {};
    EXPECT_EQ(pread(file_, bytes, 4, offset), 4);
    return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<uint32_t>(bytes[3]) << 24;
  }

  TempFolder folder_;
  // Built from folder_, so it must stay declared after it.
  std::string path_ = folder_ / "take.wav";
  int file_ = -1;
};

TEST_F(WavFile, RecordingOf1352BytesEndsAsA1396ByteFileWithItsSizes) {
  ASSERT_EQ(WriteWavHeader(file_, 0, 2, 48000), 44);
  const std::vector<uint8_t> audio(1352, 0x5A);
  ASSERT_EQ(write(file_, audio.data(), audio.size()), 1352);
  ASSERT_EQ(FinalizeWavHeader(file_), 8);

  const std::vector<uint8_t> bytes = ReadFileBytes(path_);
  ASSERT_EQ(bytes.size(), 1396u);
  // clang-format off
  const std::vector<uint8_t> header = Bytes({
      'R', 'I', 'F', 'F', 0x6C, 0x05, 0, 0,  // 1388
      'W', 'A', 'V', 'E',
      'f', 'm', 't', ' ', 16, 0, 0, 0,
      1, 0, 2, 0,                            // PCM, two channels
      0x80, 0xBB, 0, 0,                      // 48000
      0x00, 0xEE, 0x02, 0,                   // 192000 bytes a second
      4, 0, 16, 0,                           // block align, bits
      'd', 'a', 't', 'a', 0x48, 0x05, 0, 0,  // 1352
  });
  // clang-format on
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 44), header);
  EXPECT_EQ(bytes[44], 0x5A);
}

TEST_F(WavFile, SizesKeptCurrentWhileRecordingLeaveTheAudioWhole) {
  ASSERT_EQ(WriteWavHeader(file_, 0, 2, 48000), 44);
  const std::vector<uint8_t> first(1352, 0x11);
  const std::vector<uint8_t> second(676, 0x22);
  ASSERT_EQ(write(file_, first.data(), first.size()), 1352);
  ASSERT_EQ(UpdateWavSizes(file_), 8);
  EXPECT_EQ(FieldAt(4), 1388u);
  EXPECT_EQ(FieldAt(40), 1352u);
  // Lands behind the first block only if the size update put the file position back at the end;
  // otherwise it would overwrite header or audio.
  ASSERT_EQ(write(file_, second.data(), second.size()), 676);
  ASSERT_EQ(UpdateWavSizes(file_), 8);
  ASSERT_EQ(FinalizeWavHeader(file_), 8);

  const std::vector<uint8_t> bytes = ReadFileBytes(path_);
  ASSERT_EQ(bytes.size(), 44u + 1352 + 676);
  // The RIFF size leaves out its own first 8 bytes, so the 44-byte header adds 36 to the audio.
  EXPECT_EQ(FieldAt(4), 36u + 1352 + 676);
  EXPECT_EQ(FieldAt(40), 1352u + 676);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 44, bytes.begin() + 44 + 1352), first);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 44 + 1352, bytes.end()), second);
}

TEST_F(WavFile, FinalisingAHeaderOnlyFileWritesSizes36And0) {
  ASSERT_EQ(WriteWavHeader(file_, 0, 2, 44100), 44);
  ASSERT_EQ(FinalizeWavHeader(file_), 8);
  EXPECT_EQ(FieldAt(4), 36u);
  EXPECT_EQ(FieldAt(24), 44100u);
  EXPECT_EQ(FieldAt(28), 176400u);
  EXPECT_EQ(FieldAt(40), 0u);
}

// Recordings past the 32-bit size fields, as sparse files.
TEST_F(WavFile, SizesPastTheirFieldsAreWrittenAsAllOnes) {
  struct SizeCase {
    int64_t dataBytes;
    uint32_t riff;
    uint32_t data;
  };
  // The RIFF field is the data size plus 36, and each field is capped separately. For 0xFFFFFFFF -
  // 35 data bytes the sum would be 0x100000000, so that field becomes all ones while the data
  // field still holds the exact 0xFFFFFFDC.
  const SizeCase cases[] = {
      {int64_t{1} << 31, 0x80000024, 0x80000000},   // past a signed 32-bit position
      {0xFFFFFFFFLL - 36, 0xFFFFFFFF, 0xFFFFFFDB},  // the RIFF size just fits
      {0xFFFFFFFFLL - 35, 0xFFFFFFFF, 0xFFFFFFDC},  // the RIFF size no longer does
      {0xFFFFFFFFLL, 0xFFFFFFFF, 0xFFFFFFFF},       // the data size just fits
      {int64_t{5} << 30, 0xFFFFFFFF, 0xFFFFFFFF},   // neither does
  };
  ASSERT_EQ(WriteWavHeader(file_, 0, 2, 48000), 44);
  for (const SizeCase& c : cases) {
    ASSERT_EQ(ftruncate(file_, 44 + c.dataBytes), 0);
    // ftruncate does not move the position, so this puts it where a recording's last write would
    // have left it.
    ASSERT_EQ(lseek(file_, 0, SEEK_END), 44 + c.dataBytes);
    EXPECT_EQ(FinalizeWavHeader(file_), 8) << c.dataBytes;
    EXPECT_EQ(FieldAt(4), c.riff) << c.dataBytes;
    EXPECT_EQ(FieldAt(40), c.data) << c.dataBytes;
  }
}

}  // namespace
