// Recordings through the fan-out's record tap, the file record thread and the
// record command, read back by ffprobe and ffmpeg or byte for byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "record/mp3_encoder.h"
#include "record/record_command.h"
#include "tests/record/recorder_harness.h"
#include "tests/support/null_window.h"
#include "tests/support/tone_frequency.h"

namespace {

using namespace std::chrono_literals;

uint32_t Le32(const std::vector<uint8_t>& bytes, size_t at) {
  return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 |
         static_cast<uint32_t>(bytes[at + 3]) << 24;
}

// Frame f of recording `take` holds (take * 1000 + f, -f) modulo 16 bits.
std::function<int16_t(int64_t, int)> Counter(int take, int64_t firstFrame) {
  return [=](int64_t frame, int channel) {
    const int64_t f = frame - firstFrame;
    return static_cast<int16_t>(channel == 0 ? take * 1000 + f : -f);
  };
}

// The PCM a counter take of `frames` frames should leave in the file.
std::vector<uint8_t> CounterBytes(int take, int64_t frames) {
  std::vector<uint8_t> bytes;
  const auto sample = Counter(take, 0);
  for (int64_t f = 0; f < frames; ++f) {
    for (int channel = 0; channel < 2; ++channel) {
      const auto value = static_cast<uint16_t>(sample(f, channel));
      bytes.push_back(static_cast<uint8_t>(value));
      bytes.push_back(static_cast<uint8_t>(value >> 8));
    }
  }
  return bytes;
}

// A whole WAV file: a header whose sizes match the file, then `pcm`, or with
// `prefixOnly` the start of it (what came before a stop that fell before a pass).
void ExpectWav(const std::string& path, int rate, const std::vector<uint8_t>& pcm,
               bool prefixOnly = false) {
  const std::vector<uint8_t> bytes = ReadFileBytes(path);
  ASSERT_GE(bytes.size(), 44u) << path;
  const size_t dataBytes = bytes.size() - 44;
  if (prefixOnly) {
    ASSERT_LE(dataBytes, pcm.size()) << path;
  } else {
    ASSERT_EQ(dataBytes, pcm.size()) << path;
  }
  EXPECT_EQ(memcmp(bytes.data(), "RIFF", 4), 0) << path;
  EXPECT_EQ(Le32(bytes, 4), bytes.size() - 8) << path;
  EXPECT_EQ(Le32(bytes, 24), static_cast<uint32_t>(rate)) << path;
  EXPECT_EQ(Le32(bytes, 40), dataBytes) << path;
  EXPECT_TRUE(std::equal(bytes.begin() + 44, bytes.end(), pcm.begin())) << path;
}

class ToneRecording : public ::testing::TestWithParam<int> {};

TEST_P(ToneRecording, WavReadsBackAtItsRateChannelsDurationAndFrequency) {
  const int rate = GetParam();
  RunInChild([rate] {
    TempFolder folder;
    const std::string path = folder / "tone.wav";
    RecorderHarness harness;
    RecordCommand command;
    ASSERT_EQ(command.RecordToPath(path, false, 0, rate == 48000), 0);
    harness.Feed(2 * rate, RecorderHarness::Tone(440, rate));
    RecorderHarness::WaitForRecordThread();
    command.OnStopButton();

    const auto stream = ProbeStream(path);
    EXPECT_EQ(stream.at("sample_rate"), std::to_string(rate));
    EXPECT_EQ(stream.at("channels"), "2");
    EXPECT_NEAR(std::stod(stream.at("duration")), 2.0, double(kFramesPerBuffer) / rate);
    EXPECT_NEAR(ToneFrequency(DecodeLeft(path), rate), 440, 1);
    EXPECT_TRUE(harness.window().boxes().empty());
  });
}

INSTANTIATE_TEST_SUITE_P(Rates, ToneRecording, ::testing::Values(44100, 48000));

TEST(Recorder, StopAndStartBetweenTwoPassesGivesEachFileItsOwnWholeRecording) {
  RunInChild([] {
    TempFolder folder;
    RecorderHarness harness;
    RecordCommand command;
    constexpr int64_t kFrames = 40 * kFramesPerBuffer;
    int64_t fed = 0;
    for (int take = 1; take <= 3; ++take) {
      // Each stop is followed at once by the next start: both fall between
      // two passes of the record thread, which sleeps 200 ms after each.
      if (take > 1) command.OnStopButton();
      ASSERT_EQ(
          command.RecordToPath(folder / ("take" + std::to_string(take) + ".wav"), false, 0, true),
          0);
      harness.Feed(kFrames, Counter(take, fed));
      fed += kFrames;
      if (take > 1) RecorderHarness::WaitForRecordThread();
    }
    command.OnStopButton();
    ExpectWav(folder / "take1.wav", 48000, CounterBytes(1, kFrames), true);
    ExpectWav(folder / "take2.wav", 48000, CounterBytes(2, kFrames));
    ExpectWav(folder / "take3.wav", 48000, CounterBytes(3, kFrames));
    EXPECT_TRUE(harness.window().boxes().empty());
  });
}

// A box window whose box returns only once the test says so, as a window's
// thread that is busy stopping the recording would.
class GatedBoxWindow final : public NullWindow {
 public:
  void MessageBox(const char* text) override {
    std::unique_lock lock(mutex_);
    boxes_.emplace_back(text);
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  void WaitForBox() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !boxes_.empty(); });
  }
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  std::vector<std::string> boxes() {
    std::lock_guard lock(mutex_);
    return boxes_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> boxes_;
  bool open_ = false;
};

// Writes past a file-size limit fail; the header fields at 4 and 40 stay below it.
TEST(Recorder, WriteErrorShowsOneBoxWithoutHoldingTheLockAndTheFileIsStillFinalised) {
  RunInChild([] {
    constexpr rlim_t kLimit = 44 + 20 * 1352 + 100;
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{kLimit, kLimit};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    alarm(20);  // a stop that waits for the box would hang here

    TempFolder folder;
    RecorderHarness harness;
    GatedBoxWindow boxes;
    SetMessageBoxWindow(&boxes);
    RecordCommand command;
    ASSERT_EQ(command.RecordToPath(folder / "full.wav", false, 0, false), 0);
    harness.Feed(60 * kFramesPerBuffer, Counter(1, 0));
    boxes.WaitForBox();
    command.OnStopButton();  // while the record thread's box is still open
    boxes.Open();

    const std::vector<uint8_t> full = ReadFileBytes(folder / "full.wav");
    ASSERT_EQ(full.size(), kLimit);
    EXPECT_EQ(Le32(full, 4), kLimit - 8);
    EXPECT_EQ(Le32(full, 40), kLimit - 44);

    // The next recording starts clean: no error mark carried over, no box.
    ASSERT_EQ(command.RecordToPath(folder / "next.wav", false, 0, false), 0);
    harness.Feed(10 * kFramesPerBuffer, Counter(2, 60 * kFramesPerBuffer));
    RecorderHarness::WaitForRecordThread();
    command.OnStopButton();
    ExpectWav(folder / "next.wav", 44100, CounterBytes(2, 10 * kFramesPerBuffer));
    EXPECT_EQ(boxes.boxes(), std::vector<std::string>{"WAV write error"});
  });
}

// A small tmpfs over a folder, in a mount namespace of the (child) process's
// own, so that a recording fills its disk; unmounted before the folder goes.
class SmallDisk {
 public:
  // False where the system gives no mount namespace.
  bool Mount(const std::filesystem::path& folder, size_t bytes) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr)) {
      return false;
    }
    const std::string size = "size=" + std::to_string(bytes);
    if (mount("tmpfs", folder.c_str(), "tmpfs", 0, size.c_str()) != 0) return false;
    folder_ = folder;
    return true;
  }
  ~SmallDisk() {
    if (!folder_.empty()) umount(folder_.c_str());
  }

 private:
  std::filesystem::path folder_;
};

struct FailureCase {
  const char* name;
  const char* file;
  bool mp3;
  bool diskFills;  // else the file is deleted while it records
  const char* box;
};

void PrintTo(const FailureCase& c, std::ostream* out) {
  *out << c.name;
}

class FailingFile : public ::testing::TestWithParam<FailureCase> {};

// Whatever makes its file fail, the recording ends: the user is told once,
// the window hears of it, the capture records nothing more, and what was
// written reads back.
TEST_P(FailingFile, EndsTheRecordingWithOneBoxAndKeepsWhatWasWritten) {
  const FailureCase& c = GetParam();
  RunInChild([&c] {
    TempFolder folder;
    SmallDisk disk;
    if (c.diskFills && !disk.Mount(folder.path(), 256 * 1024)) {
      GTEST_SKIP() << "no mount namespace";
    }
    if (c.mp3) {
      ASSERT_EQ(LoadLameEncoderFrom({LAME_ENC_LIBRARY}), 0);
    }
    RecorderHarness harness;
    RecordCommand command;
    const std::string path = folder / c.file;
    ASSERT_EQ(command.RecordToPath(path, c.mp3, 160, false), 0);
    const auto tone = RecorderHarness::Tone(440, 44100);
    if (!c.diskFills) {
      harness.Feed(100 * kFramesPerBuffer, tone);
      RecorderHarness::WaitForRecordThread();
      std::filesystem::remove(path);
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (IsRecording() && std::chrono::steady_clock::now() < deadline) {
      harness.Feed(10 * kFramesPerBuffer, tone);
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_FALSE(IsRecording());
    harness.WaitForBoxes(1);
    while (harness.window().recordingFailures() == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(command.EndedByFailure());

    std::error_code gone;
    const uintmax_t size = std::filesystem::file_size(path, gone);
    harness.Feed(100 * kFramesPerBuffer, tone);
    RecorderHarness::WaitForRecordThread();
    command.OnStopButton();
    EXPECT_EQ(harness.window().boxes(), std::vector<std::string>{c.box});
    EXPECT_EQ(harness.window().recordingFailures(), 1);
    if (!c.diskFills) {
      EXPECT_FALSE(std::filesystem::exists(path));
      return;
    }
    EXPECT_EQ(std::filesystem::file_size(path), size);  // nothing written after the failure
    const std::vector<float> left = DecodeLeft(path);
    EXPECT_GT(left.size(), 44100u) << path;
    EXPECT_NEAR(SteadyToneFrequency(left, 44100), 440, 2);
    if (!c.mp3) {
      const std::vector<uint8_t> bytes = ReadFileBytes(path);
      EXPECT_EQ(Le32(bytes, 4), bytes.size() - 8);
      EXPECT_EQ(Le32(bytes, 40), bytes.size() - 44);
    }
  });
}

INSTANTIATE_TEST_SUITE_P(
    Failures, FailingFile,
    ::testing::Values(FailureCase{"WavDiskFull", "take.wav", false, true, "WAV write error"},
                      FailureCase{"Mp3DiskFull", "take.mp3", true, true, "MP3 encode/write error"},
                      FailureCase{"WavDeleted", "take.wav", false, false,
                                  "The recording stopped: its file was deleted"},
                      FailureCase{"Mp3Deleted", "take.mp3", true, false,
                                  "The recording stopped: its file was deleted"}),
    [](const auto& info) { return info.param.name; });

TEST(RecordCommand, NamesTheDefaultFileAfterTheLocalTime) {
  std::tm time{};
  time.tm_year = 2026 - 1900;
  time.tm_mon = 0;
  time.tm_mday = 2;
  time.tm_hour = 3;
  time.tm_min = 4;
  time.tm_sec = 5;
  EXPECT_EQ(RecordCommand::DefaultFileName(time), "Recording-20260102-030405");
}

TEST(RecordCommand, WarnsAboutAnExtensionThatDoesNotMatchTheFormatAndStillRecords) {
  struct ExtensionCase {
    const char* name;
    bool warns;
  };
  const ExtensionCase cases[] = {
      {"take.wav", false}, {"take.WAV", false}, {"take.mp3", true}, {"take", true}};
  for (const ExtensionCase& c : cases) {
    RunInChild([&c] {
      TempFolder folder;
      RecorderHarness harness;
      RecordCommand command;
      ASSERT_EQ(command.RecordToPath(folder / c.name, false, 0, false), 0);
      command.OnStopButton();
      const std::vector<std::string> warning{
          "Warning: Non-standard file name extension used. Recording will proceed but you may "
          "want to rename the file later."};
      EXPECT_EQ(harness.window().boxes(), c.warns ? warning : std::vector<std::string>{}) << c.name;
      ExpectWav(folder / c.name, 44100, {});
    });
  }
}

// A recording gets the permissions of any new file: 0666 less the umask.
TEST(RecordCommand, FileModeFollowsTheUmask) {
  for (const mode_t mask : {022, 002, 077}) {
    RunInChild([mask] {
      umask(mask);
      TempFolder folder;
      RecorderHarness harness;
      RecordCommand command;
      ASSERT_EQ(command.RecordToPath(folder / "take.wav", false, 0, false), 0);
      command.OnStopButton();
      struct stat info {};
      ASSERT_EQ(stat((folder / "take.wav").c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask) << std::oct << mask;
    });
  }
}

TEST(RecordCommand, PathThatCannotBeOpenedShowsABoxAndRecordsNothing) {
  RunInChild([] {
    RecorderHarness harness;
    RecordCommand command;
    EXPECT_EQ(command.RecordToPath("/nonexistent/take.wav", false, 0, false), -1);
    EXPECT_EQ(command.recordFile, -1);
    EXPECT_FALSE(IsRecording());
    EXPECT_EQ(harness.window().boxes(),
              std::vector<std::string>{"Could not open file /nonexistent/take.wav for writing"});
  });
}

}  // namespace
