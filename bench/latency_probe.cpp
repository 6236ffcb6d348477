// The latency echoplumed adds between a sink's monitor and its clients:
//
//   latency_probe SINK RATE PORT CLICKS TAP_MS RATE_CODE...
//
// Plays CLICKS clicks, kIntervalMs plus up to kJitterMs apart, into SINK (float32 stereo at RATE)
// and records SINK's monitor with a stream of its own (fragment TAP_MS) as
// the reference: the time a click's onset reaches the monitor. One client
// per rate code receives echoplumed (on 127.0.0.1:PORT) at the same time; the
// time a click's onset arrives there, less its reference time, is the added
// latency. All times are CLOCK_MONOTONIC in this process, taken as the data
// is handed over (a record fragment, a datagram).
//
// The playback stream asks for kPlaybackMs and no latency adjustment, so it
// leaves the sink's block size to the record streams: echoplumed's and the
// reference's (a TAP_MS below echoplumed's fragment makes the sink render in
// smaller blocks, and echoplumed receives them as such).
//
// Prints one RESULT line per rate code and measure, for the scripts.
#include <opus/opus.h>
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench/stream_clients.h"
#include "stream/protocol.h"

namespace {

constexpr int kIntervalMs = 300;
// Random (seeded) extra spacing, longer than a sink block and a packet: a
// fixed spacing would put every click at the same place in the blocks (300 ms
// is 30 packets at 48000 Hz) and measure one case over and over.
constexpr int kJitterMs = 20;
constexpr int kClickMs = 5;
constexpr double kClickHz = 1000;
constexpr float kClickAmplitude = 0.9f;
// An onset: a sample at least this loud (of full scale) after kQuietMs of
// samples below it.
constexpr float kThreshold = 0.3f;
constexpr int kQuietMs = 50;
constexpr uint32_t kPlaybackMs = 100;
constexpr auto kConnectTimeout = std::chrono::seconds(10);
constexpr double kWarmUpMs = 1500;
constexpr double kTailMs = 500;
// A client onset belongs to the reference onset before it when it comes at
// most this much later (or kEarlyMs earlier: the two are independent wakes).
constexpr double kMatchMs = kIntervalMs / 2.0;
constexpr double kEarlyMs = 2;
constexpr int kServiceWaitMs = 5;

class OnsetDetector {
 public:
  explicit OnsetDetector(double rate) : quietNeeded_(static_cast<int>(rate * kQuietMs / 1000)) {}
  // Feeds one frame's loudest magnitude, as a fraction of full scale; true at an onset.
  bool Feed(float magnitude) {
    if (magnitude < kThreshold) {
      ++quiet_;
      return false;
    }
    const bool onset = quiet_ >= quietNeeded_;
    quiet_ = 0;
    return onset;
  }

 private:
  int quietNeeded_;
  int quiet_ = 0;
};

// The pulse side: the click player and the reference record stream, on a
// threaded main loop.
class ClickRig {
 public:
  ClickRig(double rate, int clicks) : rate_(rate), clicksLeft_(clicks), detector_(rate) {}
  ~ClickRig();

  bool Open(const char* sink, uint32_t tapMs);
  bool TapRunning() const { return tapFrames_.load() > 0; }
  void Arm() { armed_.store(true); }
  bool Done() const { return clicksLeft_.load() == 0 && !clicking_.load(); }
  std::vector<double> Onsets() {
    std::lock_guard lock(mutex_);
    return onsets_;
  }

 private:
  static void OnWrite(pa_stream* stream, size_t bytes, void* self);
  static void OnRead(pa_stream* stream, size_t bytes, void* self);
  static void OnStreamState(pa_stream* stream, void* loop);
  static void OnContextState(pa_context* context, void* loop);
  bool AwaitReady(pa_stream* stream);
  float NextSample();

  double rate_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* player_ = nullptr;
  pa_stream* tap_ = nullptr;

  // Player state, on the loop thread.
  std::atomic<bool> armed_{false};
  std::atomic<int> clicksLeft_;
  std::atomic<bool> clicking_{false};
  int64_t toNextClick_ = 0;
  std::minstd_rand random_;
  int64_t clickFrame_ = 0;
  std::vector<float> samples_;

  // Reference state: the detector on the loop thread, the onsets for anyone.
  OnsetDetector detector_;
  std::atomic<uint64_t> tapFrames_{0};
  std::mutex mutex_;
  std::vector<double> onsets_;
};

ClickRig::~ClickRig() {
  if (!loop_) return;
  pa_threaded_mainloop_stop(loop_);
  for (pa_stream* stream : {player_, tap_}) {
    if (stream) {
      pa_stream_disconnect(stream);
      pa_stream_unref(stream);
    }
  }
  if (context_) {
    pa_context_disconnect(context_);
    pa_context_unref(context_);
  }
  pa_threaded_mainloop_free(loop_);
}

void ClickRig::OnContextState(pa_context*, void* loop) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}

void ClickRig::OnStreamState(pa_stream*, void* loop) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}

// Waits, with the loop locked, until the stream is ready or has failed.
bool ClickRig::AwaitReady(pa_stream* stream) {
  for (;;) {
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (state == PA_STREAM_READY) return true;
    if (!PA_STREAM_IS_GOOD(state)) return false;
    pa_threaded_mainloop_wait(loop_);
  }
}

bool ClickRig::Open(const char* sink, uint32_t tapMs) {
  loop_ = pa_threaded_mainloop_new();
  context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "latency_probe");
  pa_context_set_state_callback(context_, OnContextState, loop_);
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
  pa_threaded_mainloop_lock(loop_);
  pa_threaded_mainloop_start(loop_);
  while (pa_context_get_state(context_) != PA_CONTEXT_READY) {
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) {
      pa_threaded_mainloop_unlock(loop_);
      return false;
    }
    pa_threaded_mainloop_wait(loop_);
  }
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, static_cast<uint32_t>(rate_), 2};
  constexpr uint32_t kUnset = static_cast<uint32_t>(-1);

  player_ = pa_stream_new(context_, "clicks", &spec, nullptr);
  pa_stream_set_state_callback(player_, OnStreamState, loop_);
  pa_stream_set_write_callback(player_, OnWrite, this);
  const pa_buffer_attr playAttr{
      kUnset, static_cast<uint32_t>(pa_usec_to_bytes(kPlaybackMs * PA_USEC_PER_MSEC, &spec)),
      kUnset, kUnset, kUnset};
  pa_stream_connect_playback(player_, sink, &playAttr, PA_STREAM_DONT_MOVE, nullptr, nullptr);

  tap_ = pa_stream_new(context_, "reference", &spec, nullptr);
  pa_stream_set_state_callback(tap_, OnStreamState, loop_);
  pa_stream_set_read_callback(tap_, OnRead, this);
  const pa_buffer_attr tapAttr{
      kUnset, kUnset, kUnset, kUnset,
      static_cast<uint32_t>(pa_usec_to_bytes(tapMs * PA_USEC_PER_MSEC, &spec))};
  const std::string monitor = std::string(sink) + ".monitor";
  pa_stream_connect_record(
      tap_, monitor.c_str(), &tapAttr,
      static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY));

  const bool ready = AwaitReady(player_) && AwaitReady(tap_);
  pa_threaded_mainloop_unlock(loop_);
  return ready;
}

// Silence until armed, then a cosine burst (full onset on its first sample)
// every kIntervalMs and a jitter until the clicks are played.
float ClickRig::NextSample() {
  const auto clickFrames = static_cast<int64_t>(rate_ * kClickMs / 1000);
  if (clicking_.load(std::memory_order_relaxed)) {
    const double t = static_cast<double>(clickFrame_) / rate_;
    const auto sample =
        static_cast<float>(kClickAmplitude * std::cos(2 * std::numbers::pi * kClickHz * t));
    if (++clickFrame_ == clickFrames) clicking_.store(false);
    return sample;
  }
  if (!armed_.load(std::memory_order_relaxed) || clicksLeft_.load() == 0) return 0;
  if (toNextClick_-- > 0) return 0;
  const auto jitter =
      static_cast<int64_t>(random_() % static_cast<uint32_t>(rate_ * kJitterMs / 1000));
  toNextClick_ = static_cast<int64_t>(rate_ * kIntervalMs / 1000) - clickFrames + jitter;
  clicksLeft_.fetch_sub(1);
  clickFrame_ = 0;
  clicking_.store(true);
  return NextSample();
}

void ClickRig::OnWrite(pa_stream* stream, size_t bytes, void* self) {
  auto& rig = *static_cast<ClickRig*>(self);
  rig.samples_.resize(bytes / sizeof(float));
  for (size_t i = 0; i + 1 < rig.samples_.size(); i += 2) {
    rig.samples_[i] = rig.samples_[i + 1] = rig.NextSample();
  }
  pa_stream_write(stream, rig.samples_.data(), rig.samples_.size() * sizeof(float), nullptr, 0,
                  PA_SEEK_RELATIVE);
}

void ClickRig::OnRead(pa_stream* stream, size_t, void* self) {
  const double now = MonotonicMs();
  auto& rig = *static_cast<ClickRig*>(self);
  const void* data;
  size_t length;
  while (pa_stream_peek(stream, &data, &length) == 0 && length > 0) {
    const size_t frames = length / (2 * sizeof(float));
    const auto* samples = static_cast<const float*>(data);
    for (size_t f = 0; f < frames; ++f) {
      const float magnitude =
          samples ? std::max(std::fabs(samples[2 * f]), std::fabs(samples[2 * f + 1])) : 0.0f;
      if (rig.detector_.Feed(magnitude)) {
        std::lock_guard lock(rig.mutex_);
        rig.onsets_.push_back(now);
      }
    }
    rig.tapFrames_.fetch_add(frames);
    pa_stream_drop(stream);
  }
}

// One client's view: onsets as they arrive in packets, PCM or decoded Opus.
class Receiver {
 public:
  Receiver(uint32_t rateCode, double rate) : rateCode_(rateCode), detector_(rate) {
    int error = OPUS_OK;
    if (rateCode != 0) decoder_ = opus_decoder_create(48000, 2, &error);
    // The decoded audio trails the encoder's input by its look-ahead.
    OpusEncoder* encoder = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &error);
    opus_encoder_ctl(encoder, OPUS_GET_LOOKAHEAD(&lookahead_));
    opus_encoder_destroy(encoder);
  }
  ~Receiver() {
    if (decoder_) opus_decoder_destroy(decoder_);
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  void Take(const ReceivedPacket& packet, double now);
  uint32_t rateCode() const { return rateCode_; }
  uint64_t packets() const { return arrivals_.size(); }
  // When the decoded onset arrived: in the packet that carries it after
  // decoding (what a listener can play first).
  const std::vector<double>& heard() const { return heard_; }
  // When the packet that the encoder fed the onset into arrived; the same
  // as heard() for PCM.
  const std::vector<double>& carried() const { return carried_; }

 private:
  uint32_t rateCode_;
  OnsetDetector detector_;
  OpusDecoder* decoder_ = nullptr;
  opus_int32 lookahead_ = 0;
  std::optional<uint32_t> firstSequence_;
  std::vector<double> arrivals_;  // by sequence - first
  uint64_t decodedFrames_ = 0;
  std::vector<int16_t> pcm_;
  std::vector<double> heard_;
  std::vector<double> carried_;
};

void Receiver::Take(const ReceivedPacket& packet, double now) {
  if (packet.bytes.size() < kHeaderBytes) return;
  const StreamHeader header = ReadStreamHeader(packet.bytes.data());
  if (!firstSequence_) firstSequence_ = header.sequence;
  arrivals_.resize(header.sequence - *firstSequence_ + 1, now);
  arrivals_.back() = now;

  const uint8_t* payload = packet.bytes.data() + kHeaderBytes;
  const auto payloadBytes = static_cast<int>(packet.bytes.size() - kHeaderBytes);
  int frames = 0;
  if (decoder_) {
    pcm_.resize(2 * kOpusFrames);
    frames = opus_decode(decoder_, payload, payloadBytes, pcm_.data(), kOpusFrames, 0);
    if (frames < 0) frames = 0;
  } else {
    frames = payloadBytes / static_cast<int>(kBytesPerFrame);
    pcm_.resize(2 * static_cast<size_t>(frames));
    memcpy(pcm_.data(), payload, static_cast<size_t>(frames) * kBytesPerFrame);
  }
  const uint64_t delay = decoder_ ? static_cast<uint64_t>(lookahead_) : 0;
  for (int f = 0; f < frames; ++f) {
    const int loudest = std::max(std::abs(int{pcm_[2 * f]}), std::abs(int{pcm_[2 * f + 1]}));
    if (!detector_.Feed(static_cast<float>(loudest) / 32768.0f)) continue;
    heard_.push_back(now);
    const uint64_t position = decodedFrames_ + static_cast<uint64_t>(f);
    const uint64_t source = position >= delay ? position - delay : 0;
    const uint64_t perPacket = decoder_ ? kOpusFrames : static_cast<uint64_t>(frames);
    const uint64_t carrier = source / perPacket;
    carried_.push_back(carrier < arrivals_.size() ? arrivals_[carrier] : now);
  }
  decodedFrames_ += static_cast<uint64_t>(frames);
}

struct Summary {
  size_t matched = 0;
  std::vector<double> sorted;
  double Percentile(double p) const {
    const auto rank = static_cast<size_t>(std::ceil(p * static_cast<double>(sorted.size())));
    return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
  }
};

// Each reference onset against the first client onset near it.
Summary Match(const std::vector<double>& reference, const std::vector<double>& client) {
  Summary summary;
  size_t j = 0;
  for (double t : reference) {
    while (j < client.size() && client[j] < t - kEarlyMs) ++j;
    if (j < client.size() && client[j] <= t + kMatchMs) summary.sorted.push_back(client[j++] - t);
  }
  summary.matched = summary.sorted.size();
  std::sort(summary.sorted.begin(), summary.sorted.end());
  return summary;
}

void Report(const char* measure, const Receiver& receiver, const std::vector<double>& reference,
            const std::vector<double>& onsets, double rate) {
  const Summary s = Match(reference, onsets);
  if (s.sorted.empty()) {
    printf("RESULT rate=%.0f code=%u measure=%s matched=0/%zu\n", rate, receiver.rateCode(),
           measure, reference.size());
    return;
  }
  double sum = 0;
  for (double v : s.sorted) sum += v;
  printf(
      "RESULT rate=%.0f code=%u measure=%s matched=%zu/%zu p50=%.2f p90=%.2f p99=%.2f max=%.2f "
      "min=%.2f mean=%.2f\n",
      rate, receiver.rateCode(), measure, s.matched, reference.size(), s.Percentile(0.5),
      s.Percentile(0.9), s.Percentile(0.99), s.sorted.back(), s.sorted.front(),
      sum / static_cast<double>(s.sorted.size()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    fprintf(stderr, "usage: latency_probe SINK RATE PORT CLICKS TAP_MS RATE_CODE...\n");
    return 2;
  }
  const char* sink = argv[1];
  const double rate = atof(argv[2]);
  const auto port = static_cast<uint16_t>(atoi(argv[3]));
  const int clicks = atoi(argv[4]);
  const auto tapMs = static_cast<uint32_t>(atoi(argv[5]));

  ClickRig rig(rate, clicks);
  if (!rig.Open(sink, tapMs)) {
    fprintf(stderr, "latency_probe: cannot play into or record %s\n", sink);
    return 1;
  }
  ClientList clients;
  std::vector<std::unique_ptr<Receiver>> receivers;
  for (int i = 6; i < argc; ++i) {
    const auto code = static_cast<uint32_t>(atoi(argv[i]));
    auto client = Subscribe(port, code, kConnectTimeout);
    if (!client) {
      fprintf(stderr, "latency_probe: no connection to port %u\n", port);
      return 1;
    }
    clients.push_back(std::move(client));
    receivers.push_back(std::make_unique<Receiver>(code, rate));
  }

  const double start = MonotonicMs();
  double doneAt = 0;
  bool armed = false;
  for (;;) {
    const double now = AwaitTraffic(clients, kServiceWaitMs);
    for (size_t i = 0; i < clients.size(); ++i) {
      clients[i]->Service(0);
      for (const ReceivedPacket& packet : clients[i]->packets()) receivers[i]->Take(packet, now);
      clients[i]->packets().clear();
    }
    const bool flowing =
        rig.TapRunning() &&
        std::all_of(receivers.begin(), receivers.end(), [](const auto& r) { return r->packets(); });
    if (!armed && flowing && now - start > kWarmUpMs) {
      rig.Arm();
      armed = true;
    }
    if (armed && doneAt == 0 && rig.Done()) doneAt = now;
    if (doneAt != 0 && now - doneAt > kTailMs) break;
    if (!armed && now - start > 10 * kWarmUpMs) {
      fprintf(stderr, "latency_probe: no audio from echoplumed or the monitor\n");
      return 1;
    }
  }

  const std::vector<double> reference = rig.Onsets();
  for (const auto& receiver : receivers) {
    Report("carried", *receiver, reference, receiver->carried(), rate);
    if (receiver->rateCode() != 0) Report("heard", *receiver, reference, receiver->heard(), rate);
  }
  return 0;
}
