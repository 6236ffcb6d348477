// The stages of the latency from a sink echoplumed captures to the sink a
// browser plays the listening page into:
//
//   web_latency_probe CAPTURED_SINK PLAYED_SINK RATE SECONDS TAP_MS WEB_PORT RATE_CODE
//                     [STREAM_PORT]
//
// Plays clicks for SECONDS into CAPTURED_SINK (float32 stereo at RATE) and
// records the monitors of both sinks in fragments of TAP_MS, as
// listen_latency_probe does, while a WebSocket listener of its own on
// 127.0.0.1:WEB_PORT receives RATE_CODE as the page does. Prints the
// RESULT lines of listen_latency_probe (monitor to monitor), then every
// onset, each as CLOCK_MONOTONIC ms:
//   ONSET captured T        ONSET played T
//   ONSET socket T SEQUENCE FRAME   (arrived at T, in the packet SEQUENCE at
//                                    FRAME of its decoded audio)
// and when each packet reached the WebSocket listener: PACKET SEQUENCE T.
// With STREAM_PORT an ENet client of the same rate code receives beside it,
// and each packet's arrival there follows: ENET SEQUENCE T.
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/click_rig.h"
#include "bench/onset_receiver.h"
#include "bench/stream_clients.h"
#include "stream/protocol.h"

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {
constexpr double kWarmUpMs = 1500;
constexpr double kTailMs = 1000;
constexpr auto kPollStep = std::chrono::milliseconds(20);
constexpr auto kConnectTimeout = std::chrono::seconds(10);
constexpr int kServiceWaitMs = 5;

// A listener on the WebSocket path, reading on the caller's io_context.
class SocketTap {
 public:
  SocketTap(net::io_context& ioc, uint32_t rateCode, double rate)
      : ws_(ioc), receiver_(rateCode, rate) {}

  void Open(const std::string& port, uint32_t rateCode) {
    tcp::resolver resolver(ws_.get_executor());
    net::connect(ws_.next_layer(), resolver.resolve("127.0.0.1", port));
    ws_.next_layer().set_option(tcp::no_delay(true));
    ws_.handshake("127.0.0.1:" + port, "/audio");
    ws_.binary(true);
    uint8_t request[kHeaderBytes];
    WriteStreamHeader(request, {DataRequest, 0, rateCode << kRateCodeShift, 0});
    ws_.write(net::buffer(request));
    Read();
  }

  const OnsetReceiver& receiver() const { return receiver_; }

 private:
  void Read() {
    ws_.async_read(buffer_, [this](beast::error_code error, size_t) {
      if (error) return;
      const auto* bytes = static_cast<const uint8_t*>(buffer_.data().data());
      receiver_.Take(bytes, buffer_.size(), MonotonicMs());
      buffer_.consume(buffer_.size());
      Read();
    });
  }

  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer buffer_;
  OnsetReceiver receiver_;
};

// An ENet client on a thread of its own: when each packet arrived.
class EnetTap {
 public:
  ~EnetTap() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  bool Open(uint16_t port, uint32_t rateCode) {
    clients_.push_back(Subscribe(port, rateCode, kConnectTimeout));
    if (!clients_.back()) return false;
    thread_ = std::thread([this] { Receive(); });
    return true;
  }

  // After the thread has ended.
  const std::map<uint32_t, double>& Arrivals() {
    stop_ = true;
    thread_.join();
    return arrivals_;
  }

 private:
  void Receive() {
    while (!stop_) {
      const double now = AwaitTraffic(clients_, kServiceWaitMs);
      clients_[0]->Service(0);
      for (const ReceivedPacket& packet : clients_[0]->packets()) {
        if (packet.bytes.size() >= kHeaderBytes)
          arrivals_.emplace(ReadStreamHeader(packet.bytes.data()).sequence, now);
      }
      clients_[0]->packets().clear();
    }
  }

  ClientList clients_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::map<uint32_t, double> arrivals_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8 && argc != 9) {
    fprintf(stderr,
            "usage: web_latency_probe CAPTURED_SINK PLAYED_SINK RATE SECONDS TAP_MS WEB_PORT "
            "RATE_CODE [STREAM_PORT]\n");
    return 2;
  }
  const std::string captured = argv[1];
  const std::string played = argv[2];
  const double rate = atof(argv[3]);
  const double seconds = atof(argv[4]);
  const auto tapMs = static_cast<uint32_t>(atoi(argv[5]));
  const std::string webPort = argv[6];
  const auto rateCode = static_cast<uint32_t>(atoi(argv[7]));

  ClickRig rig(rate, static_cast<int>(seconds * 1000 / kClickSpacingMs));
  if (!rig.Open(captured.c_str(), {captured + ".monitor", played + ".monitor"}, tapMs)) {
    fprintf(stderr, "web_latency_probe: cannot play into %s or record the monitors\n",
            captured.c_str());
    return 1;
  }
  net::io_context ioc;
  SocketTap tap(ioc, rateCode, rate);
  try {
    tap.Open(webPort, rateCode);
  } catch (const std::exception& error) {
    fprintf(stderr, "web_latency_probe: no WebSocket on port %s: %s\n", webPort.c_str(),
            error.what());
    return 1;
  }
  EnetTap enet;
  if (argc == 9 && !enet.Open(static_cast<uint16_t>(atoi(argv[8])), rateCode)) {
    fprintf(stderr, "web_latency_probe: no ENet connection to port %s\n", argv[8]);
    return 1;
  }
  const double start = MonotonicMs();
  while (!rig.TapsRunning() || tap.receiver().packets() == 0 || MonotonicMs() - start < kWarmUpMs) {
    if (MonotonicMs() - start > 10 * kWarmUpMs) {
      fprintf(stderr, "web_latency_probe: the monitors or the WebSocket send nothing\n");
      return 1;
    }
    ioc.run_for(kPollStep);
  }
  const double armed = MonotonicMs();
  rig.Arm();
  while (!rig.Done()) ioc.run_for(kPollStep);
  const double end = MonotonicMs();
  ioc.run_for(std::chrono::milliseconds(static_cast<int>(kTailMs)));

  const std::vector<double> reference = rig.Onsets(0);
  PrintLatencyResults(reference, rig.Onsets(1), armed, end);
  for (double t : reference) printf("ONSET captured %.3f\n", t);
  for (double t : rig.Onsets(1)) printf("ONSET played %.3f\n", t);
  const OnsetReceiver& receiver = tap.receiver();
  for (size_t i = 0; i < receiver.heard().size(); ++i) {
    printf("ONSET socket %.3f %u %d\n", receiver.heard()[i], receiver.positions()[i].sequence,
           receiver.positions()[i].frame);
  }
  for (size_t i = 0; i < receiver.arrivals().size(); ++i) {
    printf("PACKET %zu %.3f\n", receiver.firstSequence() + i, receiver.arrivals()[i]);
  }
  if (argc == 9) {
    for (const auto& [sequence, t] : enet.Arrivals()) printf("ENET %u %.3f\n", sequence, t);
  }
  return 0;
}
