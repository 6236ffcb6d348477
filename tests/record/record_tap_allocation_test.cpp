// The record tap allocates nothing once a recording runs: this program counts
// every operator new made on the feeding thread (the capture thread's place)
// while it hands buffers to the fan-out with a recording running.
#include <enet/enet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "record/record_boxes.h"
#include "record/record_command.h"
#include "record/record_thread.h"
#include "stream/stream_server.h"
#include "tests/record/media_probe.h"
#include "tests/support/allocation_counter.h"
#include "tests/support/null_window.h"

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
  for (int burst = 0; burst < kBursts; ++burst) {
    StartCountingAllocations(CountedThreads::kOnlyThis);
    for (int i = 0; i < kBuffersPerBurst; ++i) {
      server.ProcessAudioBuffer(buffer, kUncompressedBufferBytes, 0);
    }
    StopCountingAllocations();
    WaitForRecordThread();
  }
  command.OnStopButton();
  EXPECT_EQ(CountedAllocations(), 0);
  EXPECT_EQ(ReadFileBytes(path).size(),
            44u + kBursts * kBuffersPerBurst * (kUncompressedBufferBytes - kHeaderBytes));
  std::filesystem::remove_all(folder);
}

}  // namespace
