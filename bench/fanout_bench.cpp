// The cost of ProcessAudioBuffer on the capture thread with 0, 1 and 10
// clients on loopback, and the bare Opus encodes it has to do, in one run.
// CPU time of the calling thread: the host service step's wait of up to 1 ms
// is idle time, not work.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <numbers>
#include <thread>
#include <vector>

#include "stream/server_thread.h"
#include "stream/stream_server.h"
#include "tests/support/enet_test_client.h"
#include "tests/support/null_window.h"

namespace {

// Music-like test signal: three partials and a slow beat, 480 frames per block.
std::vector<uint8_t> SignalBlock(uint32_t length, int block) {
  std::vector<uint8_t> buffer(length);
  const int frames = static_cast<int>((length - kHeaderBytes) / kBytesPerFrame);
  for (int f = 0; f < frames; ++f) {
    const double t = (block * frames + f) / 48000.0;
    const double v = 0.4 * std::sin(2 * std::numbers::pi * 220 * t) +
                     0.2 * std::sin(2 * std::numbers::pi * 1330 * t) +
                     0.1 * std::sin(2 * std::numbers::pi * 5100 * t) * std::sin(3 * t);
    const auto sample = static_cast<int16_t>(v * 32767);
    for (int c = 0; c < 2; ++c) {
      buffer[kHeaderBytes + 4 * f + 2 * c] = static_cast<uint8_t>(sample);
      buffer[kHeaderBytes + 4 * f + 2 * c + 1] = static_cast<uint8_t>(sample >> 8);
    }
  }
  return buffer;
}

constexpr int kBlocks = 100;

const std::vector<std::vector<uint8_t>>& Blocks(uint32_t length) {
  static std::vector<std::vector<uint8_t>> compressed, uncompressed;
  auto& blocks = length == kCompressedBufferBytes ? compressed : uncompressed;
  if (blocks.empty()) {
    for (int b = 0; b < kBlocks; ++b) blocks.push_back(SignalBlock(length, b));
  }
  return blocks;
}

// A server with `clients` reliable clients, which a thread of their own services.
class Bed {
 public:
  explicit Bed(int clients) {
    enet_initialize();
    ENetAddress address{ENET_HOST_ANY, 0};
    server_.serverHost = enet_host_create(&address, kMaxPeers, kChannelCount, 0, 0);
    server_.mainWindow = &window_;
    CreateRateEncoders(server_.rateEncoders);
    const uint32_t rateCodes[] = {0, 1, 2, 3, 5};
    for (int i = 0; i < clients; ++i) {
      auto client =
          std::make_unique<TestClient>(BoundPort(server_.serverHost), 1 | kConnectMultiClient);
      while (!client->connected() || server_.connectedClients <= i) {
        server_.ServiceHost();
        client->Service(0);
      }
      client->SendRequest(DataRequest, rateCodes[i % 5] << kRateCodeShift | StreamFlagReliable);
      while (!server_.clientSlots[i].dataRequested) {
        server_.ServiceHost();
        client->Service(0);
      }
      clients_.push_back(std::move(client));
    }
    pump_ = std::thread([this] {
      while (running_) {
        for (auto& client : clients_) client->Service(0);
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        for (auto& client : clients_) client->packets().clear();
      }
    });
  }
  ~Bed() {
    running_ = false;
    pump_.join();
    clients_.clear();
    enet_host_destroy(server_.serverHost);
  }
  StreamServer& server() { return server_; }

 private:
  NullWindow window_;
  StreamServer server_;
  std::vector<std::unique_ptr<TestClient>> clients_;
  std::atomic<bool> running_{true};
  std::thread pump_;
};

// User and system CPU time of the calling thread, in microseconds.
std::pair<double, double> ThreadCpu() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  const auto us = [](const timeval& t) { return t.tv_sec * 1e6 + t.tv_usec; };
  return {us(usage.ru_utime), us(usage.ru_stime)};
}

// Time spent inside opus_encode during the calls, through the server's encode
// edge; a steady clock, which costs no system call, stands in for CPU time.
double encodeMicros = 0;
opus_int32 TimedEncode(OpusEncoder* encoder, const opus_int16* pcm, int frames, unsigned char* data,
                       opus_int32 maxBytes) {
  const auto start = std::chrono::steady_clock::now();
  const opus_int32 bytes = opus_encode(encoder, pcm, frames, data, maxBytes);
  encodeMicros +=
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  return bytes;
}

void BM_ProcessAudioBuffer(benchmark::State& state) {
  const auto length = static_cast<uint32_t>(state.range(0));
  Bed bed(static_cast<int>(state.range(1)));
  bed.server().encode = TimedEncode;
  encodeMicros = 0;
  std::vector<std::vector<uint8_t>> blocks = Blocks(length);
  int b = 0;
  const auto [user0, system0] = ThreadCpu();
  for (auto _ : state) {
    bed.server().ProcessAudioBuffer(blocks[b].data(), length, 0);
    b = (b + 1) % kBlocks;
  }
  const auto [user1, system1] = ThreadCpu();
  const double calls = static_cast<double>(state.iterations());
  state.counters["user_us"] = (user1 - user0) / calls;
  state.counters["system_us"] = (system1 - system0) / calls;
  state.counters["encode_us"] = encodeMicros / calls;
}
BENCHMARK(BM_ProcessAudioBuffer)
    ->ArgNames({"length", "clients"})
    ->ArgsProduct({{kUncompressedBufferBytes, kCompressedBufferBytes}, {0, 1, 10}})
    ->Iterations(3000);

// The bare encodes a 10-client compressed call must do (rate codes 1, 2, 3
// and 5, one after the other on the same block), under the same conditions:
// the same clients connected and serviced alongside. Arguments: one rate
// code alone, or 0 for all four; paced: a 1 ms pause after each block, as
// the capture thread waits between buffers, which leaves the caches cold.
void BM_OpusEncode(benchmark::State& state) {
  Bed bed(10);
  OpusEncoder* const* encoders = bed.server().rateEncoders;
  const std::vector<int> codes =
      state.range(0) == 0 ? std::vector<int>{1, 2, 3, 5} : std::vector<int>{int(state.range(0))};
  const auto& blocks = Blocks(kCompressedBufferBytes);
  unsigned char out[kMaxOpusBytes];
  int b = 0;
  const auto [user0, system0] = ThreadCpu();
  for (auto _ : state) {
    const auto* pcm = reinterpret_cast<const opus_int16*>(blocks[b].data() + kHeaderBytes);
    for (int code : codes) {
      benchmark::DoNotOptimize(opus_encode(encoders[code], pcm, kOpusFrames, out, kMaxOpusBytes));
    }
    b = (b + 1) % kBlocks;
    if (state.range(1)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const auto [user1, system1] = ThreadCpu();
  const double calls = static_cast<double>(state.iterations());
  state.counters["user_us"] = (user1 - user0) / calls;
  state.counters["system_us"] = (system1 - system0) / calls;
}
BENCHMARK(BM_OpusEncode)
    ->ArgNames({"rate_code", "paced"})
    ->ArgsProduct({{0, 1, 2, 3, 5}, {0}})
    ->Args({0, 1})
    ->Iterations(3000);

// What the kernel alone charges for a datagram on loopback: one send of a
// packet-sized datagram and one receive of an acknowledgement-sized one, the
// two system calls each reliable client costs the server per buffer.
void BM_LoopbackDatagramPair(benchmark::State& state) {
  const int server = socket(AF_INET, SOCK_DGRAM, 0);
  const int client = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address);
  bind(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
  sockaddr_in serverAddress{}, clientAddress{};
  socklen_t length = sizeof serverAddress;
  getsockname(server, reinterpret_cast<sockaddr*>(&serverAddress), &length);
  length = sizeof clientAddress;
  getsockname(client, reinterpret_cast<sockaddr*>(&clientAddress), &length);
  std::vector<uint8_t> packet(static_cast<size_t>(state.range(0)));
  uint8_t ack[16] = {};
  uint8_t scratch[2048];
  for (auto _ : state) {
    sendto(server, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&clientAddress),
           sizeof clientAddress);
    state.PauseTiming();
    recv(client, scratch, sizeof scratch, 0);
    sendto(client, ack, sizeof ack, 0, reinterpret_cast<sockaddr*>(&serverAddress),
           sizeof serverAddress);
    state.ResumeTiming();
    recv(server, scratch, sizeof scratch, 0);
  }
  close(server);
  close(client);
}
BENCHMARK(BM_LoopbackDatagramPair)->ArgName("bytes")->Arg(100)->Arg(1368)->Iterations(20000);

}  // namespace

BENCHMARK_MAIN();
