// The capture thread allocates nothing while it converts and hands over
// buffers: this program counts every operator new made on other threads
// than the test's own while the capture runs steadily.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "capture/audio_input.h"
#include "capture/sim/sim_platform.h"
#include "tests/support/allocation_counter.h"

namespace {
std::atomic<int> handedOver{0};

int CountBuffer(uint8_t*, uint32_t, int) {
  ++handedOver;
  return 0;
}

bool WaitUntil(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}
}  // namespace

// Silence before the first audio, then packets (some flagged silent) with
// short pauses between bursts, on a four-channel mix.
TEST(CaptureThreadAllocationTest, ConvertsAndHandsOverWithoutAllocating) {
  constexpr int kPackets = 400;
  constexpr uint32_t kFrames = 160;
  constexpr size_t kMargin = 40;  // stop counting before the closing gap resets the stream
  SimPlatform sim;
  SimEndpoint speakers{.id = "spk", .friendlyName = "Speakers"};
  speakers.format.channels = 4;
  sim.AddEndpoint(speakers);
  sim.SetDefault(eRender, "spk");
  std::vector<SimRead> script(18, SimRead::Empty());
  for (int i = 0; i < kPackets; ++i) {
    script.push_back(SimRead::Packet(std::vector<float>(kFrames * 4, 0.25f), i % 7 == 0));
    if (i % 10 == 9) script.push_back(SimRead::Empty());
  }
  sim.Script("spk", script);
  setenv("ECHOPLUME_SERVER_NOSILENCE", "1", 1);
  SetAudioPlatform(&sim);
  SetAudioBufferHandler(CountBuffer);
  channelPair = 1;

  bool is48kHz = false;
  ASSERT_EQ(OpenAudioInput(0, &is48kHz), 0);
  // The thread's start-up is done once it reads.
  ASSERT_TRUE(WaitUntil([&] { return sim.Calls(SimStep::CaptureGetBuffer) > 0; }));
  StartCountingAllocations(CountedThreads::kAllButThis);
  ASSERT_TRUE(WaitUntil([&] { return sim.ReadsLeft("spk") <= kMargin; }));
  StopCountingAllocations();
  StopAudioInput();
  ResetCaptureSubsystem();
  SetAudioPlatform(nullptr);

  EXPECT_GT(handedOver.load(), 100);
  EXPECT_EQ(CountedAllocations(), 0);
}
