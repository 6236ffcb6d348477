// Browser listeners without a browser, for the tests and benchmarks of the
// web listener: WebSocket connections that ask for a rate code as the page
// does and read the audio (or, with "stall", never read a byte).
//
//   web_clients HOST PORT COUNT RATE_CODE [stall]
//
// Prints "listening COUNT" once every connection is up, then once a second
// "received N" with the fewest messages any reading connection got in that
// second, and "closed I CODE REASON" when the server closes one.
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "stream/protocol.h"

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

constexpr int kStalledReceiveBuffer = 4096;

struct Listener {
  explicit Listener(net::io_context& ioc) : ws(ioc) {}
  websocket::stream<tcp::socket> ws;
  std::atomic<uint64_t> messages{0};
};

void Connect(Listener& listener, const std::string& host, const std::string& port,
             uint32_t rateCode, bool stall) {
  net::io_context& ioc = static_cast<net::io_context&>(listener.ws.get_executor().context());
  tcp::resolver resolver(ioc);
  tcp::socket& socket = listener.ws.next_layer();
  socket.open(tcp::v4());
  if (stall) socket.set_option(net::socket_base::receive_buffer_size(kStalledReceiveBuffer));
  net::connect(socket, resolver.resolve(host, port));
  listener.ws.handshake(host + ":" + port, "/audio");
  listener.ws.binary(true);
  uint8_t request[kHeaderBytes];
  WriteStreamHeader(request, {DataRequest, 0, rateCode << kRateCodeShift, 0});
  listener.ws.write(net::buffer(request));
}

void Read(Listener& listener, int index) {
  beast::flat_buffer buffer;
  for (;;) {
    beast::error_code error;
    listener.ws.read(buffer, error);
    if (error) {
      const websocket::close_reason& reason = listener.ws.reason();
      printf("closed %d %d %s\n", index, static_cast<int>(reason.code), reason.reason.c_str());
      fflush(stdout);
      return;
    }
    buffer.consume(buffer.size());
    ++listener.messages;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: web_clients HOST PORT COUNT RATE_CODE [stall]\n");
    return 2;
  }
  const std::string host = argv[1];
  const std::string port = argv[2];
  const int count = atoi(argv[3]);
  const auto rateCode = static_cast<uint32_t>(atoi(argv[4]));
  const bool stall = argc > 5 && std::string(argv[5]) == "stall";

  net::io_context ioc;
  std::vector<std::unique_ptr<Listener>> listeners;
  std::vector<std::thread> readers;
  try {
    for (int i = 0; i < count; ++i) {
      listeners.push_back(std::make_unique<Listener>(ioc));
      Connect(*listeners.back(), host, port, rateCode, stall);
    }
  } catch (const std::exception& error) {
    fprintf(stderr, "connect failed: %s\n", error.what());
    return 1;
  }
  printf("listening %d\n", count);
  fflush(stdout);
  if (!stall) {
    for (int i = 0; i < count; ++i) readers.emplace_back(Read, std::ref(*listeners[i]), i);
  }
  std::vector<uint64_t> last(count, 0);
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (stall) continue;
    uint64_t fewest = UINT64_MAX;
    for (int i = 0; i < count; ++i) {
      const uint64_t now = listeners[i]->messages.load();
      fewest = std::min(fewest, now - last[i]);
      last[i] = now;
    }
    printf("received %llu\n", static_cast<unsigned long long>(fewest));
    fflush(stdout);
  }
}
