// The service step and the capture step while one peer bursts:
//
//   burst_bench [--window] [BURSTS [GAP_SECONDS [PACKETS]]]    defaults 5, 3, 2000
//
// A StreamServer on a real ENet host on loopback is fed at the pace of a
// 48000 Hz capture (a read every 5 ms, the 1368- and 1936-byte buffers handed
// over as they fill) and serves a PCM and an Opus client, both reliable; every
// GAP_SECONDS a third peer sends PACKETS small reliable data requests at once
// (22 bytes each). Each request shows the status line: in echoplumed's
// headless window, or with --window in the desktop program's main window (on
// Qt's offscreen platform unless QT_QPA_PLATFORM says otherwise), whose
// thread runs its event loop meanwhile as in EchoplumeServer. The server's diagnostics go to
// standard output, line by line as echoplumed writes them (burst.sh sends them to a file); the
// figures go to standard error:
//  - the service step (from enet_host_service's start to the end of its
//    events) and the whole call per buffer, worst and 99th percentile, with
//    no burst and in each burst's seconds;
//  - how long each burst took to be handled;
//  - each client's fewest packets in a second of a burst against its rate.
#include <QApplication>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include "app/echoplume_server_dlg.h"
#include "app/headless_window.h"
#include "bench/stream_clients.h"
#include "stream/server_thread.h"
#include "stream/stream_server.h"

namespace {
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kWarmUp = 2s;
constexpr auto kQuiet = 3s;
constexpr auto kReadInterval = 5ms;
constexpr uint32_t kFramesPerRead = 240;  // 5 ms at 48000 Hz
constexpr uint32_t kPcmFrames = (kUncompressedBufferBytes - kHeaderBytes) / 4;
constexpr const char* kBurstText = "burst";

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double ThreadCpuMs() {
  timespec now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// The service step starts when the server calls enet_host_service.
thread_local Clock::time_point serviceStart;
thread_local double serviceStartCpuMs;
int TimedService(ENetHost* host, ENetEvent* event, enet_uint32 timeoutMs) {
  serviceStart = Clock::now();
  serviceStartCpuMs = ThreadCpuMs();
  return enet_host_service(host, event, timeoutMs);
}

// A window, counting the burst's requests as the server applies them.
class BenchWindow final : public MainWindow {
 public:
  explicit BenchWindow(MainWindow& window) : window_(window) {}
  void ShowConnectionStatus(int count, const char* text, ClientKey client) override {
    if (text && strcmp(text, kBurstText) == 0) {
      ++burstRequests;
      lastBurstRequest = Clock::now();
    }
    window_.ShowConnectionStatus(count, text, client);
  }
  LevelMeter& levelMeter() override { return window_.levelMeter(); }
  ColorStatic& sampleRateLabel() override { return window_.sampleRateLabel(); }
  bool TakePendingInput(int* input) override { return window_.TakePendingInput(input); }
  void MessageBox(const char* text) override { window_.MessageBox(text); }

  // Written and read on the server's thread only.
  int burstRequests = 0;
  Clock::time_point lastBurstRequest;

 private:
  MainWindow& window_;
};

// Wall-clock times, which include what the machine's other work takes from
// the thread, and the thread's own CPU time.
struct StepTime {
  Clock::time_point start;
  double serviceMs;
  double callMs;
  double serviceCpuMs;
  double callCpuMs;
};

// A buffer of a 440 Hz tone at 48000 Hz, so that the encoders have music to work on.
std::vector<uint8_t> ToneBuffer(uint32_t bytes) {
  std::vector<uint8_t> buffer(bytes, 0);
  for (uint32_t frame = 0; kHeaderBytes + 4 * frame + 3 < bytes; ++frame) {
    const auto sample = static_cast<int16_t>(12000 * std::sin(2 * M_PI * 440 * frame / 48000.0));
    for (int channel = 0; channel < 2; ++channel) {
      memcpy(buffer.data() + kHeaderBytes + 4 * frame + 2 * channel, &sample, 2);
    }
  }
  return buffer;
}

// The clients' side, on a thread of its own: the two listeners count their
// packets by second since `origin`; the burst peer bursts at the given times.
struct ClientSide {
  uint16_t port;
  Clock::time_point origin;
  std::vector<Clock::time_point> burstTimes;
  int packets;
  int seconds;
  std::vector<std::vector<int>> perSecond;  // [listener][second]
  bool ok = false;

  void Run() {
    ClientList listeners;
    listeners.push_back(Subscribe(port, 0, 10s));
    listeners.push_back(Subscribe(port, 2, 10s));
    auto burst = std::make_unique<TestClient>(port, 1 | kConnectMultiClient);
    while (!burst->connected() && Clock::now() - origin < 10s) burst->Service(10);
    if (!listeners[0] || !listeners[1] || !burst->connected()) return;
    ok = true;
    std::vector<uint8_t> request(kHeaderBytes + strlen(kBurstText) + 1, 0);
    WriteStreamHeader(request.data(), {DataRequest, 0, 0, 0});
    memcpy(request.data() + kHeaderBytes, kBurstText, strlen(kBurstText));

    perSecond.assign(listeners.size(), std::vector<int>(seconds, 0));
    size_t nextBurst = 0;
    for (;;) {
      const Clock::time_point now = Clock::now();
      const auto second = (now - origin) / 1s;
      if (second >= seconds) break;
      if (nextBurst < burstTimes.size() && now >= burstTimes[nextBurst]) {
        burst->SendBurst(request, packets);
        ++nextBurst;
      }
      AwaitTraffic(listeners, 1);
      burst->Service(0);
      for (size_t i = 0; i < listeners.size(); ++i) {
        listeners[i]->Service(0);
        perSecond[i][second] += static_cast<int>(listeners[i]->packets().size());
        listeners[i]->packets().clear();
      }
    }
  }
};

struct Figure {
  double worst = 0;
  double p99 = 0;
};

struct Worst {
  Figure service;
  Figure call;
  Figure serviceCpu;
  Figure callCpu;
};

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(p * (values.size() - 1))];
}

Figure Of(const std::vector<double>& values) {
  return {values.empty() ? 0 : *std::max_element(values.begin(), values.end()),
          Percentile(values, 0.99)};
}

Worst Within(const std::vector<StepTime>& steps, Clock::time_point from, Clock::time_point to) {
  std::vector<double> fields[4];
  for (const StepTime& step : steps) {
    if (step.start < from || step.start >= to) continue;
    fields[0].push_back(step.serviceMs);
    fields[1].push_back(step.callMs);
    fields[2].push_back(step.serviceCpuMs);
    fields[3].push_back(step.callCpuMs);
  }
  return {Of(fields[0]), Of(fields[1]), Of(fields[2]), Of(fields[3])};
}

void PrintTimes(const char* what, const Worst& w) {
  fprintf(stderr,
          "%-9s service step %6.3f ms (99%% %5.3f, CPU %5.3f), call per buffer %6.3f ms (99%% "
          "%5.3f, CPU %5.3f)",
          what, w.service.worst, w.service.p99, w.serviceCpu.worst, w.call.worst, w.call.p99,
          w.callCpu.worst);
}

int RunBursts(MainWindow& shown, int bursts, std::chrono::seconds gap, int packets) {
  if (enet_initialize() != 0) return 1;
  static BenchWindow window(shown);
  StreamServer& server = TheStreamServer();
  server.mainWindow = &window;
  server.service = TimedService;
  CreateRateEncoders(server.rateEncoders);
  server.is48kHz = true;
  ENetAddress address{ENET_HOST_ANY, 0};
  server.serverHost = enet_host_create(&address, kMaxPeers, kChannelCount, 0, 0);
  if (!server.serverHost) return 1;

  const Clock::time_point origin = Clock::now();
  const Clock::time_point firstBurst = origin + kWarmUp + kQuiet;
  ClientSide clients{BoundPort(server.serverHost), origin, {}, packets, 0, {}};
  for (int i = 0; i < bursts; ++i) clients.burstTimes.push_back(firstBurst + i * gap);
  const Clock::time_point end = firstBurst + bursts * gap;
  clients.seconds = static_cast<int>((end - origin) / 1s);
  std::thread clientThread([&] { clients.Run(); });

  std::vector<uint8_t> pcm = ToneBuffer(kUncompressedBufferBytes);
  std::vector<uint8_t> opus = ToneBuffer(kCompressedBufferBytes);
  std::vector<StepTime> steps;
  steps.reserve(static_cast<size_t>(Ms(end - origin)));
  std::vector<int> handled(bursts, 0);
  std::vector<Clock::time_point> lastHandled(bursts);
  const auto step = [&](std::vector<uint8_t>& buffer) {
    const Clock::time_point start = Clock::now();
    const double startCpu = ThreadCpuMs();
    server.ProcessAudioBuffer(buffer.data(), static_cast<uint32_t>(buffer.size()), 0);
    const Clock::time_point done = Clock::now();
    const double doneCpu = ThreadCpuMs();
    steps.push_back({start, Ms(done - serviceStart), Ms(done - start), doneCpu - serviceStartCpuMs,
                     doneCpu - startCpu});
  };
  uint32_t pcmFrames = 0;
  uint32_t opusFrames = 0;
  for (Clock::time_point next = origin; next < end;) {
    next += kReadInterval;
    std::this_thread::sleep_until(next);
    pcmFrames += kFramesPerRead;
    opusFrames += kFramesPerRead;
    for (; pcmFrames >= kPcmFrames; pcmFrames -= kPcmFrames) step(pcm);
    for (; opusFrames >= kOpusFrames; opusFrames -= kOpusFrames) step(opus);
    const auto sinceFirst = Clock::now() - firstBurst;
    if (sinceFirst >= 0s) {
      const auto burst = std::min<int64_t>(sinceFirst / gap, bursts - 1);
      handled[burst] = window.burstRequests;
      lastHandled[burst] = window.lastBurstRequest;
    }
  }
  clientThread.join();
  if (!clients.ok) {
    fprintf(stderr, "the clients could not connect\n");
    return 1;
  }

  const Worst quiet = Within(steps, origin + kWarmUp, firstBurst);
  fprintf(stderr, "%d bursts of %d packets, %lld s apart; %zu buffers\n", bursts, packets,
          static_cast<long long>(gap.count()), steps.size());
  fprintf(stderr, "worst times, wall clock (99th percentile, worst thread CPU time):\n");
  PrintTimes("no burst", quiet);
  fprintf(stderr, "\n");
  std::vector<double> burstService;
  std::vector<double> burstCall;
  std::vector<double> burstServiceCpu;
  std::vector<double> burstCallCpu;
  int before = 0;
  for (int i = 0; i < bursts; ++i) {
    const Clock::time_point from = clients.burstTimes[i];
    const Worst w = Within(steps, from, from + gap);
    burstService.push_back(w.service.worst);
    burstCall.push_back(w.call.worst);
    burstServiceCpu.push_back(w.serviceCpu.worst);
    burstCallCpu.push_back(w.callCpu.worst);
    const int count = handled[i] - before;
    before = handled[i];
    char name[24];
    snprintf(name, sizeof name, "burst %d", i + 1);
    PrintTimes(name, w);
    fprintf(stderr, "; %d requests handled, the last %.0f ms after the burst was sent\n", count,
            count > 0 ? Ms(lastHandled[i] - from) : -1.0);
  }
  fprintf(stderr,
          "median over the bursts of the worst service step %.3f ms (CPU %.3f), of the worst "
          "call %.3f ms (CPU %.3f)\n",
          Percentile(burstService, 0.5), Percentile(burstServiceCpu, 0.5),
          Percentile(burstCall, 0.5), Percentile(burstCallCpu, 0.5));

  const auto secondOf = [&](Clock::time_point t) { return static_cast<int>((t - origin) / 1s); };
  const char* names[] = {"PCM", "Opus rate code 2"};
  for (size_t i = 0; i < clients.perSecond.size(); ++i) {
    const std::vector<int>& counts = clients.perSecond[i];
    double quietRate = 0;
    for (int s = secondOf(origin + kWarmUp); s < secondOf(firstBurst); ++s) quietRate += counts[s];
    quietRate /= static_cast<double>(secondOf(firstBurst) - secondOf(origin + kWarmUp));
    int fewest = counts[secondOf(firstBurst)];
    for (int s = secondOf(firstBurst); s < clients.seconds; ++s)
      fewest = std::min(fewest, counts[s]);
    fprintf(stderr,
            "%s client: %.1f packets/s with no burst, fewest in a second of the bursts %d\n",
            names[i], quietRate, fewest);
  }
  return 0;
}

// The desktop program's window, shown, its thread in the event loop while
// the bursts run on another.
int RunBurstsInTheDesktopWindow(int argc, char** argv, int bursts, std::chrono::seconds gap,
                                int packets) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  CEchoplumeServerDlg dialog(0, WorkerThreads{});
  dialog.show();
  int result = 1;
  std::thread run([&] {
    result = RunBursts(dialog, bursts, gap, packets);
    QMetaObject::invokeMethod(&app, &QCoreApplication::quit, Qt::QueuedConnection);
  });
  app.exec();
  run.join();
  return result;
}
}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const bool desktop = argc > 1 && strcmp(argv[1], "--window") == 0;
  const int first = desktop ? 2 : 1;
  const int bursts = argc > first ? atoi(argv[first]) : 5;
  const auto gap = std::chrono::seconds(argc > first + 1 ? atoi(argv[first + 1]) : 3);
  const int packets = argc > first + 2 ? atoi(argv[first + 2]) : 2000;
  if (desktop) return RunBurstsInTheDesktopWindow(argc, argv, bursts, gap, packets);
  static HeadlessWindow headless;
  return RunBursts(headless, bursts, gap, packets);
}
