#include "stream/server_thread.h"

#include <enet/enet.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include "stream/stream_server.h"
#include "ui/diagnostics.h"

namespace {
constexpr auto kPollInterval = std::chrono::milliseconds(500);
constexpr auto kReopenPause = std::chrono::milliseconds(500);
constexpr auto kMinReopenInterval = std::chrono::seconds(1);
constexpr auto kRetryInterval = std::chrono::seconds(2);
// How long one wait on the host's socket lasts while no capture runs: the
// device news is looked at between two, and ENet's timers run at each.
constexpr enet_uint32 kIdleServiceWaitMs = 100;
constexpr opus_int32 kEncoderRate = 48000;

[[noreturn]] void EndProcess() {
  fflush(stdout);
  _Exit(-1);
}

// Waits up to `interval` for device news (true when some came) while no
// capture runs, servicing the host meanwhile: ENet waits on its socket, so
// connects, requests and disconnects are handled as they arrive, and such
// clients get audio once an input opens.
// Besides the capture thread, this is the one place that services the host,
// and the two never overlap: a capture starts inside OpenAudioInput and is
// joined inside StopAudioInput, both called by InputLoop::Step on this
// thread between two of these services, and a capture that ends by itself
// says so only after its last buffer.
bool ServiceHostUntilNews(StreamServer& server, const AudioInputOps& input,
                          std::chrono::milliseconds interval) {
  const auto until = std::chrono::steady_clock::now() + interval;
  do {
    server.ServiceHost(kIdleServiceWaitMs);
    if (input.WaitForAudioNews && input.WaitForAudioNews(0)) return true;
  } while (std::chrono::steady_clock::now() < until);
  return false;
}
}  // namespace

void CreateRateEncoders(OpusEncoder* encoders[kRateCodeCount]) {
  for (int code = 1; code < kRateCodeCount; ++code) {
    const int bitrate = RateCodeBitrate(static_cast<uint32_t>(code));
    if (bitrate == 0) continue;
    int error = OPUS_OK;
    OpusEncoder* encoder =
        opus_encoder_create(kEncoderRate, kChannelCount, OPUS_APPLICATION_AUDIO, &error);
    if (error != OPUS_OK || !encoder) {
      printf("Warning, could not initialize Opus encoder %d (%s)\n", code, opus_strerror(error));
      continue;
    }
    opus_encoder_ctl(encoder, OPUS_SET_BITRATE(bitrate));
    opus_encoder_ctl(encoder, OPUS_SET_SIGNAL(OPUS_SIGNAL_MUSIC));
    encoders[code] = encoder;
  }
}

uint16_t ChooseStreamPort(uint16_t commandLinePort) {
  if (commandLinePort != 0) {
    printf("Using port number %d from command line\n", commandLinePort);
    return commandLinePort;
  }
  if (const std::optional<uint16_t> port = StreamPortFromEnvironment()) {
    printf("Using port number %d from environment\n", *port);
    return *port;
  }
  printf("Using default port number %d\n", kDefaultStreamPort);
  return kDefaultStreamPort;
}

ENetHost* CreateServerHost(uint16_t port) {
  ENetAddress address{};
  address.host = ENET_HOST_ANY;
  address.port = port;
  ENetHost* host = enet_host_create(&address, kMaxPeers, kChannelCount, 0, 0);
  if (!host) {
    ShowMessageBox(
        "An error occurred while creating network server host, network port may be busy (try "
        "rebooting)");
    EndProcess();
  }
  AdmitConnectsWhenFull(host);
  return host;
}

void InputLoop::Step(bool devicesChanged) {
  int chosen = 0;
  if (window_->TakePendingInput(&chosen)) {
    Open(chosen, Attempt::kChosen);
    return;
  }
  if (!haveInput_) return;
  const auto sinceOpen = std::chrono::steady_clock::now() - lastOpen_;
  // The sound server restarting, the default device gone, a refused format:
  // the input stays chosen and is tried again until it opens.
  if (failing_) {
    if (devicesChanged || sinceOpen >= kRetryInterval) Open(openedInput_, Attempt::kRetry);
    return;
  }
  // A failed stream switch or reset ends the capture by itself, for example
  // when a new default device runs at another rate: open the input again,
  // as a new choice would, so streaming resumes in the new format.
  if (input_.AudioInputEndedOnItsOwn() && sinceOpen >= kMinReopenInterval) {
    printf("Audio capture ended, reopening input %d\n", openedInput_);
    Open(openedInput_, Attempt::kReopen);
  }
}

bool InputLoop::CaptureRunning() const {
  return haveInput_ && !failing_ && !input_.AudioInputEndedOnItsOwn();
}

void InputLoop::Open(int index, Attempt attempt) {
  // After a failed open nothing is left to stop.
  if (attempt != Attempt::kRetry) {
    input_.StopAudioInput();
    std::this_thread::sleep_for(kReopenPause);
  }
  if (attempt == Attempt::kChosen) failureKinds_.clear();
  haveInput_ = true;
  openedInput_ = index;
  lastOpen_ = std::chrono::steady_clock::now();
  std::optional<HeldDiagnostics> held;
  if (attempt != Attempt::kChosen) held.emplace();
  const int result = input_.OpenAudioInput(index, is48kHz_);
  if (result == 0) {
    if (held) held->Release();
    if (attempt == Attempt::kRetry) printf("Input %d is open again\n", index);
    failing_ = false;
    failureKinds_.clear();
    ShowRate();
    return;
  }
  failing_ = true;
  window_->sampleRateLabel().SetTextIfChanged("");
  if (held || result == kInputNoSoundServer) {
    ReportFailedAttempt(index, result, held ? held->Text() : "");
  } else if (result != kInputUserTold) {
    ShowMessageBox("Error 0x%x opening audio input device\n", result);
  }
}

void InputLoop::ReportFailedAttempt(int index, int result, const std::string& reasons) {
  // Waiting for the sound server is one kind, whatever the attempts printed.
  const bool waiting = result == kInputNoSoundServer;
  if (!failureKinds_.insert(std::to_string(result) + (waiting ? "" : reasons)).second) return;
  if (waiting) {
    printf("Input %d waits for the sound server; it opens as soon as one answers\n", index);
    return;
  }
  std::string line;
  for (char c : reasons) line += c == '\n' ? ' ' : c;
  while (!line.empty() && line.back() == ' ') line.pop_back();
  printf("Input %d did not open (0x%x): %s; trying again on device changes and every 2 s\n", index,
         static_cast<unsigned>(result), line.c_str());
}

void InputLoop::ShowRate() {
  char text[32];
  snprintf(text, sizeof text, " %.1f kHz", (*is48kHz_ ? 48000 : 44100) / 1000.0);
  ColorStatic& label = window_->sampleRateLabel();
  label.SetTextIfChanged(text);
  label.SetStaticTextColor(kSampleRateColor);
}

void ServerThread(MainWindow* mainWindow, uint16_t commandLinePort, const AudioInputOps& input) {
  StreamServer& server = TheStreamServer();
  server.mainWindow = mainWindow;
  for (ClientSlot& slot : server.clientSlots) slot = ClientSlot{};
  CreateRateEncoders(server.rateEncoders);

  printf("Initializing server network communication\n");
  if (enet_initialize() != 0) {
    ShowMessageBox("An error occurred while initializing network communication");
    EndProcess();
  }
  server.serverHost = CreateServerHost(ChooseStreamPort(commandLinePort));

  InputLoop loop(mainWindow, input, &server.is48kHz);
  for (;;) {
    bool devicesChanged = false;
    if (!loop.CaptureRunning()) {
      devicesChanged = ServiceHostUntilNews(server, input, kPollInterval);
    } else if (input.WaitForAudioNews) {
      devicesChanged = input.WaitForAudioNews(static_cast<int>(kPollInterval.count()));
    } else {
      std::this_thread::sleep_for(kPollInterval);
    }
    loop.Step(devicesChanged);
  }
}
