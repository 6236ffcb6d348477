// The headless server as a user runs it: echoplumed in its own process on a
// private PulseAudio daemon, real ENet clients on loopback, and an
// independent decoder (libopus) for what arrives. The burst test runs the
// desktop program EchoplumeServer too, on Qt's offscreen platform.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <opus/opus.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "stream/protocol.h"
#include "tests/record/media_probe.h"
#include "tests/support/enet_test_client.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/server_process.h"
#include "tests/support/tone_frequency.h"
#include "tests/support/tone_players.h"

namespace {

using namespace std::chrono_literals;

// Sinks a and b at 44100 Hz, c at 48000 Hz, quiet with nothing playing, and
// "line", a capture endpoint (not a monitor) carrying c's sound in one channel.
constexpr char kDevices[] = R"(
load-module module-null-sink sink_name=a format=float32le rate=44100 sink_properties=device.description=SinkA
load-module module-null-sink sink_name=b format=float32le rate=44100 sink_properties=device.description=SinkB
load-module module-null-sink sink_name=c format=float32le rate=48000 sink_properties=device.description=SinkC
load-module module-null-sink sink_name=quiet format=float32le rate=44100 sink_properties=device.description=Quiet
load-module module-remap-source source_name=line master=c.monitor channels=1 channel_map=mono source_properties=device.description=LineIn
set-default-sink a
)";

// The tones each sink plays.
constexpr Tone kTones[] = {{"a", 440, 44100}, {"b", 880, 44100}, {"c", 660, 48000}};

struct Capture {
  std::vector<float> left;
  std::vector<float> right;
  std::vector<uint32_t> flags;
  std::vector<size_t> lengths;
};

class Echoplumed : public ::testing::Test {
 protected:
  void SetUp() override { StartSoundServer(kDevices, kTones); }

  void StartSoundServer(const std::string& devices, std::span<const Tone> tones) {
    std::string error;
    daemon_ = PulseDaemon::Start(devices, &error);
    ASSERT_TRUE(daemon_) << error;
    std::string inputs;
    ASSERT_TRUE(PlayTones(*daemon_, tones, &tones_, &inputs)) << inputs;
    config_ =
        std::filesystem::temp_directory_path() / ("echoplume-config-" + std::to_string(getpid()));
    std::filesystem::create_directories(config_);
    // The same test runs on both sound servers at once: each has ports of its own.
    port_ = PortForThisTest(SoundServerUnderTest() == SoundServer::kPipeWire ? 40000 : 30000, 5000);
  }

  void TearDown() override {
    server_.reset();
    tones_.clear();
    std::filesystem::remove_all(config_);
  }

  // launcher: a program and its arguments that run the server (prlimit ...).
  // Returns once the server has written `ready`.
  void StartServer(const std::vector<std::string>& arguments,
                   const std::vector<std::string>& environment = {},
                   std::vector<std::string> launcher = {},
                   const std::string& ready = "Mix format:") {
    std::vector<std::string> env{"ECHOPLUME_SERVER_PORT=" + std::to_string(port_),
                                 "XDG_CONFIG_HOME=" + config_.string()};
    env.insert(env.end(), environment.begin(), environment.end());
    launcher.push_back(BuiltProgram(program_));
    const std::string program = launcher.front();
    launcher.erase(launcher.begin());
    launcher.insert(launcher.end(), arguments.begin(), arguments.end());
    server_ = std::make_unique<ServerProcess>(program, launcher, env);
    ASSERT_TRUE(server_->WaitForOutput(ready)) << server_->Output();
  }

  // The server recording into `file` in the settings folder; the file's path.
  std::string StartRecording(const std::string& file) {
    const std::string path = (config_ / file).string();
    StartServer({"-r", path});
    EXPECT_TRUE(server_->WaitForOutput("Recording to " + path + "\n")) << server_->Output();
    return path;
  }

  // A client connected to the server, of protocol version 1, sharing.
  std::unique_ptr<TestClient> ConnectClient() {
    auto client = std::make_unique<TestClient>(port_, 1 | kConnectMultiClient);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!client->connected() && std::chrono::steady_clock::now() < deadline) client->Service(10);
    EXPECT_TRUE(client->connected()) << server_->Output();
    return client;
  }

  // A client that asked for audio at `flags`.
  std::unique_ptr<TestClient> Subscribe(uint32_t flags) {
    auto client = ConnectClient();
    client->SendRequest(DataRequest, flags, "integration");
    return client;
  }

  // Audio of the next `duration` once `skip` has passed, PCM or decoded Opus.
  static Capture Listen(TestClient& client, std::chrono::milliseconds duration,
                        std::chrono::milliseconds skip = 0ms) {
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < skip) client.Service(5);
    client.packets().clear();
    while (std::chrono::steady_clock::now() - start < skip + duration) client.Service(5);

    Capture capture;
    int error = 0;
    OpusDecoder* decoder = opus_decoder_create(48000, 2, &error);
    for (const ReceivedPacket& packet : client.packets()) {
      const StreamHeader header = ReadStreamHeader(packet.bytes.data());
      capture.flags.push_back(header.flags);
      capture.lengths.push_back(packet.bytes.size());
      std::vector<int16_t> pcm;
      const bool isPcm = packet.bytes.size() == kUncompressedBufferBytes ||
                         packet.bytes.size() == kCompressedBufferBytes;
      if (isPcm) {
        pcm.resize((packet.bytes.size() - kHeaderBytes) / 2);
        memcpy(pcm.data(), packet.bytes.data() + kHeaderBytes, pcm.size() * 2);
      } else {
        pcm.resize(2 * kOpusFrames);
        const int frames = opus_decode(decoder, packet.bytes.data() + kHeaderBytes,
                                       static_cast<opus_int32>(packet.bytes.size() - kHeaderBytes),
                                       pcm.data(), kOpusFrames, 0);
        pcm.resize(frames > 0 ? 2 * static_cast<size_t>(frames) : 0);
      }
      for (size_t i = 0; i + 1 < pcm.size(); i += 2) {
        capture.left.push_back(pcm[i]);
        capture.right.push_back(pcm[i + 1]);
      }
    }
    opus_decoder_destroy(decoder);
    return capture;
  }

  static size_t Count(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
      ++count;
    }
    return count;
  }

  std::unique_ptr<PulseDaemon> daemon_;
  std::filesystem::path config_;
  uint16_t port_ = 0;
  std::string program_ = "app/echoplumed";  // built next to the tests
  std::unique_ptr<ServerProcess> server_;
  std::vector<std::unique_ptr<ServerProcess>> tones_;
};

struct ToneCase {
  const char* name;
  const char* sink;
  double tone;
  double rate;
  uint32_t rateCode;
};

class ToneTest : public Echoplumed, public ::testing::WithParamInterface<ToneCase> {};

TEST_P(ToneTest, PlayedIntoTheDefaultSinkReachesTheClientAtItsFrequencyAndRateFlag) {
  const ToneCase& c = GetParam();
  ASSERT_TRUE(daemon_->SetDefaultSink(c.sink));
  StartServer({});
  auto client = Subscribe(c.rateCode << kRateCodeShift | StreamFlagReliable);
  const Capture capture = Listen(*client, 1500ms, 2500ms);

  ASSERT_FALSE(capture.flags.empty()) << server_->Output();
  const uint32_t rateFlag = c.rate == 48000 ? StreamFlag48kHz : 0;
  for (uint32_t flags : capture.flags) {
    ASSERT_EQ(flags, c.rateCode << kRateCodeShift | StreamFlagReliable | rateFlag);
  }
  const bool opus = c.rateCode != 0;
  for (size_t length : capture.lengths) {
    ASSERT_TRUE(opus ? length < kCompressedBufferBytes : length == kUncompressedBufferBytes);
  }
  // Opus runs at 48000 Hz whatever the capture rate: the decoded tone is
  // scaled by 48000 / rate, which the client undoes from the rate flag.
  const double decodedRate = opus ? 48000 : c.rate;
  EXPECT_NEAR(SteadyToneFrequency(capture.left, decodedRate) * c.rate / decodedRate, c.tone, 4.0)
      << DescribeTone(capture.left, decodedRate) << "\n"
      << server_->Output() << "Sound server:\n"
      << daemon_->Log();
  EXPECT_NEAR(SteadyToneFrequency(capture.right, decodedRate) * c.rate / decodedRate, c.tone, 4.0)
      << DescribeTone(capture.right, decodedRate);
}

INSTANTIATE_TEST_SUITE_P(Sinks, ToneTest,
                         ::testing::Values(ToneCase{"Pcm44k", "a", 440, 44100, 0},
                                           ToneCase{"Opus44k", "a", 440, 44100, 2},
                                           ToneCase{"Pcm48k", "c", 660, 48000, 0},
                                           ToneCase{"Opus48k", "c", 660, 48000, 5}),
                         [](const auto& info) { return info.param.name; });

// The default sink in the sample formats, channel counts and rates that stock
// PulseAudio and PipeWire desktops run: the sound server converts to float
// and resamples other rates, so each streams its tone at the rate flag of
// the rate it is recorded at, without a box.
struct FormatCase {
  const char* name;
  const char* sink;  // module-null-sink arguments
  int rate;
  bool streams48k;
};

class FormatTest : public Echoplumed, public ::testing::WithParamInterface<FormatCase> {
 protected:
  void SetUp() override {
    const Tone tone{"out", 500, GetParam().rate};
    StartSoundServer(std::string("load-module module-null-sink sink_name=out ") + GetParam().sink +
                         "\nset-default-sink out\n",
                     std::span(&tone, 1));
  }
};

TEST_P(FormatTest, DefaultSinkStreamsItsToneAtTheRecordedRate) {
  const FormatCase& c = GetParam();
  StartServer({});
  auto client = Subscribe(StreamFlagReliable);
  const Capture capture = Listen(*client, 1000ms, 2000ms);
  ASSERT_FALSE(capture.flags.empty()) << server_->Output();
  EXPECT_EQ(capture.flags.back(), StreamFlagReliable | (c.streams48k ? StreamFlag48kHz : 0));
  const double rate = c.streams48k ? 48000 : 44100;
  EXPECT_NEAR(SteadyToneFrequency(capture.left, rate), 500, 3)
      << DescribeTone(capture.left, rate) << "\n"
      << server_->Output() << "Sound server:\n"
      << daemon_->Log();
  EXPECT_NEAR(SteadyToneFrequency(capture.right, rate), 500, 3)
      << DescribeTone(capture.right, rate);
  const std::string log = server_->Output();
  EXPECT_EQ(log.find("Message box: Error"), std::string::npos) << log;
  if (c.rate != 44100 && c.rate != 48000) {
    EXPECT_NE(log.find("the sound server resamples it to"), std::string::npos) << log;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sinks, FormatTest,
    ::testing::Values(FormatCase{"S16le44k", "format=s16le rate=44100", 44100, false},
                      FormatCase{"S16le48k", "format=s16le rate=48000", 48000, true},
                      FormatCase{"S24le48k", "format=s24le rate=48000", 48000, true},
                      FormatCase{"S32le44k", "format=s32le rate=44100", 44100, false},
                      FormatCase{"Float48k", "format=float32le rate=48000", 48000, true},
                      FormatCase{"Mono48k", "format=s16le rate=48000 channels=1", 48000, true},
                      FormatCase{"Resampled96k", "format=s16le rate=96000", 96000, true},
                      FormatCase{"Resampled88k", "format=s24le rate=88200", 88200, false}),
    [](const auto& info) { return info.param.name; });

// The server never stays dead while its process lives: after each of these
// events the connected client gets the tone again. The time from the sound
// server being back (or the new sink being there) to the first packet of the
// tone is printed; the goal is 3 s.
class Recovery : public Echoplumed {
 protected:
  using Clock = std::chrono::steady_clock;

  // Each test starts the sound server it needs.
  void SetUp() override {}

  // Waits up to 15 s for 300 ms of the tone `frequency` at the rate of
  // `at48k`, PCM from a rate code 0 client; the time from `since` to the
  // first packet of it.
  std::optional<std::chrono::milliseconds> ToneReturns(TestClient& client, double frequency,
                                                       bool at48k, Clock::time_point since) {
    const double rate = at48k ? 48000 : 44100;
    const auto deadline = Clock::now() + 15s;
    std::vector<float> run;
    Clock::time_point runStart;
    size_t seen = client.packets().size();
    while (Clock::now() < deadline) {
      client.Service(5);
      const auto now = Clock::now();
      for (; seen < client.packets().size(); ++seen) {
        const std::vector<uint8_t>& bytes = client.packets()[seen].bytes;
        const bool rateMatches =
            ((ReadStreamHeader(bytes.data()).flags & StreamFlag48kHz) != 0) == at48k;
        std::vector<float> left;
        int16_t peak = 0;
        for (size_t at = kHeaderBytes; at + 4 <= bytes.size(); at += 4) {
          const auto sample = static_cast<int16_t>(bytes[at] | bytes[at + 1] << 8);
          left.push_back(sample);
          peak = std::max<int16_t>(peak, static_cast<int16_t>(std::abs(sample)));
        }
        if (!rateMatches || peak < 8000) {
          run.clear();
          continue;
        }
        if (run.empty()) runStart = now;
        run.insert(run.end(), left.begin(), left.end());
        if (run.size() < rate * 0.3) continue;
        if (std::abs(SteadyToneFrequency(run, rate) - frequency) < 4) {
          return std::chrono::duration_cast<std::chrono::milliseconds>(runStart - since);
        }
        run.clear();
      }
    }
    return std::nullopt;
  }

  // Starts the killed sound server again with its tones; *back: when it answered.
  void RestartSoundServer(Clock::time_point* back) {
    std::string error;
    ASSERT_TRUE(daemon_->Restart(&error)) << error;
    *back = Clock::now();
    std::string inputs;
    ASSERT_TRUE(PlayTones(*daemon_, kTones, &tones_, &inputs)) << inputs;
  }

  void ExpectToneReturns(TestClient& client, double frequency, bool at48k, Clock::time_point since,
                         const char* event) {
    const auto after = ToneReturns(client, frequency, at48k, since);
    if (!after) {
      std::string sinks;
      daemon_->Pactl({"list", "short", "sinks"}, &sinks);
      std::string info;
      daemon_->Pactl({"info"}, &info);
      ADD_FAILURE() << event << ": no tone\n" << server_->Output() << "\nsinks:\n" << sinks << info;
      return;
    }
    printf("%s: the tone is back at the client after %lld ms\n", event,
           static_cast<long long>(after->count()));
  }
};

TEST_F(Recovery, FromTheSoundServerKilledAndStartedAgain) {
  StartSoundServer(kDevices, kTones);
  StartServer({});
  auto client = Subscribe(0);
  ExpectToneReturns(*client, 440, false, Clock::now(), "start");
  daemon_->Kill();
  tones_.clear();
  std::this_thread::sleep_for(1500ms);  // the server stays away a while
  Clock::time_point back;
  ASSERT_NO_FATAL_FAILURE(RestartSoundServer(&back));
  ExpectToneReturns(*client, 440, false, back, "sound server restarted");
}

// The issue's probe: the server starts before its sound server, a client
// connects meanwhile and is answered, and the tone reaches it on that same
// connection once the sound server comes.
TEST_F(Recovery, ForAClientThatConnectedBeforeTheSoundServerCame) {
  StartSoundServer(kDevices, kTones);
  daemon_->Kill();
  tones_.clear();
  StartServer({}, {}, {}, "Using port number");
  auto client = Subscribe(0);
  ASSERT_TRUE(server_->WaitForOutput("Got Data request")) << server_->Output();
  Clock::time_point back;
  ASSERT_NO_FATAL_FAILURE(RestartSoundServer(&back));
  ExpectToneReturns(*client, 440, false, back, "sound server came");
  EXPECT_FALSE(client->disconnected());
  EXPECT_EQ(Count(server_->Output(), "A new client connected"), 1u) << server_->Output();
}

TEST_F(Recovery, FromTheOnlySinkUnloadedAndANewOneLoaded) {
  StartSoundServer("", {});
  const int only = daemon_->LoadModule("module-null-sink", "sink_name=only rate=44100");
  ASSERT_GE(only, 0);
  ASSERT_TRUE(daemon_->SetDefaultSink("only"));
  const Tone first[] = {{"only", 440, 44100}};
  std::string inputs;
  ASSERT_TRUE(PlayTones(*daemon_, first, &tones_, &inputs)) << inputs;
  StartServer({"-i", "0"});
  auto client = Subscribe(0);
  ExpectToneReturns(*client, 440, false, Clock::now(), "start");

  ASSERT_TRUE(daemon_->UnloadModule(only));
  tones_.clear();
  // PipeWire puts a dummy sink in the place of the last one.
  if (daemon_->Kind() == SoundServer::kPulseAudio) {
    ASSERT_TRUE(server_->WaitForOutput("did not open")) << server_->Output();
  }
  const auto loaded = Clock::now();
  ASSERT_GE(daemon_->LoadModule("module-null-sink", "sink_name=next rate=44100"), 0);
  const Tone next[] = {{"next", 880, 44100}};
  ASSERT_TRUE(PlayTones(*daemon_, next, &tones_, &inputs)) << inputs;
  ExpectToneReturns(*client, 880, false, loaded, "new sink loaded");
}

TEST_F(Recovery, FromASwitchToA96kHzSinkAndBack) {
  const Tone tones[] = {kTones[0], {"hi96", 1000, 96000}};
  StartSoundServer(std::string(kDevices) +
                       "load-module module-null-sink sink_name=hi96 format=s16le rate=96000\n",
                   tones);
  StartServer({});
  auto client = Subscribe(0);
  ExpectToneReturns(*client, 440, false, Clock::now(), "start");
  auto switched = Clock::now();
  ASSERT_TRUE(daemon_->SetDefaultSink("hi96"));
  ExpectToneReturns(*client, 1000, true, switched, "switch to 96000 Hz");
  switched = Clock::now();
  ASSERT_TRUE(daemon_->SetDefaultSink("a"));
  ExpectToneReturns(*client, 440, false, switched, "switch back to 44100 Hz");
}

TEST_F(Echoplumed, FollowsANewDefaultSinkOfTheSameFormatWithoutReopening) {
  StartServer({});
  auto client = Subscribe(StreamFlagReliable);
  EXPECT_NEAR(SteadyToneFrequency(Listen(*client, 1000ms, 2500ms).left, 44100), 440, 4);
  ASSERT_TRUE(daemon_->SetDefaultSink("b"));
  EXPECT_NEAR(SteadyToneFrequency(Listen(*client, 1000ms, 2500ms).left, 44100), 880, 4);
  const std::string log = server_->Output();
  EXPECT_EQ(Count(log, "Mix format:"), 1u) << log;
  EXPECT_EQ(Count(log, "reopening"), 0u) << log;
}

TEST_F(Echoplumed, ReopensWhenTheNewDefaultSinkRunsAtAnotherRate) {
  StartServer({});
  auto client = Subscribe(StreamFlagReliable);
  Listen(*client, 500ms, 2000ms);
  ASSERT_TRUE(daemon_->SetDefaultSink("c"));
  ASSERT_TRUE(server_->WaitForOutput("Sample rate: 48.0 kHz")) << server_->Output();
  const Capture capture = Listen(*client, 1000ms, 2500ms);
  ASSERT_FALSE(capture.flags.empty());
  EXPECT_EQ(capture.flags.back(), StreamFlagReliable | StreamFlag48kHz);
  EXPECT_NEAR(SteadyToneFrequency(capture.left, 48000), 660, 4);
  const std::string log = server_->Output();
  EXPECT_EQ(Count(log, "New mix format doesn't match old mix format.  Aborting.\n"), 1u) << log;
  EXPECT_EQ(Count(log, "Audio capture ended, reopening input 0\n"), 1u) << log;
}

TEST_F(Echoplumed, CapturesAnInputThroughThePlainCaptureFallback) {
  StartServer({"-i", "LineIn"});
  auto client = Subscribe(StreamFlagReliable);
  const Capture capture = Listen(*client, 1000ms, 2500ms);
  ASSERT_FALSE(capture.flags.empty()) << server_->Output();
  EXPECT_EQ(capture.flags.back(), StreamFlagReliable | StreamFlag48kHz);
  EXPECT_NEAR(SteadyToneFrequency(capture.left, 48000), 660, 4);
  EXPECT_EQ(capture.left, capture.right);  // one channel on both sides
  const std::string log = server_->Output();
  EXPECT_NE(log.find("Mix format: Channels=1, Samples Per Sec=48000"), std::string::npos) << log;
  EXPECT_EQ(log.find("Message box: Error"), std::string::npos) << log;
}

TEST_F(Echoplumed, PacketsKeepComingWithNothingPlayingAndPlaySilenceFeedsTheDefaultSink) {
  ASSERT_TRUE(daemon_->SetDefaultSink("quiet"));
  StartServer({});
  auto client = Subscribe(StreamFlagReliable);
  const Capture capture = Listen(*client, 2000ms, 2500ms);
  // 44100 / 338 uncompressed buffers a second.
  EXPECT_GT(capture.flags.size(), 230u);
  for (float sample : capture.left) ASSERT_EQ(sample, 0);
  std::string inputs;
  daemon_->Pactl({"list", "short", "sink-inputs"}, &inputs);
  EXPECT_EQ(Count(inputs, "\n"), std::size(kTones) + 1) << inputs;  // the tones and PlaySilence
}

// "Corked: yes" or "Corked: no" of the server's record stream, or "".
std::string LoopbackCorked(const PulseDaemon& daemon) {
  std::string outputs;
  daemon.Pactl({"list", "source-outputs"}, &outputs);
  const size_t stream = outputs.find("Echoplume loopback");
  if (stream == std::string::npos) return "";
  const size_t start = outputs.rfind("Source Output #", stream);
  const size_t corked = outputs.find("Corked: ", start == std::string::npos ? 0 : start);
  return corked == std::string::npos ? ""
                                     : outputs.substr(corked, outputs.find('\n', corked) - corked);
}

// With nobody listening the record stream pauses, and a client that comes
// then gets the sound as at any time.
TEST_F(Echoplumed, PausesItsStreamWhileNobodyListensAndServesTheNextClient) {
  StartServer({});
  // A new stream may show as corked for a moment while it starts.
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  const auto waitFor = [&](const char* state) {
    while (LoopbackCorked(*daemon_) != state && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
    }
    return LoopbackCorked(*daemon_);
  };
  ASSERT_EQ(waitFor("Corked: no"), "Corked: no") << server_->Output();
  ASSERT_EQ(waitFor("Corked: yes"), "Corked: yes") << server_->Output();

  auto client = Subscribe(StreamFlagReliable);
  const Capture capture = Listen(*client, 1000ms, 1000ms);
  EXPECT_EQ(LoopbackCorked(*daemon_), "Corked: no");
  ASSERT_FALSE(capture.left.empty()) << server_->Output();
  EXPECT_NEAR(SteadyToneFrequency(capture.left, 44100), 440, 3);
}

TEST_F(Echoplumed, NoSilenceEnvironmentSkipsPlaySilence) {
  StartServer({}, {"ECHOPLUME_SERVER_NOSILENCE=On"});
  EXPECT_TRUE(server_->WaitForOutput(
      "Env var ECHOPLUME_SERVER_NOSILENCE enabled, skipping start of PlaySilence thread\n"));
  std::string inputs;
  daemon_->Pactl({"list", "short", "sink-inputs"}, &inputs);
  EXPECT_EQ(Count(inputs, "\n"), std::size(kTones)) << inputs;
}

// Shared memory would leave every page of the sound server's pools that ever
// carried audio resident in echoplumed, which then grows for as long as it
// runs. The user's client configuration still applies on top: one that asks
// for shared memory gets it.
TEST_F(Echoplumed, TakesAudioOverTheSocketUnlessTheClientConfigurationAsksForSharedMemory) {
  for (const bool askedFor : {false, true}) {
    SCOPED_TRACE(askedFor ? "enable-shm = yes" : "no client configuration");
    std::vector<std::string> environment;
    if (askedFor) {
      const std::string path = (config_ / "client.conf").string();
      std::ofstream(path) << "enable-shm = yes\n";
      environment.push_back("PULSE_CLIENTCONFIG=" + path);
    }
    StartServer({}, environment);
    auto client = Subscribe(StreamFlagReliable);
    ASSERT_FALSE(Listen(*client, 500ms, 1000ms).flags.empty()) << server_->Output();
    std::ifstream maps("/proc/" + std::to_string(server_->pid()) + "/maps");
    const std::string mapped{std::istreambuf_iterator<char>(maps), {}};
    const bool shared = mapped.find("memfd:pulseaudio") != std::string::npos ||
                        mapped.find("pulse-shm-") != std::string::npos;
    EXPECT_EQ(shared, askedFor) << mapped;
    server_.reset();
  }
}

TEST_F(Echoplumed, AnswersDiscoveryAndStopsCleanlyOnSignals) {
  StartServer({});
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_addr.s_addr = inet_addr("231.232.233.235");
  group.sin_port = htons(static_cast<uint16_t>(port_ + 1));
  sendto(fd, "EchoplumeQuery2", 15, 0, reinterpret_cast<sockaddr*>(&group), sizeof group);
  pollfd ready{fd, POLLIN, 0};
  ASSERT_EQ(poll(&ready, 1, 3000), 1);
  char response[64] = {};
  EXPECT_EQ(recv(fd, response, sizeof response, 0), 17);
  EXPECT_STREQ(response, "EchoplumeResponse");
  close(fd);

  const int status = server_->Signal(SIGINT);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_NE(server_->Output().find("Stopping on signal 2\n"), std::string::npos);
}

// A sink whose only player asks for no latency renders in blocks of two
// seconds on PulseAudio: a record stream opened on its monitor gets its first
// data only at the next block.
constexpr uint32_t kMultiClientV1 = 1 | kConnectMultiClient;

constexpr char kSlowSink[] = R"(
load-module module-null-sink sink_name=slow format=float32le rate=44100 sink_properties=device.description=Slow
set-default-sink slow
)";

class EarlyClients : public Echoplumed {
 protected:
  // PipeWire runs every stream in its graph's cycle from the start.
  void SetUp() override {
    if (SoundServerUnderTest() == SoundServer::kPipeWire) GTEST_SKIP() << "PulseAudio's sinks only";
    StartSoundServer(kSlowSink, {});
    ASSERT_GE(daemon_->LoadModule("module-sine", "sink=slow frequency=440"), 0);
  }

  struct Arrival {
    double ms;
    uint32_t sequence;
  };

  // Services the clients for `duration`, noting when each packet came.
  static void Collect(const std::vector<TestClient*>& clients,
                      std::vector<std::vector<Arrival>>* arrivals,
                      std::chrono::milliseconds duration) {
    const auto end = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < end) {
      for (size_t i = 0; i < clients.size(); ++i) {
        clients[i]->Service(1);
        const double now = std::chrono::duration<double, std::milli>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
        for (const ReceivedPacket& packet : clients[i]->packets()) {
          (*arrivals)[i].push_back({now, ReadStreamHeader(packet.bytes.data()).sequence});
        }
        clients[i]->packets().clear();
      }
    }
  }

  // How much later than at its first packets a client receives the buffers
  // at the end: arrival less the buffer's place on the stream's time line.
  static double AddedDelayMs(const std::vector<Arrival>& arrivals) {
    constexpr double kBufferMs = 1000.0 * 338 / 44100;
    const auto behind = [](const Arrival& a) { return a.ms - a.sequence * kBufferMs; };
    double first = behind(arrivals.front());
    for (size_t i = 0; i < std::min<size_t>(20, arrivals.size()); ++i) {
      first = std::min(first, behind(arrivals[i]));
    }
    std::vector<double> last;
    for (size_t i = arrivals.size() > 100 ? arrivals.size() - 100 : 0; i < arrivals.size(); ++i) {
      last.push_back(behind(arrivals[i]));
    }
    std::nth_element(last.begin(), last.begin() + last.size() / 2, last.end());
    return last[last.size() / 2] - first;
  }
};

// Clients that connect as the input opens get silence on the stream's time
// line while the sink has not delivered yet, not a packet now and then: they
// end with the delay of a client that came later.
TEST_F(EarlyClients, ConnectingAsTheInputOpensKeepsTheDelayOfLaterClients) {
  std::vector<std::unique_ptr<TestClient>> early;
  for (int i = 0; i < 2; ++i) early.push_back(std::make_unique<TestClient>(port_, kMultiClientV1));
  StartServer({});
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (auto& client : early) {
    while (!client->connected() && std::chrono::steady_clock::now() < deadline) client->Service(1);
    ASSERT_TRUE(client->connected()) << server_->Output();
    client->SendRequest(DataRequest, StreamFlagReliable, "early");
  }
  std::vector<TestClient*> clients{early[0].get(), early[1].get()};
  std::vector<std::vector<Arrival>> arrivals(3);
  Collect(clients, &arrivals, 3s);
  auto late = Subscribe(StreamFlagReliable);
  clients.push_back(late.get());
  Collect(clients, &arrivals, 3s);

  ASSERT_GT(arrivals[2].size(), 100u) << server_->Output();
  const double lateDelay = AddedDelayMs(arrivals[2]);
  for (int i = 0; i < 2; ++i) {
    ASSERT_GT(arrivals[i].size(), 100u);
    EXPECT_LT(AddedDelayMs(arrivals[i]), lateDelay + 150) << "early client " << i;
  }
}

struct RecordCase {
  const char* name;
  const char* file;
  const char* codec;
};

class RecordOption : public Echoplumed, public ::testing::WithParamInterface<RecordCase> {};

TEST_P(RecordOption, RecordsWhatIsStreamedFromTheStartUntilTheStopSignal) {
  const RecordCase& c = GetParam();
  // The recording starts before its line can be seen here, and runs on time
  // from there, so its length is bounded by the time since the launch; the
  // time since the line was seen bounds what it may miss.
  const auto launched = std::chrono::steady_clock::now();
  const std::string path = StartRecording(c.file);
  const auto started = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(2s);
  const auto stopped = std::chrono::steady_clock::now();
  const double recorded = std::chrono::duration<double>(stopped - started).count();
  const double sinceLaunch = std::chrono::duration<double>(stopped - launched).count();
  const int status = server_->Signal(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string log = server_->Output();
  EXPECT_NE(log.find("Recording finished\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("Message box"), std::string::npos) << log;

  const auto stream = ProbeStream(path);
  ASSERT_EQ(stream.count("codec_name"), 1u) << path;
  EXPECT_EQ(stream.at("codec_name"), c.codec);
  EXPECT_EQ(stream.at("sample_rate"), "44100");
  EXPECT_EQ(stream.at("channels"), "2");
  // Short of the time between start and stop by what the sound server still
  // held at the stop and by at most one pass of the record thread (200 ms).
  const std::vector<float> left = DecodeLeft(path);
  const double seconds = double(left.size()) / 44100;
  EXPECT_LT(seconds, sinceLaunch);
  EXPECT_GT(seconds, recorded - 1.0);
  ASSERT_GT(left.size(), 44100u);
  // Past the first 100 ms, which the sound server fills with silence.
  EXPECT_NEAR(SteadyToneFrequency({left.begin() + 13230, left.end() - 4410}, 44100), 440, 2);
}

INSTANTIATE_TEST_SUITE_P(Formats, RecordOption,
                         ::testing::Values(RecordCase{"Wav", "take.wav", "pcm_s16le"},
                                           RecordCase{"Mp3", "take.mp3", "mp3"}),
                         [](const auto& info) { return info.param.name; });

// Packets each of `listeners` received in each whole second of `seconds`,
// while `others` are serviced along with them.
std::vector<std::vector<int>> PacketsPerSecond(const std::vector<TestClient*>& listeners,
                                               const std::vector<TestClient*>& others,
                                               int seconds) {
  std::vector<std::vector<int>> counts(listeners.size(), std::vector<int>(seconds, 0));
  for (TestClient* client : listeners) client->packets().clear();
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    const auto second = (std::chrono::steady_clock::now() - start) / 1s;
    if (second >= seconds) return counts;
    for (TestClient* client : others) client->Service(1);
    for (size_t i = 0; i < listeners.size(); ++i) {
      listeners[i]->Service(1);
      counts[i][second] += static_cast<int>(listeners[i]->packets().size());
      listeners[i]->packets().clear();
    }
  }
}

struct ProgramCase {
  const char* name;
  const char* program;  // built next to the tests
  std::vector<std::string> environment;
};

class BurstFromOnePeer : public Echoplumed, public ::testing::WithParamInterface<ProgramCase> {};

// 2000 small reliable packets at once from one peer (44 KB of requests) are
// all handled within the first second, while two streaming clients keep
// their packet rate and their connection. Each request shows the status
// line: the desktop program's window must not hold up the streaming.
TEST_P(BurstFromOnePeer, LeavesTheOtherClientsTheirAudio) {
  program_ = GetParam().program;
  std::vector<std::string> environment = GetParam().environment;
  const std::filesystem::path runtime = config_ / "runtime";  // the single instance's lock
  std::filesystem::create_directory(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  environment.push_back("XDG_RUNTIME_DIR=" + runtime.string());
  StartServer({}, environment);
  auto pcm = Subscribe(StreamFlagReliable);
  auto opus = Subscribe(StreamFlagReliable | 2u << kRateCodeShift);
  auto burst = ConnectClient();
  const std::vector<TestClient*> listeners{pcm.get(), opus.get()};
  PacketsPerSecond(listeners, {burst.get()}, 2);  // until the capture runs steadily
  const std::vector<std::vector<int>> before = PacketsPerSecond(listeners, {burst.get()}, 2);

  constexpr int kBurst = 2000;
  std::vector<uint8_t> request(kHeaderBytes + 6, 0);
  WriteStreamHeader(request.data(), {DataRequest, 0, 0, 0});
  memcpy(request.data() + kHeaderBytes, "burst", 5);
  burst->SendBurst(request, kBurst);
  const std::vector<std::vector<int>> during = PacketsPerSecond(listeners, {burst.get()}, 3);

  const std::string log = server_->Output();
  EXPECT_GE(Count(log, "Got Data request\n"), static_cast<size_t>(kBurst + 2)) << log.size();
  for (size_t i = 0; i < listeners.size(); ++i) {
    const double rate = (before[i][0] + before[i][1]) / 2.0;
    EXPECT_GT(rate, 80) << "client " << i;
    for (int second = 0; second < 3; ++second) {
      EXPECT_GE(during[i][second], 0.8 * rate) << "client " << i << ", second " << second;
    }
    EXPECT_FALSE(listeners[i]->disconnected()) << "client " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Programs, BurstFromOnePeer,
    ::testing::Values(ProgramCase{"Headless", "app/echoplumed", {}},
                      ProgramCase{"Desktop", "app/EchoplumeServer", {"QT_QPA_PLATFORM=offscreen"}}),
    [](const auto& info) { return info.param.name; });

// The seconds of stereo 16-bit audio at 44100 Hz that a reader gets from a file.
double SecondsBySox(const std::string& path) {
  return RunOutput("sox -q '" + path + "' -t raw -").size() / 4 / 44100.0;
}
double SecondsByFfmpeg(const std::string& path) {
  return DecodeLeft(path).size() / 44100.0;
}

struct KillCase {
  const char* name;
  const char* file;
  uintmax_t headerBytes;     // what the file holds before its first audio
  uintmax_t bytesPerSecond;  // of audio in the file
  double (*seconds)(const std::string& path);
};

class KilledRecording : public Echoplumed, public ::testing::WithParamInterface<KillCase> {};

// SIGKILL, standing for a crash or a power cut, once the file holds 5 s of
// audio: a strict reader (sox for WAV) still reads nearly all of it.
TEST_P(KilledRecording, ReadsAsEverythingWrittenUpToTheLastPass) {
  const KillCase& c = GetParam();
  const std::string path = StartRecording(c.file);
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  std::error_code error;
  while (std::filesystem::file_size(path, error) < c.headerBytes + 5 * c.bytesPerSecond) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "not 5 s of audio in " << path;
    std::this_thread::sleep_for(10ms);
  }
  const int status = server_->Signal(SIGKILL);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_GE(c.seconds(path), 4.5);
}

INSTANTIATE_TEST_SUITE_P(Formats, KilledRecording,
                         ::testing::Values(KillCase{"Wav", "take.wav", 44, 176400, SecondsBySox},
                                           KillCase{"Mp3", "take.mp3", 0, 20000, SecondsByFfmpeg}),
                         [](const auto& info) { return info.param.name; });

TEST_F(Echoplumed, RecordingPastTheFileSizeLimitShowsTheWriteErrorAndTheServerRunsOn) {
  // The limit falls between two blocks, so the first write past it writes
  // nothing at all: the write that raises SIGXFSZ.
  constexpr off_t kLimit = 44 + 150 * 1352;
  const std::string path = (config_ / "take.wav").string();
  StartServer({"-r", path}, {}, {"/usr/bin/prlimit", "--fsize=" + std::to_string(kLimit)});
  ASSERT_TRUE(server_->WaitForOutput("Message box: WAV write error\n")) << server_->Output();
  auto client = Subscribe(StreamFlagReliable);
  EXPECT_FALSE(Listen(*client, 500ms).flags.empty());
  ASSERT_TRUE(server_->running()) << server_->Output();

  const int status = server_->Signal(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string log = server_->Output();
  EXPECT_NE(log.find("Recording finished\n"), std::string::npos) << log;
  EXPECT_EQ(Count(log, "Message box"), 1u) << log;
  EXPECT_EQ(std::filesystem::file_size(path), static_cast<uintmax_t>(kLimit));
  EXPECT_NEAR(SecondsBySox(path), (kLimit - 44) / 176400.0, 1e-4);
}

// A client's description and a discovery datagram that would clear and
// colour the terminal and forge a line.
TEST_F(Echoplumed, TextFromTheNetworkIsEscapedInTheLog) {
  StartServer({});
  auto client = Subscribe(StreamFlagReliable);
  client->SendRequest(DataRequest, StreamFlagReliable,
                      "\x1b[2J\x1b[31mred\nA new client connected from 6.6.6.6:1 (prot ver 1)");
  EXPECT_TRUE(
      server_->WaitForOutput("Status: Connected to \\x1b[2J\\x1b[31mred\\x0aA new "
                             "client connected from 6.6.6.6:1 (prot ver 1)\n"))
      << server_->Output();

  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_addr.s_addr = inet_addr("231.232.233.235");
  group.sin_port = htons(static_cast<uint16_t>(port_ + 1));
  const std::string datagram = "\x1b]0;owned\x07\nStopping on signal 2";
  sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&group),
         sizeof group);
  close(fd);
  EXPECT_TRUE(server_->WaitForOutput("bytes: \\x1b]0;owned\\x07\\x0aStopping on signal 2\n"))
      << server_->Output();

  const std::string log = server_->Output();
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
  EXPECT_EQ(log.find("\nA new client connected from 6.6.6.6"), std::string::npos);
  EXPECT_EQ(log.find("\nStopping on signal"), std::string::npos);
}

// A command line it does not take: the reason and the usage on standard
// error, exit status 2, and nothing started (standard output stays empty).
TEST_F(Echoplumed, RefusesWhatItDoesNotTakeAndStartsNothing) {
  const std::vector<std::vector<std::string>> lines = {
      {"-x"}, {"--port", "59020"}, {"stray"}, {"-l", "-i"}, {"-p", "59020", "-r"}};
  for (const auto& line : lines) {
    SCOPED_TRACE(::testing::PrintToString(line));
    std::string command = BuiltProgram("app/echoplumed");
    for (const std::string& token : line) command += " '" + token + "'";
    for (const char* keep : {"2>&1 >/dev/null", "2>/dev/null"}) {
      ServerProcess process("/bin/sh", {"-c", command + " " + keep + "; echo \"exit $?\""},
                            {"ECHOPLUME_SERVER_PORT=" + std::to_string(port_),
                             "XDG_CONFIG_HOME=" + config_.string()});
      ASSERT_NE(process.Wait(), -1);
      const std::string output = process.Output();
      if (std::string(keep) == "2>/dev/null") {
        EXPECT_EQ(output, "exit 2\n");
      } else {
        EXPECT_NE(output.find("echoplumed: "), std::string::npos) << output;
        EXPECT_NE(output.find("Usage: echoplumed [-p port]"), std::string::npos) << output;
        EXPECT_NE(output.find("exit 2\n"), std::string::npos) << output;
      }
    }
  }
}

struct CommandCase {
  const char* name;
  std::vector<std::string> arguments;
  std::string savedChoice;  // InputSelect in the settings file, or ""
  int exitCode;             // -1: keeps running
  std::string output;
};

class CommandLineCase : public Echoplumed, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(CommandLineCase, ListsAndChoosesInputs) {
  const CommandCase& c = GetParam();
  if (!c.savedChoice.empty()) {
    std::filesystem::create_directories(config_ / "Echoplume");
    std::ofstream(config_ / "Echoplume" / "Server.conf")
        << "[General]\nInputSelect=" << c.savedChoice << "\n";
  }
  ServerProcess process(
      BuiltProgram("app/echoplumed"), c.arguments,
      {"ECHOPLUME_SERVER_PORT=" + std::to_string(port_), "XDG_CONFIG_HOME=" + config_.string()});
  if (c.exitCode >= 0) {
    const int status = process.Wait();
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), c.exitCode);
  }
  EXPECT_TRUE(process.WaitForOutput(c.output)) << process.Output();
}

const char kList[] =
    "0: Default multimedia device\n1: SinkA\n2: SinkB\n3: SinkC\n4: Quiet\n5: LineIn\n";

INSTANTIATE_TEST_SUITE_P(
    Options, CommandLineCase,
    ::testing::Values(
        CommandCase{"Help", {"-p", "59020", "/help"}, "", 0, "Usage: echoplumed [-p port]"},
        CommandCase{"LongHelp", {"--help"}, "", 0, "Usage: echoplumed [-p port]"},
        CommandCase{"Version", {"-l", "--version"}, "", 0, "echoplumed 0."},
        CommandCase{"List", {"-l"}, "", 0, kList},
        CommandCase{"ByIndex", {"-i", "2"}, "", -1, "Input 2: SinkB\n"},
        CommandCase{"ByName", {"-i", "Quiet"}, "SinkA", -1, "Input 4: Quiet\n"},
        CommandCase{"Saved", {}, "SinkC", -1, "Input 3: SinkC\n"},
        CommandCase{
            "SavedOneCharacterNeverMatches", {}, "S", -1, "Input 0: Default multimedia device\n"},
        CommandCase{"UnknownName",
                    {"-i", "sinka"},
                    "",
                    2,
                    std::string("No input \"sinka\"; the inputs are:\n") + kList},
        CommandCase{"IndexPastTheEnd", {"-i", "6"}, "", 2, "No input \"6\""},
        CommandCase{"RecordOptionTakesTheNextToken", {"-r", "-l"}, "", -1, "Input 0: "}),
    [](const auto& info) { return info.param.name; });

}  // namespace
