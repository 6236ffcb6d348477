// The capture thread allocates nothing while it converts and hands over
// buffers: this program counts every operator new made on other threads
// than the test's own while the capture runs steadily.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>

#include "capture/audio_input.h"
#include "capture/sim/sim_platform.h"

namespace {
std::atomic<bool> counting{false};
std::atomic<int> allocations{0};
std::thread::id testThread;
std::atomic<int> handedOver{0};

void* Allocate(size_t size) {
  if (counting.load(std::memory_order_relaxed) && std::this_thread::get_id() != testThread) {
    ++allocations;
  }
  return malloc(size ? size : 1);
}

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

void* operator new(size_t size) {
  if (void* memory = Allocate(size)) return memory;
  throw std::bad_alloc();
}
void* operator new[](size_t size) {
  return operator new(size);
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  return Allocate(size);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return Allocate(size);
}
void operator delete(void* memory) noexcept {
  free(memory);
}
void operator delete[](void* memory) noexcept {
  free(memory);
}
void operator delete(void* memory, size_t) noexcept {
  free(memory);
}
void operator delete[](void* memory, size_t) noexcept {
  free(memory);
}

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
  testThread = std::this_thread::get_id();

  bool is48kHz = false;
  ASSERT_EQ(OpenAudioInput(0, &is48kHz), 0);
  // The thread's start-up is done once it reads.
  ASSERT_TRUE(WaitUntil([&] { return sim.Calls(SimStep::CaptureGetBuffer) > 0; }));
  counting = true;
  ASSERT_TRUE(WaitUntil([&] { return sim.ReadsLeft("spk") <= kMargin; }));
  counting = false;
  StopAudioInput();
  ResetCaptureSubsystem();
  SetAudioPlatform(nullptr);

  EXPECT_GT(handedOver.load(), 100);
  EXPECT_EQ(allocations.load(), 0);
}
