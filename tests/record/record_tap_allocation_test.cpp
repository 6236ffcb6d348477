// The record tap allocates nothing once a recording runs: this program counts
// every operator new made on the feeding thread (the capture thread's place)
// while it hands buffers to the fan-out with a recording running.
#include <enet/enet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <thread>

#include "record/record_boxes.h"
#include "record/record_command.h"
#include "record/record_thread.h"
#include "stream/stream_server.h"
#include "tests/record/media_probe.h"
#include "tests/support/null_window.h"

namespace {
std::atomic<bool> counting{false};
std::atomic<int> allocations{0};
std::thread::id feeder;

void* Allocate(size_t size) {
  if (counting.load(std::memory_order_relaxed) && std::this_thread::get_id() == feeder) {
    ++allocations;
  }
  return malloc(size ? size : 1);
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

namespace {

// Until the record thread has taken everything queued and finished that pass.
void WaitForRecordThread() {
  while (!recordFifo.IsEmpty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  RecordLockScope afterThePass;
}

TEST(RecordTap, AllocatesNothingPerBufferWhileRecording) {
  ASSERT_EQ(enet_initialize(), 0);
  ENetAddress address{};
  address.host = ENET_HOST_ANY;
  StreamServer server;
  server.serverHost = enet_host_create(&address, 1, kChannelCount, 0, 0);
  ASSERT_NE(server.serverHost, nullptr);
  NullWindow window;
  server.mainWindow = &window;
  SetMessageBoxWindow(&window);
  std::thread(FileRecordThread).detach();

  char folder[] = "/tmp/echoplume-tap-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string path = std::string(folder) + "/tap.wav";
  RecordCommand command;
  ASSERT_EQ(command.RecordToPath(path, false, 0, true), 0);

  // Bursts of up to ~140 ms of audio, each emptied by a pass of the record thread.
  constexpr int kBursts = 8;
  constexpr int kBuffersPerBurst = 20;
  uint8_t buffer[kUncompressedBufferBytes] = {};
  feeder = std::this_thread::get_id();
  for (int burst = 0; burst < kBursts; ++burst) {
    counting = true;
    for (int i = 0; i < kBuffersPerBurst; ++i) {
      server.ProcessAudioBuffer(buffer, kUncompressedBufferBytes, 0);
    }
    counting = false;
    WaitForRecordThread();
  }
  command.OnStopButton();
  EXPECT_EQ(allocations.load(), 0);
  EXPECT_EQ(ReadFileBytes(path).size(),
            44u + kBursts * kBuffersPerBurst * (kUncompressedBufferBytes - kHeaderBytes));
  std::filesystem::remove_all(folder);
}

}  // namespace
