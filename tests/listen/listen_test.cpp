// echoplume-listen as a user runs it: its own process against the real
// echoplumed on a private PulseAudio daemon, or against a small fake server
// that misbehaves. The WAV files it writes are read back here.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "stream/protocol.h"
#include "tests/support/enet_test_client.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/server_process.h"
#include "tests/support/tone_frequency.h"
#include "tests/support/tone_players.h"

namespace {

using namespace std::chrono_literals;

// a at 44100 Hz playing 440 Hz, c at 48000 Hz playing 660 Hz, and play, where
// a listener plays (never the default, so the server does not capture it).
constexpr char kDevices[] = R"(
load-module module-null-sink sink_name=a format=float32le rate=44100
load-module module-null-sink sink_name=c format=float32le rate=48000
load-module module-null-sink sink_name=play format=float32le rate=44100
set-default-sink a
)";

constexpr Tone kTones[] = {{"a", 440, 44100}, {"c", 660, 48000}};

struct Wav {
  uint32_t rate = 0;
  std::vector<float> left;
  std::vector<float> right;
};

// Reads a 16-bit stereo WAV file: rate 0 when it is not one.
Wav ReadWav(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(file), {}};
  Wav wav;
  if (bytes.size() < 44 || std::string(bytes.begin(), bytes.begin() + 4) != "RIFF" ||
      ReadLe32(&bytes[20]) != (1u | 2u << 16) || ReadLe32(&bytes[32]) != (4u | 16u << 16)) {
    return wav;
  }
  wav.rate = ReadLe32(&bytes[24]);
  const size_t end = std::min<size_t>(bytes.size(), 44 + ReadLe32(&bytes[40]));
  for (size_t i = 44; i + 3 < end; i += 4) {
    wav.left.push_back(static_cast<int16_t>(bytes[i] | bytes[i + 1] << 8));
    wav.right.push_back(static_cast<int16_t>(bytes[i + 2] | bytes[i + 3] << 8));
  }
  return wav;
}

// The samples after the first `skip` seconds, past the start of the stream.
std::vector<float> After(const std::vector<float>& samples, double skip, uint32_t rate) {
  const size_t from = std::min(samples.size(), static_cast<size_t>(skip * rate));
  return {samples.begin() + static_cast<ptrdiff_t>(from), samples.end()};
}

// The samples from the tone's first loud one on: until the sound server's
// first block comes, a server streams silence.
std::vector<float> FromTheTone(const std::vector<float>& samples) {
  constexpr float kLoud = 1000;  // of 16-bit full scale
  return {std::find_if(samples.begin(), samples.end(),
                       [](float sample) { return std::abs(sample) > kLoud; }),
          samples.end()};
}

int ExitCode(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Ending(int status) {
  if (WIFSIGNALED(status)) return std::string("signal ") + strsignal(WTERMSIG(status));
  return "exit code " + std::to_string(ExitCode(status));
}

class Listen : public ::testing::Test {
 protected:
  void SetUp() override {
    directory_ =
        std::filesystem::temp_directory_path() / ("echoplume-listen-" + std::to_string(getpid()));
    std::filesystem::create_directories(directory_);
    port_ = PortForThisTest(20000, 4000);
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }

  std::unique_ptr<ServerProcess> StartListener(const std::vector<std::string>& arguments) {
    return std::make_unique<ServerProcess>(
        BuiltProgram("listen/echoplume-listen"), arguments,
        std::vector<std::string>{"ECHOPLUME_SERVER_PORT=" + std::to_string(port_)});
  }

  std::string Server() const { return "127.0.0.1:" + std::to_string(port_); }
  std::filesystem::path Output(const std::string& name) const { return directory_ / name; }

  std::filesystem::path directory_;
  uint16_t port_ = 0;
};

// With a private daemon playing the tones and the real server.
class ListenToServer : public Listen {
 protected:
  void SetUp() override {
    Listen::SetUp();
    std::string error;
    daemon_ = PulseDaemon::Start(kDevices, &error);
    ASSERT_TRUE(daemon_) << error;
    std::string inputs;
    PlayTones(*daemon_, kTones, &tones_, &inputs);
    config_ = directory_ / "config";
  }

  void TearDown() override {
    server_.reset();
    tones_.clear();
    Listen::TearDown();
  }

  void StartServer() {
    server_ = std::make_unique<ServerProcess>(
        BuiltProgram("app/echoplumed"), std::vector<std::string>{},
        std::vector<std::string>{"ECHOPLUME_SERVER_PORT=" + std::to_string(port_),
                                 "XDG_CONFIG_HOME=" + config_.string()});
    ASSERT_TRUE(server_->WaitForOutput("Mix format:")) << server_->Output();
  }

  // Polls until the WAV file being written holds `seconds` of stereo 16-bit
  // audio at `rate` (what the writer has flushed, not what the header says).
  static bool WaitForAudio(const std::filesystem::path& path, int rate, double seconds,
                           std::chrono::milliseconds deadline = std::chrono::seconds(15)) {
    const auto wanted = static_cast<uintmax_t>(44 + seconds * rate * 4);
    const auto end = std::chrono::steady_clock::now() + deadline;
    std::error_code error;
    while (std::filesystem::file_size(path, error) < wanted || error) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

  // The listener's WAV holds the tone of `tone` at its rate. The median
  // period: on a loaded machine a stretch of the tone may go missing on its
  // way (the tone player's or the server's stream falls behind), which moves
  // the mean.
  static void ExpectTone(const std::filesystem::path& path, const Tone& tone, double seconds) {
    const Wav wav = ReadWav(path);
    ASSERT_EQ(wav.rate, static_cast<uint32_t>(tone.rate)) << path;
    EXPECT_GT(wav.left.size(), seconds * tone.rate);
    EXPECT_NEAR(SteadyToneFrequency(After(FromTheTone(wav.left), 0.2, wav.rate), wav.rate),
                tone.frequency, 2);
    EXPECT_NEAR(SteadyToneFrequency(After(FromTheTone(wav.right), 0.2, wav.rate), wav.rate),
                tone.frequency, 2);
  }

  std::unique_ptr<PulseDaemon> daemon_;
  std::filesystem::path config_;
  std::unique_ptr<ServerProcess> server_;
  std::vector<std::unique_ptr<ServerProcess>> tones_;
};

struct StreamCase {
  const char* name;
  const Tone& tone;
  int rateCode;
  bool reliable;
};

void PrintTo(const StreamCase& c, std::ostream* out) {
  *out << c.name;
}

class ToneThroughTheClient : public ListenToServer,
                             public ::testing::WithParamInterface<StreamCase> {};

TEST_P(ToneThroughTheClient, ArrivesInTheWavAtItsFrequencyAndRate) {
  const StreamCase& c = GetParam();
  ASSERT_TRUE(daemon_->SetDefaultSink(c.tone.sink));
  StartServer();
  std::vector<std::string> arguments{"-s", Server(),          "-r", std::to_string(c.rateCode),
                                     "-o", Output("out.wav"), "-t", "3"};
  if (!c.reliable) arguments.push_back("-b");
  auto listener = StartListener(arguments);
  ASSERT_EQ(ExitCode(listener->Wait(15s)), 0) << listener->Output();
  const std::string log = listener->Output();
  EXPECT_NE(log.find("rate code " + std::to_string(c.rateCode) + "  packets"), std::string::npos)
      << log;
  EXPECT_NE(log.find(" 0 malformed skipped"), std::string::npos) << log;
  ExpectTone(Output("out.wav"), c.tone, 2);
  EXPECT_NE(server_->Output().find(c.reliable ? "Sending audio data in reliable mode"
                                              : "Sending audio data in best-effort mode"),
            std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(RateCodes, ToneThroughTheClient,
                         ::testing::Values(StreamCase{"Pcm44kReliable", kTones[0], 0, true},
                                           StreamCase{"Pcm48kBestEffort", kTones[1], 0, false},
                                           StreamCase{"Opus44kBestEffort", kTones[0], 2, false},
                                           StreamCase{"Opus48kReliable", kTones[1], 2, true},
                                           StreamCase{"Fallback48kReliable", kTones[1], 4, true},
                                           StreamCase{"Fallback44kBestEffort", kTones[0], 4,
                                                      false}),
                         [](const auto& info) { return info.param.name; });

TEST_F(ListenToServer, FindsTheServerByDiscovery) {
  StartServer();
  auto listener = StartListener({"-o", Output("out.wav"), "-t", "2"});
  ASSERT_EQ(ExitCode(listener->Wait(15s)), 0) << listener->Output();
  EXPECT_NE(listener->Output().find("Found server 127.0.0.1:" + std::to_string(port_)),
            std::string::npos)
      << listener->Output();
  ExpectTone(Output("out.wav"), kTones[0], 1);
}

// A rate change: the WAV goes on in a second file, playback reopens.
TEST_F(ListenToServer, FollowsARateChangeInTheWavAndInPlayback) {
  StartServer();
  auto recorder = StartListener({"-s", Server(), "-o", Output("out.wav"), "-t", "30"});
  auto player = StartListener({"-s", Server(), "-d", "play", "-t", "30"});
  ASSERT_TRUE(player->WaitForOutput("Playing at 44100 Hz on play")) << player->Output();
  ASSERT_TRUE(WaitForAudio(Output("out.wav"), kTones[0].rate, 1.2)) << recorder->Output();
  ASSERT_TRUE(daemon_->SetDefaultSink("c"));
  ASSERT_TRUE(player->WaitForOutput("Playing at 48000 Hz on play", 15s)) << player->Output();
  ASSERT_TRUE(recorder->WaitForOutput("Writing " + Output("out-2.wav").string() + " at 48000 Hz"))
      << recorder->Output();
  ASSERT_TRUE(WaitForAudio(Output("out-2.wav"), kTones[1].rate, 1.2)) << recorder->Output();
  std::string inputs;
  daemon_->Pactl({"list", "sink-inputs"}, &inputs);
  // The playback rate follows the server's clock, a little off 48000 Hz.
  std::smatch playing;
  ASSERT_TRUE(std::regex_search(inputs, playing, std::regex("s16le 2ch (\\d+)Hz"))) << inputs;
  EXPECT_NEAR(std::stoi(playing[1]), 48000, 480) << inputs;
  ASSERT_EQ(ExitCode(recorder->Signal(SIGINT)), 0) << recorder->Output();
  ASSERT_EQ(ExitCode(player->Signal(SIGTERM)), 0) << player->Output();
  ExpectTone(Output("out.wav"), kTones[0], 1);
  ExpectTone(Output("out-2.wav"), kTones[1], 1);
}

TEST_F(ListenToServer, ReconnectsWhenTheServerRestarts) {
  StartServer();
  auto listener = StartListener({"-s", Server(), "-o", Output("out.wav"), "-t", "40"});
  ASSERT_TRUE(listener->WaitForOutput("Writing")) << listener->Output();
  std::this_thread::sleep_for(1s);
  ASSERT_EQ(server_->Signal(SIGKILL), SIGKILL);
  ASSERT_TRUE(listener->WaitForOutput("Reconnecting", 15s)) << listener->Output();
  StartServer();
  ASSERT_TRUE(server_->WaitForOutput("Got Data request", 20s)) << listener->Output();
  const size_t before = ReadWav(Output("out.wav")).left.size();
  std::this_thread::sleep_for(2s);
  ASSERT_EQ(ExitCode(listener->Signal(SIGTERM)), 0) << listener->Output();
  const Wav wav = ReadWav(Output("out.wav"));
  EXPECT_GT(wav.left.size(), before + 44100);
  EXPECT_NEAR(ToneFrequency(After(wav.left, wav.left.size() / 44100.0 - 1, 44100), 44100), 440, 2);
}

size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Until `text` is in the output `count` times; false after the time-out.
bool WaitForCount(ServerProcess& process, const std::string& text, size_t count,
                  std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Count(process.Output(), text) < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST_F(ListenToServer, KeepsTryingToConnectUntilTheServerAnswers) {
  auto listener = StartListener({"-s", Server(), "-o", Output("out.wav"), "-t", "30"});
  ASSERT_TRUE(listener->WaitForOutput("Cannot connect to " + Server() + "; trying again\n"))
      << listener->Output();
  std::this_thread::sleep_for(3s);  // more attempts go unanswered
  StartServer();
  ASSERT_TRUE(WaitForAudio(Output("out.wav"), kTones[0].rate, 1)) << listener->Output();
  ASSERT_EQ(ExitCode(listener->Signal(SIGTERM)), 0) << listener->Output();
  EXPECT_EQ(Count(listener->Output(), "Cannot connect"), 1u) << listener->Output();
  ExpectTone(Output("out.wav"), kTones[0], 0.5);
}

// The server goes away and comes back, in turn stopped (its socket keeps the
// client's connection attempts meanwhile, and it answers them all once it
// goes on), killed and started again, and stopped again. Each time the
// client connects again soon after the server is back, and the server gives
// each connection one slot: a data request is logged once.
TEST_F(ListenToServer, ReconnectsSoonAfterEachReturnOfTheServer) {
  using Clock = std::chrono::steady_clock;
  StartServer();
  auto listener = StartListener({"-s", Server(), "-o", Output("out.wav"), "-t", "120"});
  ASSERT_TRUE(listener->WaitForOutput("Writing")) << listener->Output();
  for (const bool killed : {false, true, false}) {
    SCOPED_TRACE(killed ? "killed" : "stopped");
    const std::string before = listener->Output();
    const size_t connections = Count(before, "Connected to " + Server());
    const size_t losses = Count(before, "Reconnecting\n");
    if (killed) {
      ASSERT_EQ(server_->Signal(SIGKILL), SIGKILL);
    } else {
      kill(server_->pid(), SIGSTOP);
    }
    ASSERT_TRUE(WaitForCount(*listener, "Reconnecting\n", losses + 1, 15s)) << listener->Output();
    // Attempts go unanswered meanwhile: a stopped server queues several.
    std::this_thread::sleep_for(killed ? 3s : 8s);
    if (killed) {
      server_ = std::make_unique<ServerProcess>(
          BuiltProgram("app/echoplumed"), std::vector<std::string>{},
          std::vector<std::string>{"ECHOPLUME_SERVER_PORT=" + std::to_string(port_),
                                   "XDG_CONFIG_HOME=" + config_.string()});
      ASSERT_TRUE(server_->WaitForOutput("Using port number")) << server_->Output();
    } else {
      kill(server_->pid(), SIGCONT);
    }
    const Clock::time_point back = Clock::now();
    // Generous: a server stopped for seconds first recovers its own capture.
    ASSERT_TRUE(WaitForCount(*listener, "Connected to " + Server(), connections + 1, 30s))
        << listener->Output() << server_->Output()
        << (server_->running() ? "" : "the server ended: " + Ending(server_->Wait()) + "\n")
        << daemon_->Log();
    printf("server %s: the client connected again %lld ms after it was back\n",
           killed ? "restarted" : "stopped and continued",
           static_cast<long long>(
               std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - back).count()));
  }
  const double seconds = static_cast<double>(std::filesystem::file_size(Output("out.wav")) - 44) /
                         (kTones[0].rate * 4);
  ASSERT_TRUE(WaitForAudio(Output("out.wav"), kTones[0].rate, seconds + 1)) << listener->Output();
  ASSERT_EQ(ExitCode(listener->Signal(SIGTERM)), 0) << listener->Output();
  // The last server took the client's last two requests, each for one slot.
  EXPECT_EQ(Count(listener->Output(), "Asked for rate code"), 4u) << listener->Output();
  EXPECT_EQ(Count(server_->Output(), "Got Data request"), 2u) << server_->Output();
}

TEST_F(ListenToServer, NoReconnectMeansExitWhenTheServerGoes) {
  StartServer();
  auto listener = StartListener({"-s", Server(), "-o", Output("out.wav"), "-R"});
  ASSERT_TRUE(listener->WaitForOutput("Writing")) << listener->Output();
  server_->Signal(SIGKILL);
  EXPECT_EQ(ExitCode(listener->Wait(15s)), 1) << listener->Output();
}

// How often `text` occurs in the output of `process` reaches `count`, polled.
bool WaitForOccurrences(const ServerProcess& process, const std::string& text, size_t count,
                        std::chrono::milliseconds deadline = 15s) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    const std::string output = process.Output();
    size_t seen = 0;
    for (size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + 1)) {
      ++seen;
    }
    if (seen >= count) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
}

// The client plays on a sound server of its own, which dies under it.
class ListenersSoundServer : public ListenToServer {
 protected:
  void SetUp() override {
    ListenToServer::SetUp();
    StartServer();
    std::string error;
    // From here on PULSE_SERVER, and so the listener, points at this one.
    speakers_ =
        PulseDaemon::Start("load-module module-null-sink sink_name=out rate=48000\n", &error);
    ASSERT_TRUE(speakers_) << error;
  }
  void TearDown() override {
    speakers_.reset();
    ListenToServer::TearDown();
  }

  std::unique_ptr<PulseDaemon> speakers_;
};

// Without -R it says so, keeps its connection to the Echoplume server, waits
// for the sound server and plays again once it is back.
TEST_F(ListenersSoundServer, GoneIsWaitedForAndPlaysOnWhenBack) {
  auto listener = StartListener({"-s", Server(), "-t", "60"});
  ASSERT_TRUE(listener->WaitForOutput("Playing at 44100 Hz")) << listener->Output();
  speakers_->Kill();
  ASSERT_TRUE(listener->WaitForOutput("Playback failed: ")) << listener->Output();
  EXPECT_TRUE(listener->WaitForOutput("; trying again every second\n")) << listener->Output();
  std::string error;
  ASSERT_TRUE(speakers_->Restart(&error)) << error;
  ASSERT_TRUE(WaitForOccurrences(*listener, "Playing at 44100 Hz", 2)) << listener->Output();
  std::string inputs;
  speakers_->Pactl({"list", "short", "sink-inputs"}, &inputs);
  EXPECT_NE(inputs.find("s16le 2ch"), std::string::npos) << inputs;
  EXPECT_TRUE(listener->running()) << listener->Output();
  ASSERT_EQ(ExitCode(listener->Signal(SIGTERM)), 0) << listener->Output();
  // The same connection all along: one request, no reconnect.
  EXPECT_TRUE(WaitForOccurrences(*server_, "Got Data request", 1));
  EXPECT_FALSE(WaitForOccurrences(*server_, "Got Data request", 2, 0ms)) << server_->Output();
}

// One that does not answer (frozen) holds nothing up: the client says so,
// stays connected and plays once it answers again.
TEST_F(ListenersSoundServer, FrozenIsWaitedForAndPlaysWhenItAnswers) {
  speakers_->Pause();
  auto listener = StartListener({"-s", Server(), "-t", "60"});
  ASSERT_TRUE(server_->WaitForOutput("Got Data request")) << listener->Output();
  EXPECT_TRUE(listener->WaitForOutput("Cannot play on the sound server: Timeout; trying again"))
      << listener->Output();
  speakers_->Resume();
  EXPECT_TRUE(listener->WaitForOutput("Playing at 44100 Hz", 20s)) << listener->Output();
  ASSERT_EQ(ExitCode(listener->Signal(SIGTERM)), 0) << listener->Output();
  EXPECT_FALSE(WaitForOccurrences(*server_, "Got Data request", 2, 0ms)) << server_->Output();
}

// With -R it ends, saying why.
TEST_F(ListenersSoundServer, GoneEndsTheRunWithNoReconnect) {
  auto listener = StartListener({"-s", Server(), "-R"});
  ASSERT_TRUE(listener->WaitForOutput("Playing at 44100 Hz")) << listener->Output();
  speakers_->Kill();
  EXPECT_EQ(ExitCode(listener->Wait(15s)), 1) << listener->Output();
  EXPECT_NE(listener->Output().find("Playback failed: "), std::string::npos) << listener->Output();
  EXPECT_EQ(listener->Output().find("trying again"), std::string::npos) << listener->Output();
}

struct ReplacedCase {
  const char* name;
  std::vector<std::string> options;
  int newcomers;
};

void PrintTo(const ReplacedCase& c, std::ostream* out) {
  *out << c.name;
}

class Replaced : public ListenToServer, public ::testing::WithParamInterface<ReplacedCase> {};

TEST_P(Replaced, ExitsSayingSo) {
  const ReplacedCase& c = GetParam();
  StartServer();
  std::vector<std::string> arguments{"-s", Server(), "-o", Output("out.wav"), "-t", "30"};
  arguments.insert(arguments.end(), c.options.begin(), c.options.end());
  auto listener = StartListener(arguments);
  ASSERT_TRUE(listener->WaitForOutput("Writing")) << listener->Output();
  // The slot choice goes by whole seconds of connect time.
  std::this_thread::sleep_for(1100ms);
  std::vector<std::unique_ptr<TestClient>> newcomers;
  for (int i = 0; i < c.newcomers; ++i) {
    newcomers.push_back(std::make_unique<TestClient>(port_, 1 | kConnectMultiClient));
  }
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (listener->running() && std::chrono::steady_clock::now() < deadline) {
    for (auto& newcomer : newcomers) newcomer->Service(1);
  }
  EXPECT_EQ(ExitCode(listener->Wait(1s)), 2) << listener->Output();
  EXPECT_NE(listener->Output().find("replaced by another client"), std::string::npos)
      << listener->Output();
  EXPECT_GT(ReadWav(Output("out.wav")).left.size(), 0u);  // finalised on the way out
}

INSTANTIATE_TEST_SUITE_P(Clients, Replaced,
                         ::testing::Values(ReplacedCase{"ByTheEleventhClient", {}, 10},
                                           ReplacedCase{"WithoutMultiClient", {"-1"}, 1}),
                         [](const auto& info) { return info.param.name; });

// What the client said about its playback, a status line a second.
struct PlaybackStatus {
  int latencyMs;  // -1 while nothing plays
  int targetMs;
  int underruns;
};

std::vector<PlaybackStatus> PlaybackStatuses(const std::string& log) {
  static const std::regex kStatus("latency (-|\\d+) ms  target (\\d+) ms  underruns (\\d+)");
  std::vector<PlaybackStatus> statuses;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), kStatus);
       it != std::sregex_iterator(); ++it) {
    const std::smatch& m = *it;
    statuses.push_back({m[1] == "-" ? -1 : std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3])});
  }
  return statuses;
}

// The monitor of a sink, recorded by parec as mono float samples at `rate`.
class MonitorRecorder {
 public:
  MonitorRecorder(const std::string& sink, int rate)
      : parec_("/usr/bin/parec", {"-d", sink + ".monitor", "--raw", "--format=float32le",
                                  "--channels=1", "--rate=" + std::to_string(rate)}) {}
  std::vector<float> Stop() {
    parec_.Signal(SIGTERM);
    const std::string bytes = parec_.Output();
    std::vector<float> samples(bytes.size() / sizeof(float));
    memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
  }

 private:
  ServerProcess parec_;
};

constexpr int kPlaybackSeconds = 8;
// Playback has settled this many status lines (seconds) after it started.
constexpr size_t kSettledStatuses = 2;

class PlaybackThroughTheClient : public ListenToServer,
                                 public ::testing::WithParamInterface<StreamCase> {};

// Playing on a sink of its own, the client holds the latency it reports at
// its target, and the tone comes out of that sink at its frequency.
TEST_P(PlaybackThroughTheClient, HoldsItsLatencyAndPlaysTheTone) {
  const StreamCase& c = GetParam();
  ASSERT_TRUE(daemon_->SetDefaultSink(c.tone.sink));
  StartServer();
  std::vector<std::string> arguments{"-s", Server(), "-r", std::to_string(c.rateCode),
                                     "-d", "play",   "-t", std::to_string(kPlaybackSeconds)};
  if (!c.reliable) arguments.push_back("-b");
  auto listener = StartListener(arguments);
  ASSERT_TRUE(listener->WaitForOutput("Playing at")) << listener->Output();
  std::this_thread::sleep_for(2s);
  MonitorRecorder recorder("play", 44100);
  std::this_thread::sleep_for(3s);
  const std::vector<float> played = recorder.Stop();
  ASSERT_EQ(ExitCode(listener->Wait(15s)), 0) << listener->Output();

  // An underrun under load may leave a gap in the 3 s: the median spacing ignores it.
  EXPECT_NEAR(SteadyToneFrequency(After(played, 0.5, 44100), 44100), c.tone.frequency, 2);
  const std::vector<PlaybackStatus> statuses = PlaybackStatuses(listener->Output());
  ASSERT_GT(statuses.size(), kSettledStatuses + 2) << listener->Output();
  size_t playing = 0;
  for (size_t i = kSettledStatuses; i < statuses.size(); ++i) {
    if (statuses[i].latencyMs < 0) continue;  // refilling after an underrun
    ++playing;
    EXPECT_NEAR(statuses[i].latencyMs, statuses[i].targetMs, 10) << listener->Output();
  }
  EXPECT_GT(playing, 2u) << listener->Output();
}

INSTANTIATE_TEST_SUITE_P(RateCodes, PlaybackThroughTheClient,
                         ::testing::Values(StreamCase{"Pcm44k", kTones[0], 0, true},
                                           StreamCase{"Opus48k", kTones[1], 2, true}),
                         [](const auto& info) { return info.param.name; });

class PlaybackUnderJitter : public ListenToServer, public ::testing::WithParamInterface<bool> {};

// Every datagram between client and server 5 ms late, give or take 3 ms (a
// relay of ours: the kernel here may have no netem): past its first two
// seconds the client plays without an underrun, reliable or best-effort, at
// a target with room for that jitter and for a test machine's load.
TEST_P(PlaybackUnderJitter, PlaysWithoutUnderrunsPastTheStart) {
  ASSERT_TRUE(daemon_->SetDefaultSink("c"));
  StartServer();
  const auto relayPort = static_cast<uint16_t>(port_ - 10000);
  ServerProcess relay(BuiltProgram("tests/support/udp_jitter_relay"),
                      {std::to_string(relayPort), std::to_string(port_), "5", "3"});
  ASSERT_TRUE(relay.WaitForOutput("Relaying")) << relay.Output();
  std::vector<std::string> arguments{
      "-s", "127.0.0.1:" + std::to_string(relayPort), "-d", "play", "-l", "60",
      "-t", std::to_string(kPlaybackSeconds)};
  if (!GetParam()) arguments.push_back("-b");
  auto listener = StartListener(arguments);
  ASSERT_EQ(ExitCode(listener->Wait(20s)), 0) << listener->Output();
  const std::vector<PlaybackStatus> statuses = PlaybackStatuses(listener->Output());
  ASSERT_GT(statuses.size(), kSettledStatuses + 2) << listener->Output();
  EXPECT_EQ(statuses.back().underruns, statuses[kSettledStatuses].underruns) << listener->Output();
  EXPECT_GT(statuses.back().latencyMs, 0) << listener->Output();
}

INSTANTIATE_TEST_SUITE_P(Delivery, PlaybackUnderJitter, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Reliable" : "BestEffort"; });

// No answer to discovery ends the run, and so does a server that does not
// answer with -R.
TEST_F(Listen, AServerThatIsNotThereIsAnError) {
  const std::string port = std::to_string(port_);
  const struct {
    std::vector<std::string> arguments;
    std::string says;
  } cases[] = {{{"-w", "0.5"}, "No Echoplume server answered on port " + std::to_string(port_ + 1)},
               {{"-s", Server(), "-R"}, "Cannot connect to 127.0.0.1:" + port + "\n"}};
  for (const auto& c : cases) {
    std::vector<std::string> arguments{"-o", Output("out.wav")};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    auto listener = StartListener(arguments);
    EXPECT_EQ(ExitCode(listener->Wait(10s)), 1) << listener->Output();
    EXPECT_NE(listener->Output().find(c.says), std::string::npos) << listener->Output();
    EXPECT_FALSE(std::filesystem::exists(Output("out.wav")));
  }
}

// A server that sends what no good server sends, then good audio.
class FakeServer {
 public:
  explicit FakeServer(uint16_t port) {
    ENetAddress address{};
    address.host = ENET_HOST_ANY;
    address.port = port;
    host_ = enet_host_create(&address, 1, kChannelCount, 0, 0);
  }
  ~FakeServer() {
    if (host_) enet_host_destroy(host_);
  }

  // Services until the client's DataRequest; its connect data and header.
  bool AwaitRequest(uint32_t* connectData, StreamHeader* request, std::string* text) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    ENetEvent event;
    while (host_ && std::chrono::steady_clock::now() < deadline) {
      if (enet_host_service(host_, &event, 10) <= 0) continue;
      if (event.type == ENET_EVENT_TYPE_CONNECT) {
        peer_ = event.peer;
        *connectData = event.data;
      } else if (event.type == ENET_EVENT_TYPE_RECEIVE) {
        const ENetPacket* packet = event.packet;
        const bool ok = packet->dataLength > kHeaderBytes;
        if (ok) {
          *request = ReadStreamHeader(packet->data);
          text->assign(reinterpret_cast<const char*>(packet->data) + kHeaderBytes,
                       packet->dataLength - kHeaderBytes);
        }
        enet_packet_destroy(event.packet);
        return ok;
      }
    }
    return false;
  }

  void Send(const std::vector<uint8_t>& bytes) {
    enet_peer_send(peer_, kAudioChannel,
                   enet_packet_create(bytes.data(), bytes.size(), ENET_PACKET_FLAG_RELIABLE));
    enet_host_flush(host_);
  }

  void Service(std::chrono::milliseconds duration) {
    const auto until = std::chrono::steady_clock::now() + duration;
    ENetEvent event;
    while (std::chrono::steady_clock::now() < until) {
      if (enet_host_service(host_, &event, 10) > 0 && event.type == ENET_EVENT_TYPE_RECEIVE) {
        enet_packet_destroy(event.packet);
      }
    }
  }

 private:
  ENetHost* host_ = nullptr;
  ENetPeer* peer_ = nullptr;
};

std::vector<uint8_t> AudioPacket(uint32_t sequence, uint32_t flags, size_t payloadBytes,
                                 int16_t firstSample = 0) {
  std::vector<uint8_t> bytes(kHeaderBytes + payloadBytes);
  WriteStreamHeader(bytes.data(), {AudioData, sequence, flags, 0});
  for (size_t i = 0; 2 * i + 1 < payloadBytes; ++i) {
    const auto sample = static_cast<uint16_t>(firstSample + static_cast<int16_t>(i));
    bytes[kHeaderBytes + 2 * i] = static_cast<uint8_t>(sample);
    bytes[kHeaderBytes + 2 * i + 1] = static_cast<uint8_t>(sample >> 8);
  }
  return bytes;
}

// A server that takes the request and sends nothing, and one whose host
// nobody services (echoplumed without an open input): status lines every
// second all the same, the warning once connected, and a timed run without
// audio is a failure.
TEST_F(Listen, SaysWhenNoAudioComes) {
  ASSERT_EQ(enet_initialize(), 0);
  for (const bool answers : {true, false}) {
    SCOPED_TRACE(answers ? "connected" : "never connected");
    FakeServer server(port_);
    auto listener = StartListener({"-s", Server(), "-o", Output("out.wav"), "-t", "4.5"});
    if (answers) {
      uint32_t connectData = 0;
      StreamHeader request;
      std::string text;
      ASSERT_TRUE(server.AwaitRequest(&connectData, &request, &text)) << listener->Output();
      server.Service(5s);
    }
    EXPECT_EQ(ExitCode(listener->Wait(10s)), 1) << listener->Output();
    const std::string out = listener->Output();
    size_t statusLines = 0;
    for (size_t at = out.find("  packets 0  "); at != std::string::npos;
         at = out.find("  packets 0  ", at + 1)) {
      ++statusLines;
    }
    EXPECT_GE(statusLines, 3u) << out;
    const size_t warning =
        out.find("connected, but the server sends no audio: is its input open?\n");
    EXPECT_EQ(warning != std::string::npos, answers) << out;
    if (answers) {
      EXPECT_EQ(out.find("connected, but", warning + 1), std::string::npos) << out;
    }
    EXPECT_NE(out.find("No audio arrived in 4.5 s\n"), std::string::npos) << out;
  }
  enet_deinitialize();
}

TEST_F(Listen, SkipsMalformedPacketsAndKeepsTheGoodAudio) {
  ASSERT_EQ(enet_initialize(), 0);
  FakeServer server(port_);
  auto listener =
      StartListener({"-s", Server(), "-b", "-n", "probe", "-o", Output("out.wav"), "-t", "3"});
  uint32_t connectData = 0;
  StreamHeader request;
  std::string text;
  ASSERT_TRUE(server.AwaitRequest(&connectData, &request, &text)) << listener->Output();
  EXPECT_EQ(connectData, 1 | kConnectMultiClient);
  EXPECT_EQ(request.messageId, DataRequest);
  EXPECT_EQ(request.flags, 2 << kRateCodeShift);
  EXPECT_EQ(text, std::string("probe", 6));  // NUL-terminated

  constexpr uint32_t kCode2 = 2 << kRateCodeShift;
  server.Send(std::vector<uint8_t>(7, 0xAB));                      // short
  server.Send(AudioPacket(0, kCode2, 1500 - kHeaderBytes));        // no packet is this long
  server.Send(AudioPacket(0, kCode2, 0));                          // header only
  server.Send(AudioPacket(0, kCode2 | StreamFlag48kHz, 2, 0xFF));  // Opus code 3, no frames
  std::vector<uint8_t> request2 = AudioPacket(0, kCode2, 1920);
  WriteLe32(request2.data(), SlowerRequest);  // not audio
  server.Send(request2);
  // Ten good fallback blocks at 48 kHz, one sequence number missing.
  std::vector<int16_t> expected;
  for (uint32_t block = 0; block < 10; ++block) {
    const auto first = static_cast<int16_t>(1000 * block);
    server.Send(AudioPacket(100 + block + (block >= 5), kCode2 | StreamFlag48kHz, 1920, first));
    for (int i = 0; i < 2 * kOpusFrames; ++i) expected.push_back(static_cast<int16_t>(first + i));
  }
  server.Service(4s);
  ASSERT_EQ(ExitCode(listener->Wait(5s)), 0) << listener->Output();
  EXPECT_NE(listener->Output().find(
                "Received 10 packets (4800 frames, 0 of them concealed), 1 sequence gaps, "
                "5 malformed skipped"),
            std::string::npos)
      << listener->Output();
  const Wav wav = ReadWav(Output("out.wav"));
  EXPECT_EQ(wav.rate, 48000u);
  ASSERT_EQ(wav.left.size(), expected.size() / 2);
  for (size_t i = 0; i < wav.left.size(); ++i) {
    ASSERT_EQ(wav.left[i], expected[2 * i]) << i;
    ASSERT_EQ(wav.right[i], expected[2 * i + 1]) << i;
  }
  enet_deinitialize();
}

}  // namespace
