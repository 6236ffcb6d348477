// Reliability of a long recording: feeds a frame counter through the fan-out
// at real-time pace, the way the capture thread does, records it to WAV and
// then checks the file frame by frame. Prints what was fed, what the file
// holds, how far short of the stop it ends and the first gap, if any.
//
// Usage: record_reliability [seconds] [folder]   (default 600 s, /tmp)
#include <enet/enet.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "record/record_command.h"
#include "record/record_thread.h"
#include "stream/protocol.h"
#include "stream/stream_server.h"
#include "tests/support/null_window.h"

namespace {
constexpr int kRate = 48000;
constexpr int kFramesPerBuffer = (kUncompressedBufferBytes - kHeaderBytes) / 4;

// Frame n holds n: its low 16 bits left, its high 16 bits right.
void FillCounter(uint8_t* buffer, uint32_t first) {
  for (int i = 0; i < kFramesPerBuffer; ++i) {
    const uint32_t n = first + static_cast<uint32_t>(i);
    memcpy(buffer + kHeaderBytes + 4 * i, &n, 4);  // little-endian machine
  }
}

uint32_t Le32(const uint8_t* bytes) {
  return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// Frames in the file, and the first frame that breaks the count (or -1).
struct Check {
  int64_t frames = 0;
  int64_t firstGap = -1;
  bool headerMatches = false;
};

Check CheckFile(const std::string& path) {
  Check check;
  const int file = open(path.c_str(), O_RDONLY);
  uint8_t header[44];
  if (file < 0 || read(file, header, sizeof header) != 44) return check;
  const off_t size = lseek(file, 0, SEEK_END);
  check.headerMatches = Le32(header + 40) == static_cast<uint32_t>(size - 44) &&
                        Le32(header + 24) == static_cast<uint32_t>(kRate);
  lseek(file, 44, SEEK_SET);
  std::vector<uint8_t> chunk(1 << 20);
  ssize_t got;
  while ((got = read(file, chunk.data(), chunk.size())) > 0) {
    for (ssize_t at = 0; at + 4 <= got; at += 4, ++check.frames) {
      if (check.firstGap < 0 && Le32(&chunk[at]) != static_cast<uint32_t>(check.frames)) {
        check.firstGap = check.frames;
      }
    }
  }
  close(file);
  return check;
}
}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? atof(argv[1]) : 600;
  const std::string path = std::string(argc > 2 ? argv[2] : "/tmp") + "/record_reliability.wav";
  if (enet_initialize() != 0) return 1;
  ENetAddress address{};
  address.host = ENET_HOST_ANY;
  StreamServer& server = TheStreamServer();
  server.serverHost = enet_host_create(&address, 1, kChannelCount, 0, 0);
  static NullWindow window;
  server.mainWindow = &window;
  SetMessageBoxWindow(&window);
  std::thread(FileRecordThread).detach();

  RecordCommand command;
  if (command.RecordToPath(path, false, 0, true) != 0) return 1;
  std::vector<uint8_t> buffer(kUncompressedBufferBytes);
  const int64_t buffers = static_cast<int64_t>(seconds * kRate / kFramesPerBuffer);
  const auto start = std::chrono::steady_clock::now();
  int64_t late = 0;
  for (int64_t n = 0; n < buffers; ++n) {
    const auto due =
        start + std::chrono::nanoseconds(n * kFramesPerBuffer * 1'000'000'000LL / kRate);
    if (std::chrono::steady_clock::now() > due + std::chrono::milliseconds(5)) ++late;
    std::this_thread::sleep_until(due);
    FillCounter(buffer.data(), static_cast<uint32_t>(n * kFramesPerBuffer));
    ProcessAudioBuffer(buffer.data(), kUncompressedBufferBytes, 0);
  }
  const int64_t fed = buffers * kFramesPerBuffer;
  command.OnStopButton();

  const Check check = CheckFile(path);
  printf("fed %lld frames (%.1f s at %d Hz, %lld buffers more than 5 ms late)\n",
         static_cast<long long>(fed), double(fed) / kRate, kRate, static_cast<long long>(late));
  printf("file holds %lld frames; short of the stop by %lld frames (%.1f ms); header %s\n",
         static_cast<long long>(check.frames), static_cast<long long>(fed - check.frames),
         1000.0 * double(fed - check.frames) / kRate, check.headerMatches ? "matches" : "WRONG");
  if (check.firstGap >= 0) {
    printf("first gap at frame %lld\n", static_cast<long long>(check.firstGap));
  } else {
    printf("no gap: every frame in order from 0\n");
  }
  unlink(path.c_str());
  const bool ok = check.headerMatches && check.firstGap < 0 && fed - check.frames <= kRate / 4;
  return ok ? 0 : 1;
}
