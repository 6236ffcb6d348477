/*
 * Writes short WAV files into a temporary directory, reads them back whole and compares the header
 * fields and samples byte by byte. The writer is checked while its file is open and after closing,
 * and the output built on it is checked for starting a new numbered file when the rate changes.
 */
#include "listen/wav_writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "listen/wav_output.h"
#include "stream/protocol.h"

namespace {

// A file that cannot be opened yields an empty vector, which the size check in ExpectWav reports.
std::vector<uint8_t> ReadAll(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), {}};
}

class WavFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests running in parallel out of each other's files.
    directory_ = std::filesystem::temp_directory_path() /
                 ("echoplume-wav-" + std::to_string(getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(directory_);
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }

  std::filesystem::path directory_;
};

// Three frames, with the extremes, at 48 kHz.
const int16_t kFrames[] = {1, -1, 32767, -32768, 0x1234, -0x1234};

// `count` is in samples, not frames, so one stereo frame counts as 2. Four samples make a 52-byte
// file with a RIFF size of 44 and a data size of 8.
void ExpectWav(const std::vector<uint8_t>& bytes, uint32_t rate, const int16_t* samples,
               size_t count) {
  // A fatal check, since the reads below index up to this size.
  ASSERT_EQ(bytes.size(), 44 + 2 * count);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "RIFF");
  EXPECT_EQ(ReadLe32(&bytes[4]), 36 + 2 * count);
  EXPECT_EQ(std::string(bytes.begin() + 8, bytes.begin() + 16), "WAVEfmt ");
  EXPECT_EQ(ReadLe32(&bytes[16]), 16u);
  EXPECT_EQ(ReadLe32(&bytes[20]), 1u | 2u << 16);  // PCM, two channels
  EXPECT_EQ(ReadLe32(&bytes[24]), rate);
  EXPECT_EQ(ReadLe32(&bytes[28]), 4 * rate);
  EXPECT_EQ(ReadLe32(&bytes[32]), 4u | 16u << 16);  // block align, bits
  EXPECT_EQ(std::string(bytes.begin() + 36, bytes.begin() + 40), "data");
  EXPECT_EQ(ReadLe32(&bytes[40]), 2 * count);
  for (size_t i = 0; i < count; ++i) {
    ASSERT_EQ(static_cast<int16_t>(bytes[44 + 2 * i] | bytes[45 + 2 * i] << 8), samples[i]) << i;
  }
}

TEST_F(WavFiles, HeaderIsUpToDateAfterEachFlushAndOnClose) {
  const auto path = directory_ / "a.wav";
  WavWriter writer;
  ASSERT_EQ(writer.Open(path, 48000), 0);
  ASSERT_EQ(writer.Write(kFrames, 2), 0);
  ASSERT_EQ(writer.Flush(), 0);
  ExpectWav(ReadAll(path), 48000, kFrames, 4);  // while still open, as after a crash
  // This frame must land behind the first two, so a flush that updates the header has to leave the
  // write position at the end.
  ASSERT_EQ(writer.Write(kFrames + 4, 1), 0);
  ASSERT_EQ(writer.Close(), 0);
  ExpectWav(ReadAll(path), 48000, kFrames, 6);
}

TEST_F(WavFiles, OpenFailsInAMissingDirectory) {
  WavWriter writer;
  EXPECT_EQ(writer.Open(directory_ / "missing" / "a.wav", 44100), -1);
  EXPECT_EQ(writer.Write(kFrames, 1), -1);
}

TEST_F(WavFiles, ARateChangeGoesOnInANumberedFile) {
  const auto path = directory_ / "out.wav";
  {
    // The inner scope destroys the output before the files are read.
    WavOutput output(path);
    ASSERT_EQ(output.Write(kFrames, 1, 44100), 0);
    ASSERT_EQ(output.Write(kFrames + 2, 2, 48000), 0);
    // Going back to the first rate starts a third file and leaves the first as it was.
    ASSERT_EQ(output.Write(kFrames, 1, 44100), 0);
  }
  ExpectWav(ReadAll(path), 44100, kFrames, 2);
  ExpectWav(ReadAll(directory_ / "out-2.wav"), 48000, kFrames + 2, 4);
  ExpectWav(ReadAll(directory_ / "out-3.wav"), 44100, kFrames, 2);
}

// Number 1 keeps the path unchanged, and a dot in a directory name does not count as an extension.
TEST(NumberedWavPath, PutsTheNumberBeforeTheExtension) {
  EXPECT_EQ(NumberedWavPath("dir/take.wav", 1), "dir/take.wav");
  EXPECT_EQ(NumberedWavPath("dir/take.wav", 2), "dir/take-2.wav");
  EXPECT_EQ(NumberedWavPath("dir.d/take", 3), "dir.d/take-3");
}

}  // namespace
