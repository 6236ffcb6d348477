// Conversion cost of the capture thread: one burst of packets, read back to
// back from the sim platform, converted into both buffers and handed over.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "capture/audio_input.h"
#include "capture/capture_loop.h"
#include "capture/sim/sim_platform.h"

namespace {
std::atomic<int64_t> handedBytes{0};

int CountBytes(uint8_t*, uint32_t length, int) {
  handedBytes += length;
  return 0;
}

// Frames per packet (10 ms at 48 kHz) and packets per burst.
constexpr uint32_t kFrames = 480;
constexpr int kPackets = 2000;

void BM_CaptureBurst(benchmark::State& state) {
  const auto channels = static_cast<uint16_t>(state.range(0));
  setenv("ECHOPLUME_SERVER_NOSILENCE", "1", 1);
  SetAudioBufferHandler(CountBytes);
  for (auto _ : state) {
    state.PauseTiming();
    SimPlatform sim;
    SimEndpoint speakers{.id = "spk", .friendlyName = "Speakers"};
    speakers.format.channels = channels;
    speakers.format.rate = 44100;
    sim.AddEndpoint(speakers);
    sim.SetDefault(eRender, "spk");
    sim.Script("spk", std::vector<SimRead>(
                          kPackets, SimRead::Packet(std::vector<float>(kFrames * channels, 0.3f))));
    SetAudioPlatform(&sim);
    bool is48kHz = false;
    state.ResumeTiming();

    OpenAudioInput(1, &is48kHz);
    while (sim.ReadsLeft("spk") > 0) std::this_thread::sleep_for(std::chrono::microseconds(50));

    state.PauseTiming();
    StopAudioInput();
    ResetCaptureSubsystem();
    SetAudioPlatform(nullptr);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kPackets * kFrames);
  state.counters["handed_MB"] = benchmark::Counter(static_cast<double>(handedBytes) / 1e6);
}
// One 480-frame packet converted as the capture thread does it: once, then
// copied into both buffers (338 frames fill the uncompressed one, the rest
// starts the next).
void BM_ConvertPacket(benchmark::State& state) {
  const auto channels = static_cast<uint32_t>(state.range(0));
  std::vector<float> packet(kFrames * channels);
  for (size_t i = 0; i < packet.size(); ++i)
    packet[i] = static_cast<float>((i % 200) / 100.0 - 1.0);
  const ChannelLayout layout{channels, 0, channels > 1 ? 1u : 0u};
  uint8_t scratch[kFrames * 4];
  uint8_t uncompressed[1368];
  uint8_t compressed[1936];
  const auto* source = reinterpret_cast<const uint8_t*>(packet.data());
  for (auto _ : state) {
    ConvertFrames(source, kFrames, layout, scratch);
    memcpy(uncompressed + 16, scratch, 338 * 4);
    memcpy(uncompressed + 16, scratch + 338 * 4, (kFrames - 338) * 4);
    memcpy(compressed + 16, scratch, kFrames * 4);
    benchmark::DoNotOptimize(uncompressed);
    benchmark::DoNotOptimize(compressed);
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_ConvertPacket)->Arg(1)->Arg(2)->Arg(6);

BENCHMARK(BM_CaptureBurst)->Arg(2)->Arg(6)->Unit(benchmark::kMillisecond)->UseRealTime();
}  // namespace

BENCHMARK_MAIN();
