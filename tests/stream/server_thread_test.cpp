#include "stream/server_thread.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "stream/stream_server.h"
#include "tests/support/enet_test_client.h"
#include "tests/support/recording_window.h"
#include "tests/support/stdout_capture.h"
#include "ui/diagnostics.h"

namespace {

struct PortCase {
  const char* name;
  uint16_t commandLine;
  const char* environment;  // nullptr: unset
  uint16_t port;
  const char* log;
};

class StreamPort : public ::testing::TestWithParam<PortCase> {};

TEST_P(StreamPort, CommandLineThenEnvironmentThenDefault) {
  const PortCase& c = GetParam();
  if (c.environment) {
    setenv("ECHOPLUME_SERVER_PORT", c.environment, 1);
  } else {
    unsetenv("ECHOPLUME_SERVER_PORT");
  }
  StdoutCapture out;
  EXPECT_EQ(ChooseStreamPort(c.commandLine), c.port);
  EXPECT_EQ(out.Text(), c.log);
  unsetenv("ECHOPLUME_SERVER_PORT");
}

INSTANTIATE_TEST_SUITE_P(
    Ports, StreamPort,
    ::testing::Values(
        PortCase{"Default", 0, nullptr, 59010, "Using default port number 59010\n"},
        PortCase{"EmptyEnvironment", 0, "", 59010, "Using default port number 59010\n"},
        PortCase{"LetterFirst", 0, "x59100", 59010, "Using default port number 59010\n"},
        PortCase{"DigitsThenLetter", 0, "59100abc", 59100,
                 "Using port number 59100 from environment\n"},
        PortCase{"CutTo16Bits", 0, "70000", 4464, "Using port number 4464 from environment\n"},
        PortCase{"CommandLineWins", 59020, "60000", 59020,
                 "Using port number 59020 from command line\n"}),
    [](const auto& info) { return info.param.name; });

TEST(RateEncoders, ExistForTheOpusRateCodesAtTheirBitRates) {
  OpusEncoder* encoders[kRateCodeCount] = {};
  CreateRateEncoders(encoders);
  const int bitrates[kRateCodeCount] = {0, 64000, 128000, 256000, 0, 20000, 0, 0};
  for (int code = 0; code < kRateCodeCount; ++code) {
    SCOPED_TRACE(code);
    if (bitrates[code] == 0) {
      EXPECT_EQ(encoders[code], nullptr);
      continue;
    }
    ASSERT_NE(encoders[code], nullptr);
    opus_int32 value = 0;
    opus_encoder_ctl(encoders[code], OPUS_GET_BITRATE(&value));
    EXPECT_EQ(value, bitrates[code]);
    opus_encoder_ctl(encoders[code], OPUS_GET_SIGNAL(&value));
    EXPECT_EQ(value, OPUS_SIGNAL_MUSIC);
    opus_encoder_destroy(encoders[code]);
  }
}

// Message boxes of a child process, where the parent can see them.
class StderrWindow final : public MainWindow {
 public:
  void ShowConnectionStatus(int, const char*, ClientKey) override {}
  LevelMeter& levelMeter() override { return window_.levelMeter(); }
  ColorStatic& sampleRateLabel() override { return window_.sampleRateLabel(); }
  bool TakePendingInput(int*) override { return false; }
  void MessageBox(const char* text) override { fprintf(stderr, "box: %s\n", text); }

 private:
  RecordingWindow window_;
};

TEST(ServerHostDeathTest, BusyPortShowsTheBoxAndEndsTheProcessWithMinusOne) {
  const int busy = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = 0;
  ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  getsockname(busy, reinterpret_cast<sockaddr*>(&address), &length);
  const uint16_t port = ntohs(address.sin_port);
  EXPECT_EXIT(
      {
        static StderrWindow window;
        SetMessageBoxWindow(&window);
        enet_initialize();
        CreateServerHost(port);
      },
      ::testing::ExitedWithCode(255),
      "box: An error occurred while creating network server host, network port may be busy "
      "\\(try rebooting\\)");
  close(busy);
}

// Scripted capture entry points.
struct FakeInput {
  static inline std::vector<std::string> calls;
  static inline int result = 0;
  static inline bool rate48k = false;
  static inline bool ended = false;

  // Says why it fails the way the capture subsystem does: a line, and a box
  // when it tells the user (-2).
  static int Open(int index, bool* is48kHz) {
    calls.push_back("open " + std::to_string(index));
    *is48kHz = rate48k;
    if (result != 0) Print("cannot open %d\n", index);
    if (result == -2) ShowMessageBox("told");
    return result;
  }
  static int Stop() {
    calls.push_back("stop");
    return 0;
  }
  static bool Ended() { return ended; }
  static constexpr AudioInputOps kOps{Open, Stop, Ended};
};

class InputLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeInput::calls.clear();
    FakeInput::result = 0;
    FakeInput::rate48k = false;
    FakeInput::ended = false;
    SetMessageBoxWindow(&window_);
  }
  void TearDown() override { SetMessageBoxWindow(nullptr); }

  RecordingWindow window_;
  bool is48kHz_ = false;
  InputLoop loop_{&window_, FakeInput::kOps, &is48kHz_};
};

TEST_F(InputLoopTest, NothingHappensUntilAnInputIsChosen) {
  loop_.Step();
  FakeInput::ended = true;
  loop_.Step();
  EXPECT_TRUE(FakeInput::calls.empty());
}

TEST_F(InputLoopTest, ChosenInputIsStoppedAndOpenedAndTheRateShown) {
  FakeInput::rate48k = true;
  window_.ChooseInput(3);
  loop_.Step();
  FakeInput::rate48k = false;
  window_.ChooseInput(3);
  loop_.Step();
  EXPECT_EQ(FakeInput::calls, (std::vector<std::string>{"stop", "open 3", "stop", "open 3"}));
  EXPECT_EQ(window_.labelTexts(), (std::vector<std::string>{" 48.0 kHz", " 44.1 kHz"}));
  EXPECT_EQ(window_.labelColors(), (std::vector<TextColor>{kSampleRateColor, kSampleRateColor}));
  EXPECT_FALSE(is48kHz_);
  EXPECT_TRUE(window_.boxes().empty());
}

TEST_F(InputLoopTest, FailedOpenEmptiesTheLabelAndShowsABoxUnlessAlreadyTold) {
  window_.ChooseInput(1);
  loop_.Step();
  FakeInput::result = -2;
  window_.ChooseInput(2);
  loop_.Step();
  FakeInput::result = -5;
  window_.ChooseInput(2);
  loop_.Step();
  EXPECT_EQ(window_.labelTexts(), (std::vector<std::string>{" 44.1 kHz", ""}));
  EXPECT_EQ(window_.boxes(),
            (std::vector<std::string>{"told", "Error 0xfffffffb opening audio input device\n"}));
}

TEST_F(InputLoopTest, CaptureThatEndedByItselfIsReopenedAtMostOnceASecond) {
  window_.ChooseInput(4);
  loop_.Step();
  FakeInput::ended = true;
  loop_.Step();
  loop_.Step();
  EXPECT_EQ(FakeInput::calls, (std::vector<std::string>{"stop", "open 4"}));
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  StdoutCapture out;
  loop_.Step();
  EXPECT_EQ(FakeInput::calls, (std::vector<std::string>{"stop", "open 4", "stop", "open 4"}));
  EXPECT_EQ(out.Text(), "Audio capture ended, reopening input 4\n");
}

TEST_F(InputLoopTest, AFailedInputIsTriedAgainAfterDeviceNewsOrEveryTwoSecondsUntilItOpens) {
  FakeInput::result = -5;
  window_.ChooseInput(2);
  loop_.Step();
  EXPECT_EQ(window_.boxes(),
            (std::vector<std::string>{"Error 0xfffffffb opening audio input device\n"}));
  StdoutCapture out;
  loop_.Step();  // too soon, and no news
  EXPECT_EQ(FakeInput::calls, (std::vector<std::string>{"stop", "open 2"}));

  // Device news: at once, nothing left to stop; each kind of failure is told once.
  loop_.Step(true);
  loop_.Step(true);
  FakeInput::result = -2;
  loop_.Step(true);
  loop_.Step(true);
  EXPECT_EQ(FakeInput::calls,
            (std::vector<std::string>{"stop", "open 2", "open 2", "open 2", "open 2", "open 2"}));
  EXPECT_EQ(out.Text(),
            "Input 2 did not open (0xfffffffb): cannot open 2; trying again on device changes and "
            "every 2 s\n"
            "Input 2 did not open (0xfffffffe): cannot open 2 Message box: told; trying again on "
            "device changes and every 2 s\n");
  EXPECT_EQ(window_.boxes().size(), 1u);

  // Without news, once the retry interval has passed.
  out.Clear();
  FakeInput::result = 0;
  FakeInput::rate48k = true;
  loop_.Step();
  EXPECT_EQ(FakeInput::calls.size(), 6u);
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  loop_.Step();
  EXPECT_EQ(FakeInput::calls.size(), 7u);
  EXPECT_EQ(out.Text(), "Input 2 is open again\n");
  EXPECT_EQ(window_.labelTexts(), (std::vector<std::string>{"", " 48.0 kHz"}));
  loop_.Step(true);
  EXPECT_EQ(FakeInput::calls.size(), 7u);
}

// A start before the sound server, or a choice while it restarts: no box,
// one line for the whole wait, whatever the attempts print, then the input
// opens when the sound server answers.
TEST_F(InputLoopTest, WithoutASoundServerTheInputWaitsQuietlyAndOpensWhenItAnswers) {
  StdoutCapture out;
  FakeInput::result = kInputNoSoundServer;
  window_.ChooseInput(2);
  loop_.Step();
  loop_.Step(true);
  loop_.Step(true);
  EXPECT_TRUE(window_.boxes().empty());
  EXPECT_EQ(FakeInput::calls, (std::vector<std::string>{"stop", "open 2", "open 2", "open 2"}));
  EXPECT_EQ(out.Text(),
            "cannot open 2\n"
            "Input 2 waits for the sound server; it opens as soon as one answers\n");
  out.Clear();
  FakeInput::result = 0;
  loop_.Step(true);
  EXPECT_EQ(out.Text(), "Input 2 is open again\n");
  EXPECT_EQ(window_.labelTexts(), (std::vector<std::string>{"", " 44.1 kHz"}));
}

TEST_F(InputLoopTest, AChoiceOfTheUserGoesBeforeTheRetries) {
  FakeInput::result = -5;
  window_.ChooseInput(2);
  loop_.Step();
  FakeInput::result = 0;
  window_.ChooseInput(3);
  loop_.Step(true);
  loop_.Step(true);
  EXPECT_EQ(FakeInput::calls, (std::vector<std::string>{"stop", "open 2", "stop", "open 3"}));
}

// A stand-in capture: a thread that feeds silent buffers at the capture pace.
struct ToneSource {
  static inline std::atomic<bool> running{false};
  static int Open(int, bool* is48kHz) {
    *is48kHz = true;
    running = true;
    std::thread([] {
      std::vector<uint8_t> uncompressed(kUncompressedBufferBytes),
          compressed(kCompressedBufferBytes);
      while (running) {
        ProcessAudioBuffer(uncompressed.data(), kUncompressedBufferBytes, 0);
        ProcessAudioBuffer(compressed.data(), kCompressedBufferBytes, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }).detach();
    return 0;
  }
  static int Stop() { return 0; }
  static bool Ended() { return false; }
  static constexpr AudioInputOps kOps{Open, Stop, Ended};
};

TEST(ServerThreadTest, StreamsFromTheOpenedInputToAClientOnTheCommandLinePort) {
  constexpr uint16_t kPort = 59420;
  auto* window = new RecordingWindow;  // outlives the thread, which never ends
  window->ChooseInput(0);
  std::thread([window] { ServerThread(window, kPort, ToneSource::kOps); }).detach();

  TestClient client(kPort, 1 | kConnectMultiClient);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  bool requested = false;
  while (client.packets().size() < 3 && std::chrono::steady_clock::now() < deadline) {
    client.Service(10);
    if (client.connected() && !requested) {
      client.SendRequest(DataRequest, 0x101);
      requested = true;
    }
  }
  ASSERT_GE(client.packets().size(), 3u);
  EXPECT_EQ(ReadStreamHeader(client.packets()[0].bytes.data()).flags, 0x103u);
  EXPECT_EQ(window->labelTexts(), (std::vector<std::string>{" 48.0 kHz"}));
  ToneSource::running = false;
}

}  // namespace
