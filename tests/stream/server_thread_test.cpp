#include "stream/server_thread.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <thread>

#include "stream/stream_server.h"
#include "tests/support/enet_test_client.h"
#include "tests/support/recording_window.h"
#include "tests/support/run_in_child.h"
#include "tests/support/stdout_capture.h"
#include "ui/diagnostics.h"

namespace {

struct PortCase {
  const char* name;
  // 0 means that the command line gave no port, and the environment decides.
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

// 70000 is cut to 16 bits: 70000 - 65536 = 4464. "59100abc" is read up to its first letter, while
// a text without leading digits counts as no port at all. The log is compared whole, so it must
// name the source that won and nothing else.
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
  // Indexed by rate code; 0 marks a code for which no encoder may exist.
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
    // The encoders belong to the caller of CreateRateEncoders, so the test frees them.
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
  // EXPECT_EXIT matches its pattern against the stderr of the child, so the text of the box has to
  // go there.
  void MessageBox(const char* text) override { fprintf(stderr, "box: %s\n", text); }

 private:
  // Only lends the meter and the label that MainWindow asks for.
  RecordingWindow window_;
};

TEST(ServerHostDeathTest, BusyPortShowsTheBoxAndEndsTheProcessWithMinusOne) {
  const int busy = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = 0;
  // Port 0 lets the kernel choose a free port, and getsockname then tells which one. The socket
  // stays open until after the child has run, so the port is busy for certain.
  ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  getsockname(busy, reinterpret_cast<sockaddr*>(&address), &length);
  const uint16_t port = ntohs(address.sin_port);
  // The block runs in the child process. An exit status keeps only its low 8 bits, so -1 is seen
  // as 255. The pattern is a regular expression, hence the escaped parentheses.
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
    // Recorded before the result is looked at, so failed attempts appear in the list too.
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
  // window_ dies with the fixture, so the global pointer to it must not stay behind.
  void TearDown() override { SetMessageBoxWindow(nullptr); }

  RecordingWindow window_;
  bool is48kHz_ = false;
  // Holds pointers to window_ and is48kHz_. Members are destroyed in reverse order, so as the last
  // one it goes before the things it points to.
  InputLoop loop_{&window_, FakeInput::kOps, &is48kHz_};
};

TEST_F(InputLoopTest, NothingHappensUntilAnInputIsChosen) {
  loop_.Step();
  // An ended capture alone must not cause an open, as there is no chosen index to open yet.
  FakeInput::ended = true;
  loop_.Step();
  EXPECT_TRUE(FakeInput::calls.empty());
}

TEST_F(InputLoopTest, ChosenInputIsStoppedAndOpenedAndTheRateShown) {
  FakeInput::rate48k = true;
  window_.ChooseInput(3);
  loop_.Step();
  // Choosing the same input again is a full stop and open, not a no-op, so a changed rate is
  // picked up.
  FakeInput::rate48k = false;
  window_.ChooseInput(3);
  loop_.Step();
  EXPECT_EQ(FakeInput::calls, (std::vector<std::string>{"stop", "open 3", "stop", "open 3"}));
  EXPECT_EQ(window_.labelTexts(), (std::vector<std::string>{" 48.0 kHz", " 44.1 kHz"}));
  EXPECT_EQ(window_.labelColors(), (std::vector<TextColor>{kSampleRateColor, kSampleRateColor}));
  // The flag follows the latest open, which reported 44.1 kHz.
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
  // The second failure in a row adds no further entry, as the label is already empty.
  EXPECT_EQ(window_.labelTexts(), (std::vector<std::string>{" 44.1 kHz", ""}));
  // With -2 the capture has shown its own box, so the loop adds none. With -5 the loop shows one,
  // with the code as unsigned 32 bits: -5 is 0xfffffffb.
  EXPECT_EQ(window_.boxes(),
            (std::vector<std::string>{"told", "Error 0xfffffffb opening audio input device\n"}));
}

TEST_F(InputLoopTest, CaptureThatEndedByItselfIsReopenedAtMostOnceASecond) {
  window_.ChooseInput(4);
  loop_.Step();
  FakeInput::ended = true;
  // Less than a second has passed since the open, so neither of these steps may reopen, although
  // the capture has ended.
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
  // One stop and five opens: the first attempt and four retries. A failed open leaves nothing
  // running, so the retries do not stop first.
  EXPECT_EQ(FakeInput::calls,
            (std::vector<std::string>{"stop", "open 2", "open 2", "open 2", "open 2", "open 2"}));
  // Four retries, two lines: a line appears only when the code differs from the one last logged.
  // What an attempt prints, and the text of its box, are folded into that line.
  EXPECT_EQ(out.Text(),
            "Input 2 did not open (0xfffffffb): cannot open 2; trying again on device changes and "
            "every 2 s\n"
            "Input 2 did not open (0xfffffffe): cannot open 2 Message box: told; trying again on "
            "device changes and every 2 s\n");
  // Still the box of the first attempt; the "told" boxes of the retries went to the log and not to
  // the user.
  EXPECT_EQ(window_.boxes().size(), 1u);

  // Without news, once the retry interval has passed.
  out.Clear();
  FakeInput::result = 0;
  FakeInput::rate48k = true;
  // An open would succeed by now, but without news the interval still counts from the last
  // attempt, so the number of calls stays at 6.
  loop_.Step();
  EXPECT_EQ(FakeInput::calls.size(), 6u);
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  loop_.Step();
  EXPECT_EQ(FakeInput::calls.size(), 7u);
  EXPECT_EQ(out.Text(), "Input 2 is open again\n");
  EXPECT_EQ(window_.labelTexts(), (std::vector<std::string>{"", " 48.0 kHz"}));
  // Once the input is open, device news must not disturb it.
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
  // Retries with the same result are silent; even the "cannot open 2" that each of them prints is
  // held back.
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
  // The choice and the news arrive in the same step. The choice wins, and input 2 is dropped
  // rather than retried.
  loop_.Step(true);
  loop_.Step(true);
  EXPECT_EQ(FakeInput::calls, (std::vector<std::string>{"stop", "open 2", "stop", "open 3"}));
}

// A stand-in capture: while `available`, an open starts a thread that feeds
// silent buffers at the capture pace until the capture is stopped, or until
// EndByItself, after whose last buffer Ended says so.
struct FedInput {
  // Atomic, because the test, the server thread and the feeder all touch these flags.
  static inline std::atomic<bool> available{true};
  static inline std::atomic<bool> running{false};
  static inline std::atomic<bool> ended{false};
  static inline std::thread feeder;

  static int Open(int, bool* is48kHz) {
    *is48kHz = true;
    if (!available) return -5;
    // Set before the thread starts, or the feeder could find it false and leave at once.
    running = true;
    // Assigning to a std::thread that is still joinable terminates the process, so Stop has to run
    // before the next Open, also after EndByItself.
    feeder = std::thread([] {
      std::vector<uint8_t> uncompressed(kUncompressedBufferBytes),
          compressed(kCompressedBufferBytes);
      while (running) {
        // Each round feeds one buffer of either format, so clients that asked for raw audio and
        // those that asked for compressed audio are both served.
        ProcessAudioBuffer(uncompressed.data(), kUncompressedBufferBytes, 0);
        ProcessAudioBuffer(compressed.data(), kCompressedBufferBytes, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ended = true;
    });
    return 0;
  }
  static int Stop() {
    running = false;
    // The feeder sets ended as it leaves, so the flag can be cleared only after the join; cleared
    // earlier, it would be set again and look like a capture that ended by itself.
    if (feeder.joinable()) feeder.join();
    ended = false;
    return 0;
  }
  // Does not join, so that Ended turns true while the thread still waits for Stop.
  static void EndByItself() { running = false; }
  static bool Ended() { return ended; }
  static constexpr AudioInputOps kOps{Open, Stop, Ended};
};

// Counts the threads inside the service step: more than one at a time means
// two threads used the host at once.
std::atomic<int> servicing{0};
std::atomic<bool> servicedAtOnce{false};
int CountingService(ENetHost* host, ENetEvent* event, enet_uint32 timeoutMs) {
  // fetch_add returns the count before the call: the first thread gets 0, and a second one that
  // enters meanwhile gets 1 and sets the flag. The flag is never reset, so a single overlap is
  // enough to fail the test.
  if (servicing.fetch_add(1) != 0) servicedAtOnce = true;
  const int result = enet_host_service(host, event, timeoutMs);
  servicing.fetch_sub(1);
  return result;
}

// ENet makes progress only while a host is serviced, so waiting for a condition also means
// servicing every client that takes part. Gives up and returns false after 10 s.
bool ServiceUntil(std::initializer_list<TestClient*> clients, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    for (TestClient* client : clients) client->Service(5);
  }
  return true;
}

// The process's one server and its thread, which never ends: each test runs
// in a child of its own. The window outlives the thread, as in the program.
RecordingWindow* StartServerThread(uint16_t port) {
  auto* window = new RecordingWindow;
  window->ChooseInput(0);
  // Set before the thread starts, so that even its first service call is counted.
  TheStreamServer().service = CountingService;
  std::thread([window, port] { ServerThread(window, port, FedInput::kOps); }).detach();
  return window;
}

TEST(ServerThreadTest, StreamsFromTheOpenedInputToAClientOnTheCommandLinePort) {
  RunInChild([] {
    const uint16_t port = PortForThisTest(59400, 50);
    RecordingWindow* window = StartServerThread(port);
    TestClient client(port, 1 | kConnectMultiClient);
    ASSERT_TRUE(ServiceUntil({&client}, [&] { return client.connected(); }));
    client.SendRequest(DataRequest, 0x101);
    ASSERT_TRUE(ServiceUntil({&client}, [&] { return client.packets().size() >= 3; }));
    // The request carried 0x101; the header comes back with bit 0x2 set as well.
    EXPECT_EQ(ReadStreamHeader(client.packets()[0].bytes.data()).flags, 0x103u);
    EXPECT_EQ(window->labelTexts(), (std::vector<std::string>{" 48.0 kHz"}));
  });
}

// While no input is open (it cannot be opened yet, or its capture ended by
// itself and cannot be opened again), the network thread services the host:
// clients connect and ask for audio, and get it on the same connection once
// the input opens. The host never has two threads servicing it.
TEST(ServerThreadTest, AnswersClientsWhileNoInputIsOpenAndFeedsThemOnceOneOpens) {
  RunInChild([] {
    const uint16_t port = PortForThisTest(59400, 50);
    FedInput::available = false;
    RecordingWindow* window = StartServerThread(port);
    // Builds a condition that holds once the window has been given this text. The text travels in
    // the request of a client, so it proves that the request was handled while no input was open.
    const auto described = [window](const char* text) {
      return [window, text] {
        for (const RecordingWindow::Status& status : window->statuses()) {
          if (status.text == text) return true;
        }
        return false;
      };
    };

    TestClient early(port, 1 | kConnectMultiClient);
    ASSERT_TRUE(ServiceUntil({&early}, [&] { return early.connected(); }));
    early.SendRequest(DataRequest, 0, "early");
    ASSERT_TRUE(ServiceUntil({&early}, described("early")));
    EXPECT_TRUE(early.packets().empty());
    // Nothing announces the change to the server; the retry every two seconds finds it, well
    // within the 10 s of ServiceUntil.
    FedInput::available = true;
    ASSERT_TRUE(ServiceUntil({&early}, [&] { return early.packets().size() >= 3; }));

    // Must come before EndByItself, or the loop could reopen the input before the second client
    // has connected.
    FedInput::available = false;
    FedInput::EndByItself();
    ASSERT_TRUE(ServiceUntil({&early}, [] { return FedInput::ended.load(); }));
    TestClient later(port, 1 | kConnectMultiClient);
    ASSERT_TRUE(ServiceUntil({&early, &later}, [&] { return later.connected(); }));
    later.SendRequest(DataRequest, 0, "later");
    ASSERT_TRUE(ServiceUntil({&early, &later}, described("later")));
    // Drops what arrived before the gap, so that the three packets awaited below come from the
    // reopened input.
    early.packets().clear();
    FedInput::available = true;
    ASSERT_TRUE(ServiceUntil({&early, &later}, [&] {
      return early.packets().size() >= 3 && later.packets().size() >= 3;
    }));

    EXPECT_FALSE(early.disconnected() || later.disconnected());
    EXPECT_EQ(TheStreamServer().connectedClients, 2);
    EXPECT_FALSE(servicedAtOnce);
  });
}

}  // namespace
