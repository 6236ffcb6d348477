// The audio a client misses when the default sink changes under echoplumed:
//
//   switch_gap_probe PORT SWITCHES SINK_A SINK_B RATE_CODE...
//
// One client per rate code receives echoplumed (on 127.0.0.1:PORT) while a
// tone plays into both sinks. Each switch makes the other sink the default
// (pactl set-default-sink) and looks at what arrived from 1 s before to 3 s
// after it: the audio missing is that window less the packets that carried
// the tone (a packet counts with its frames at the rate its header says).
// Silence the server hands over in a gap counts as missing, and so does time
// in which nothing came.
//
// Prints one RESULT line per rate code with the median and the range over
// the switches, in ms and in frames at 48000 Hz.
#include <opus/opus.h>
#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/stream_clients.h"
#include "stream/protocol.h"

namespace {

constexpr auto kConnectTimeout = std::chrono::seconds(10);
constexpr double kWarmUpMs = 2000;
constexpr double kBeforeMs = 1000;
constexpr double kAfterMs = 3000;
// A packet whose peak reaches this (of 32767) carries the tone (played at half scale).
constexpr int kTonePeak = 4000;
constexpr int kServiceWaitMs = 5;

struct Arrival {
  double atMs;
  double audioMs;  // 0 for a silent packet
};

class Receiver {
 public:
  explicit Receiver(std::unique_ptr<TestClient> client) : client_(std::move(client)) {
    int error = 0;
    decoder_ = opus_decoder_create(48000, 2, &error);
  }
  ~Receiver() { opus_decoder_destroy(decoder_); }

  void Take(double nowMs) {
    client_->Service(0);
    for (const ReceivedPacket& packet : client_->packets()) {
      arrivals_.push_back({nowMs, AudioMs(packet.bytes)});
    }
    client_->packets().clear();
  }

  // Audio missing from [fromMs, toMs).
  double MissingMs(double fromMs, double toMs) const {
    double audio = 0;
    for (const Arrival& arrival : arrivals_) {
      if (arrival.atMs >= fromMs && arrival.atMs < toMs) audio += arrival.audioMs;
    }
    return std::max(0.0, toMs - fromMs - audio);
  }

  TestClient& client() { return *client_; }

 private:
  double AudioMs(const std::vector<uint8_t>& bytes) {
    if (bytes.size() <= kHeaderBytes) return 0;
    const StreamHeader header = ReadStreamHeader(bytes.data());
    const double rate = header.flags & StreamFlag48kHz ? 48000 : 44100;
    std::vector<int16_t> pcm;
    if (bytes.size() == kUncompressedBufferBytes || bytes.size() == kCompressedBufferBytes) {
      for (size_t at = kHeaderBytes; at + 1 < bytes.size(); at += 2) {
        pcm.push_back(static_cast<int16_t>(bytes[at] | bytes[at + 1] << 8));
      }
    } else {
      pcm.resize(2 * kOpusFrames);
      const int frames = opus_decode(decoder_, bytes.data() + kHeaderBytes,
                                     static_cast<opus_int32>(bytes.size() - kHeaderBytes),
                                     pcm.data(), kOpusFrames, 0);
      pcm.resize(frames > 0 ? 2 * static_cast<size_t>(frames) : 0);
    }
    int peak = 0;
    for (int16_t sample : pcm) peak = std::max(peak, std::abs(static_cast<int>(sample)));
    return peak >= kTonePeak ? static_cast<double>(pcm.size() / 2) * 1000 / rate : 0;
  }

  std::unique_ptr<TestClient> client_;
  OpusDecoder* decoder_ = nullptr;
  std::vector<Arrival> arrivals_;
};

void ServiceUntil(std::vector<std::unique_ptr<Receiver>>& receivers, double untilMs) {
  while (MonotonicMs() < untilMs) {
    std::vector<pollfd> sockets;
    for (auto& receiver : receivers) {
      sockets.push_back({receiver->client().peer()->host->socket, POLLIN, 0});
    }
    poll(sockets.data(), sockets.size(), kServiceWaitMs);
    const double now = MonotonicMs();
    for (auto& receiver : receivers) receiver->Take(now);
  }
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    fprintf(stderr, "usage: switch_gap_probe PORT SWITCHES SINK_A SINK_B RATE_CODE...\n");
    return 2;
  }
  const auto port = static_cast<uint16_t>(atoi(argv[1]));
  const int switches = atoi(argv[2]);
  const std::string sinks[] = {argv[3], argv[4]};
  std::vector<uint32_t> codes;
  std::vector<std::unique_ptr<Receiver>> receivers;
  for (int i = 5; i < argc; ++i) {
    codes.push_back(static_cast<uint32_t>(atoi(argv[i])));
    auto client = Subscribe(port, codes.back(), kConnectTimeout);
    if (!client) {
      printf("client for rate code %u could not connect\n", codes.back());
      return 1;
    }
    receivers.push_back(std::make_unique<Receiver>(std::move(client)));
  }
  ServiceUntil(receivers, MonotonicMs() + kWarmUpMs);

  std::vector<std::vector<double>> missing(receivers.size());
  for (int s = 0; s < switches; ++s) {
    const double at = MonotonicMs();
    const std::string command = "pactl set-default-sink " + sinks[(s + 1) % 2];
    if (system(command.c_str()) != 0) {
      printf("%s failed\n", command.c_str());
      return 1;
    }
    ServiceUntil(receivers, at + kAfterMs);
    for (size_t r = 0; r < receivers.size(); ++r) {
      missing[r].push_back(receivers[r]->MissingMs(at - kBeforeMs, at + kAfterMs));
    }
    // The next window starts clear of this one.
    ServiceUntil(receivers, at + kAfterMs + kBeforeMs);
  }

  for (size_t r = 0; r < receivers.size(); ++r) {
    const auto [low, high] = std::minmax_element(missing[r].begin(), missing[r].end());
    const double median = Median(missing[r]);
    printf("RESULT code=%u switches=%d median_ms=%.0f min_ms=%.0f max_ms=%.0f frames48k=%.0f\n",
           codes[r], switches, median, *low, *high, median * 48);
  }
  return 0;
}
