// MP3 recordings through our encoder library and its test variants.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <set>

#include "record/mp3_encoder.h"
#include "record/record_command.h"
#include "tests/record/recorder_harness.h"
#include "tests/support/tone_frequency.h"

namespace {

struct ConfigCase {
  const char* entry;  // the save dialog's bit-rate entry
  int bitrate;
  uint32_t dwBitrate;
  int32_t nPreset;
  uint32_t bEnableVBR;
};

// Every byte of the record: the fields the table names, zeros elsewhere.
TEST(Mp3Config, IsTheLameLayoutByteForByte) {
  const ConfigCase cases[] = {{"VBR", 0, 160, 4, 1}, {"128 kbits/s", 128, 128, -1, 0}};
  for (const ConfigCase& c : cases) {
    uint8_t expected[331] = {};
    auto put = [&](size_t offset, uint32_t value) { memcpy(expected + offset, &value, 4); };
    put(0, 256);
    put(4, 1);
    put(8, 331);
    put(12, 48000);
    put(20, 1);
    put(24, c.dwBitrate);
    put(32, static_cast<uint32_t>(c.nPreset));
    put(36, 1);
    put(60, 1);
    put(64, 1);
    put(68, c.bEnableVBR);
    put(84, 1);
    const BE_CONFIG config = Mp3Config(2, 48000, c.bitrate);
    ASSERT_EQ(sizeof config, 331u);
    EXPECT_EQ(memcmp(&config, expected, sizeof expected), 0) << c.entry;
  }
}

struct RoundTripCase {
  const char* name;
  const char* library;
  int bitrate;  // kbit/s, 0: VBR
  int rate;
};

class Mp3RoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(Mp3RoundTrip, DecodesAtItsRateDurationFrequencyAndBitRateMode) {
  const RoundTripCase& c = GetParam();
  RunInChild([&c] {
    TempFolder folder;
    const std::string path = folder / "tone.mp3";
    ASSERT_EQ(LoadLameEncoderFrom({c.library}), 0);
    RecorderHarness harness;
    RecordCommand command;
    ASSERT_EQ(command.RecordToPath(path, true, c.bitrate, c.rate == 48000), 0);
    // A tone, then noise: a variable rate spends more on the noise.
    const int64_t frames = 3 * c.rate;
    const auto tone = RecorderHarness::Tone(440, c.rate);
    harness.Feed(frames, [&](int64_t frame, int channel) -> int16_t {
      if (frame < frames / 2) return tone(frame, channel);
      return static_cast<int16_t>(((frame * 2654435761u + channel * 40503u) >> 7 & 0x3FFF) - 8192);
    });
    RecorderHarness::WaitForRecordThread();
    command.OnStopButton();
    EXPECT_TRUE(harness.window().boxes().empty());

    const auto stream = ProbeStream(path);
    EXPECT_EQ(stream.at("codec_name"), "mp3");
    EXPECT_EQ(stream.at("sample_rate"), std::to_string(c.rate));
    EXPECT_EQ(stream.at("channels"), "2");
    const double fed =
        double((frames + kFramesPerBuffer - 1) / kFramesPerBuffer * kFramesPerBuffer) / c.rate;
    // ffprobe counts from the start of the encoder's delay to the end of the
    // last frame; the decoder drops both by the tag's delay and padding.
    EXPECT_NEAR(std::stod(stream.at("duration")) - std::stod(stream.at("start_time")), fed, 0.05);
    const std::vector<float> left = DecodeLeft(path);
    EXPECT_NEAR(double(left.size()) / c.rate, fed, 0.005);
    const auto toneStart = left.begin() + c.rate / 10;
    EXPECT_NEAR(ToneFrequency({toneStart, toneStart + c.rate}, c.rate), 440, 1);

    // The first frame carries the tag: "Info" for a fixed rate, "Xing" for VBR
    // (MPEG-1 stereo: after the 4-byte header and 32 bytes of side information).
    const std::vector<uint8_t> bytes = ReadFileBytes(path);
    ASSERT_GT(bytes.size(), 40u);
    EXPECT_EQ(std::string(bytes.begin() + 36, bytes.begin() + 40), c.bitrate ? "Info" : "Xing");
    std::set<std::string> sizes;
    std::istringstream packets(
        RunOutput("ffprobe -v error -show_entries packet=size -of csv=p=0 '" + path + "'"));
    // Packets with side data print as "size,"; the side data's own lines are empty.
    for (std::string line; std::getline(packets, line);) {
      if (!line.empty()) sizes.insert(line.substr(0, line.find(',')));
    }
    if (c.bitrate) {
      EXPECT_LE(sizes.size(), 2u);  // frames differ only by their padding byte
    } else {
      EXPECT_GT(sizes.size(), 2u);
    }
  });
}

INSTANTIATE_TEST_SUITE_P(
    Streams, Mp3RoundTrip,
    ::testing::Values(RoundTripCase{"Cbr160At44k", LAME_ENC_LIBRARY, 160, 44100},
                      RoundTripCase{"Cbr320At48k", LAME_ENC_LIBRARY, 320, 48000},
                      RoundTripCase{"VbrAt48k", LAME_ENC_LIBRARY, 0, 48000},
                      RoundTripCase{"VbrHeaderWithoutInfoTag", LAME_ENC_WITHOUT_INFO_TAG, 0,
                                    44100}),
    [](const auto& info) { return info.param.name; });

TEST(Mp3Library, MissingEverywhereShowsTheLoadingBoxAndCreatesNoFile) {
  RunInChild([] {
    TempFolder folder;
    RecorderHarness harness;
    RecordCommand command;
    EXPECT_EQ(command.RecordToPath(folder / "take.mp3", true, 160, true), -1);
    EXPECT_FALSE(std::filesystem::exists(folder / "take.mp3"));
    EXPECT_FALSE(IsRecording());
    EXPECT_EQ(harness.window().boxes(),
              std::vector<std::string>{
                  "Error loading liblame_enc.so. To use the MP3 save function please download and "
                  "install LAME MP3, see " ECHOPLUME_LAME_HELP_URL " (or save audio as WAV)"});
  });
}

TEST(Mp3Library, WithoutTheVbrHeaderEntryIsRefused) {
  RunInChild([] {
    RecorderHarness harness;
    EXPECT_EQ(LoadLameEncoderFrom({LAME_ENC_WITHOUT_VBR_HEADER}), -1);
    EXPECT_EQ(harness.window().boxes(),
              std::vector<std::string>{"Unable to get all LAME interfaces, check liblame_enc.so"});
  });
}

// The failing library aborts when anything but beInitStream is called.
TEST(Mp3Library, StreamThatNeverOpenedDropsTheAudioAndIsNotClosed) {
  RunInChild([] {
    TempFolder folder;
    ASSERT_EQ(LoadLameEncoderFrom({FAILING_LAME_ENC}), 0);
    RecorderHarness harness;
    RecordCommand command;
    ASSERT_EQ(command.RecordToPath(folder / "take.mp3", true, 160, true), 0);
    harness.Feed(48000, RecorderHarness::Tone(440, 48000));
    RecorderHarness::WaitForRecordThread();
    harness.WaitForBoxes(1);
    command.OnStopButton();
    EXPECT_EQ(harness.window().boxes(), std::vector<std::string>{"Error opening encoding stream"});
    EXPECT_EQ(std::filesystem::file_size(folder / "take.mp3"), 0u);
  });
}

}  // namespace
