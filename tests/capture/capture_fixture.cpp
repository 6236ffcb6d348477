/*
 * Runs capture against a simulated platform and keeps a copy of each buffer handed over, so tests
 * can inspect them afterwards. SetUp installs the simulator, the message box window and the
 * recording handler; Open starts capture, and the wait helpers poll until enough has arrived. The
 * recording state is file-wide because the handler is a plain function with no fixture pointer.
 * TearDown stops capture before it counts leftovers and detaches the simulator.
 */
#include "tests/capture/capture_fixture.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "settings/settings.h"

namespace {
constexpr auto kHangGuard = std::chrono::seconds(10);

// Guards the two variables below: the capture thread appends while the test thread polls and
// copies.
std::mutex recorderMutex;
std::vector<HandedBuffer> recorded;
SimPlatform* recordingSim = nullptr;

// The 48 kHz advice writes the settings store: keep it in a folder of the
// test program's own for the whole run.
class ConfigHome final : public ::testing::Environment {
 public:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char folder[] = "/tmp/echoplume-capture-config-XXXXXX";
    path_ = mkdtemp(folder);
    setenv("XDG_CONFIG_HOME", path_.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(path_); }

 private:
  std::filesystem::path path_;
};
// Registered during static initialisation, so it is in place before the tests run; googletest owns
// and deletes the object.
[[maybe_unused]] ::testing::Environment* const configHome =
    ::testing::AddGlobalTestEnvironment(new ConfigHome);

int RecordBuffer(uint8_t* buffer, uint32_t length, int /*ignored*/) {
  std::lock_guard lock(recorderMutex);
  // The bytes are copied along with the number of CaptureGetBuffer calls made so far, which ties
  // each buffer to a point in the script.
  recorded.push_back({std::vector<uint8_t>(buffer, buffer + length),
                      recordingSim->Calls(SimStep::CaptureGetBuffer)});
  return 0;
}
}  // namespace

// Skips 16 header bytes, then reads 4 bytes per stereo frame: index 2 takes left from offset 24
// and right from 26. The index is not range-checked.
std::pair<int16_t, int16_t> HandedBuffer::frame(size_t index) const {
  int16_t left;
  int16_t right;
  memcpy(&left, bytes.data() + 16 + 4 * index, 2);
  memcpy(&right, bytes.data() + 18 + 4 * index, 2);
  return {left, right};
}

// Includes the header bytes, and is true for an empty buffer.
bool HandedBuffer::allZero() const {
  for (uint8_t byte : bytes) {
    if (byte != 0) return false;
  }
  return true;
}

SimFormat FloatFormat(uint32_t rate, uint16_t channels) {
  SimFormat format;
  format.rate = rate;
  format.channels = channels;
  return format;
}

// Interleaves by frame: 2 frames of 2 channels call sample with (0,0), (0,1), (1,0), (1,1).
std::vector<float> Samples(uint32_t frames, uint32_t channels,
                           const std::function<float(uint32_t, uint32_t)>& sample) {
  std::vector<float> samples;
  for (uint32_t frame = 0; frame < frames; ++frame) {
    for (uint32_t channel = 0; channel < channels; ++channel) {
      samples.push_back(sample(frame, channel));
    }
  }
  return samples;
}

// 32767 maps to 1.0, and -32768 falls just below -1.0.
float Pcm(int pcm) {
  return static_cast<float>(pcm) / 32767.0f;
}

void CaptureTest::SetUp() {
  setenv("ECHOPLUME_SERVER_NOSILENCE", "1", 1);
  unsetenv("ECHOPLUME_SERVER_NOWARN_48K");
  Settings::setWarn48kDone(false);
  sim_.AddEndpoint(
      {"spk", eRender, "Speakers (Sim)", "Speakers", DEVICE_STATE_ACTIVE, FloatFormat(44100)});
  sim_.AddEndpoint(
      {"mic", eCapture, "Microphone (Sim)", "Microphone", DEVICE_STATE_ACTIVE, FloatFormat(44100)});
  sim_.SetDefault(eRender, "spk");
  sim_.SetDefault(eCapture, "mic");
  SetAudioPlatform(&sim_);
  SetMessageBoxWindow(&window_);
  {
    std::lock_guard lock(recorderMutex);
    recorded.clear();
    recordingSim = &sim_;
  }
  SetAudioBufferHandler(RecordBuffer);
  out_ = std::make_unique<StdoutCapture>();
}

void CaptureTest::TearDown() {
  StopAudioInput();
  ResetCaptureSubsystem();
  EXPECT_EQ(sim_.LiveObjects(), 0) << "platform objects left unreleased";
  EXPECT_EQ(sim_.Registrations(), 0) << "notification registrations left";
  out_.reset();  // shows what the test printed when it failed
  SetMessageBoxWindow(nullptr);
  SetAudioPlatform(nullptr);
}

int CaptureTest::Open(int index) {
  return OpenAudioInput(index, &is48kHz_);
}

bool CaptureTest::WaitUntil(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

bool CaptureTest::WaitForBuffers(size_t count) {
  return WaitUntil([&] {
    std::lock_guard lock(recorderMutex);
    return recorded.size() >= count;
  });
}

std::vector<HandedBuffer> CaptureTest::Buffers() const {
  std::lock_guard lock(recorderMutex);
  return recorded;
}

size_t CaptureTest::Occurrences(const std::string& text) const {
  const std::string output = Out();
  size_t count = 0;
  // Advancing by one character counts overlapping matches: "aa" occurs twice in "aaa".
  for (size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + 1)) {
    ++count;
  }
  return count;
}

::testing::AssertionResult CaptureTest::NothingHeldButTheList() const {
  if (sim_.LiveObjects() != 1) {
    return ::testing::AssertionFailure() << sim_.LiveObjects() << " platform objects held";
  }
  if (sim_.Registrations() != 0) {
    return ::testing::AssertionFailure() << sim_.Registrations() << " registrations held";
  }
  return ::testing::AssertionSuccess();
}
