// The web listener in this process on a free port: the page's paths, hostile
// requests, and WebSocket listeners fed as the fan-out feeds them. Peers are
// plain sockets (for what no well-behaved client sends) and Beast's client.
#include "web/web_listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/allocation_counter.h"
#include "tests/support/stdout_capture.h"
#include "web/page_assets.h"

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto kDeadline = 10s;
constexpr int kReceiveTimeoutMs = 5000;

// Polls once a millisecond, for what the listener does some time after a peer has acted. The
// condition is tried before the clock, so one that already holds returns true without a sleep.
bool WaitUntil(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

void SetReceiveTimeout(int fd) {
  // Whole seconds only: 5000 gives 5 s, and 5500 would too. With it a plain recv on a silent
  // connection fails in the end instead of hanging the test.
  timeval timeout{kReceiveTimeoutMs / 1000, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

// A plain TCP connection to the listener.
class RawPeer {
 public:
  // A failed connect does not throw; it only shows in connected(). The time-out is set afterwards
  // and bounds receiving, not the connect.
  explicit RawPeer(uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    SetReceiveTimeout(fd_);
  }
  ~RawPeer() { close(fd_); }
  bool connected() const { return connected_; }

  bool Send(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
      // connection the server has closed into an error return; without it SIGPIPE would end the
      // whole test program.
      const ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }
  // Everything until the server closes (or the time-out).
  std::string ReadAll() {
    std::string text;
    char chunk[4096];
    // 0 is the server's close and -1 a time-out or a reset. Both end the loop, and the caller gets
    // what came before without learning which it was.
    for (ssize_t n; (n = recv(fd_, chunk, sizeof chunk, 0)) > 0;) text.append(chunk, n);
    return text;
  }
  // The response header, once it is complete.
  std::string ReadHeader() {
    // Takes one byte at a time so that nothing after the blank line is consumed; a body or
    // WebSocket frames stay in the socket for the next read. If the connection ends early, the
    // partial header, perhaps empty, is returned.
    std::string text;
    char c;
    while (text.find("\r\n\r\n") == std::string::npos && recv(fd_, &c, 1, 0) == 1) text += c;
    return text;
  }

 private:
  int fd_;
  bool connected_ = false;
};

// A listener as the page is one: asks for a rate code, reads packets.
class Browser {
 public:
  // Connects and shakes hands synchronously, and throws if either fails, so a constructed Browser
  // has been upgraded. Without a rate code it sends no data request, which leaves the first
  // message to the test.
  Browser(uint16_t port, std::optional<uint32_t> rateCode, const std::string& origin = "")
      : ws_(ioc_) {
    tcp::socket& socket = ws_.next_layer();
    socket.connect({net::ip::address_v4::loopback(), port});
    SetReceiveTimeout(socket.native_handle());
    const std::string host = "127.0.0.1:" + std::to_string(port);
    // The decorator edits the upgrade request before it is sent. With no origin given the field is
    // left out altogether, rather than sent empty.
    ws_.set_option(websocket::stream_base::decorator([origin](websocket::request_type& request) {
      if (!origin.empty()) request.set(beast::http::field::origin, origin);
    }));
    ws_.handshake(host, WebListener::kAudioPath);
    ws_.binary(true);
    if (rateCode) Request(*rateCode);
  }

  // The rate code travels in the header's flags, shifted by kRateCodeShift. It may be called again
  // on an open connection to change the choice.
  void Request(uint32_t rateCode) {
    uint8_t request[kHeaderBytes];
    WriteStreamHeader(request, {DataRequest, 0, rateCode << kRateCodeShift, 0});
    ws_.write(net::buffer(request));
  }
  void SendText(const std::string& text) {
    ws_.text(true);
    ws_.write(net::buffer(text));
    // Text or binary is a lasting setting of the stream, so it is put back for the requests that
    // follow.
    ws_.binary(true);
  }
  void SendBinary(const std::vector<uint8_t>& bytes) { ws_.write(net::buffer(bytes)); }

  // The next packet; empty once the server has closed (see closeReason).
  std::vector<uint8_t> Read() {
    beast::flat_buffer buffer;
    beast::error_code error;
    ws_.read(buffer, error);
    // Any read error gives the same empty result as a close, so callers check the packet's size
    // before they parse its header.
    if (error) return {};
    const auto* data = static_cast<const uint8_t*>(buffer.data().data());
    return {data, data + buffer.size()};
  }
  // Reads until the server closes; its close frame.
  websocket::close_reason ReadUntilClosed() {
    // Packets that arrive ahead of the close frame are discarded.
    while (!Read().empty()) {
    }
    return ws_.reason();
  }

 private:
  net::io_context ioc_;
  websocket::stream<tcp::socket> ws_;
};

// Gives each test a started listener of its own. Browser and RawPeer connect to it over loopback,
// Feed plays the part of the capture, and the two counters record what the listener's callbacks
// report. A peer's request takes effect some time after it is sent, so tests wait with Wants
// before they feed; a buffer fed earlier could miss the browser.
class WebListenerTest : public ::testing::Test {
 protected:
  // Port 0 has the system pick a free port, which tests read back with listener_.port().
  void SetUp() override { ASSERT_EQ(listener_.Start(0), ""); }

  // A GET (or another method) on a fresh connection: the whole response.
  std::string Fetch(const std::string& target, const std::string& method = "GET") {
    RawPeer peer(listener_.port());
    EXPECT_TRUE(peer.connected());
    // "Connection: close" makes the server end the connection after its response, which is what
    // lets ReadAll return before its time-out.
    peer.Send(method + " " + target +
              " HTTP/1.1\r\nHost: echoplume.test\r\nConnection: close\r\n\r\n");
    return peer.ReadAll();
  }

  // The mask has bit n set for rate code n, and the comparison is exact: codes 0 and 2 wanted
  // together are 1 | 4 = 5, and 0 means that nobody wants audio.
  bool Wants(uint32_t mask) {
    return WaitUntil([&] { return listener_.RateCodesWanted() == mask; });
  }

  // One buffer of either path, its PCM a ramp, with an Opus packet of
  // `opusBytes` for rate code 2 on the compressed path.
  void Feed(bool compressedPath, uint32_t sequence, uint32_t opusBytes = 20) {
    // The ramp starts at the sequence number modulo 256, so the first PCM byte tells which buffer
    // a packet came from. Both arrays are rewritten on each call, so calls must not overlap.
    for (size_t i = 0; i < sizeof pcm_; ++i) pcm_[i] = static_cast<uint8_t>(i + sequence);
    for (size_t i = 0; i < sizeof opus_; ++i) opus_[i] = static_cast<uint8_t>(0xA0 + i);
    AudioBufferEvent event{
        pcm_, compressedPath ? 1920u : 1352u, compressedPath, sequence, StreamFlag48kHz, {}, {}};
    // Rate code 2 alone gets an Opus packet. opusBytes must not exceed the 64 bytes of opus_; 0
    // stands for a buffer without an Opus packet.
    event.opus[2] = opus_;
    event.opusBytes[2] = compressedPath ? opusBytes : 0;
    listener_.OnAudioBuffer(event);
  }

  uint8_t pcm_[1920];
  uint8_t opus_[64];
  // The counters must stay declared above listener_: its callbacks write to them, and members are
  // destroyed in reverse order, so the listener goes while they still exist. They are atomic
  // because the test polls them while callbacks may run on another thread.
  std::atomic<int> browsers_{0};
  std::atomic<int> codeChanges_{0};
  // hooked_, below, exists for its initializer: the comma expression registers the second callback
  // right after listener_ is built, and so before SetUp starts it.
  WebListener listener_{[this](int count) { browsers_ = count; }};
  // Set before Start, as the programs do.
  const bool hooked_ = (listener_.OnRateCodesChanged([this] { ++codeChanges_; }), true);
};

// One request and what its response must show. contentType is searched for in the whole response,
// not just in that field, which is how the POST row checks its Allow header instead.
struct PathCase {
  const char* method;
  const char* target;
  const char* status;
  const char* contentType;  // nullptr: not checked
};

class PagePaths : public WebListenerTest, public ::testing::WithParamInterface<PathCase> {};

// The status line is compared whole, up to the first line break. The search for "root:", with
// which a Unix password file usually begins, would catch a traversal that got through whatever the
// status said.
TEST_P(PagePaths, OnlyThePagesOwnPathsAreServedAndNothingReachesTheFileSystem) {
  const PathCase& c = GetParam();
  const std::string response = Fetch(c.target, c.method);
  EXPECT_EQ(response.substr(0, response.find("\r\n")), std::string("HTTP/1.1 ") + c.status)
      << response.substr(0, 300);
  if (c.contentType) {
    EXPECT_NE(response.find(c.contentType), std::string::npos);
  }
  EXPECT_EQ(response.find("root:"), std::string::npos);
}

// The traversal rows try plain dots, percent-encoded dots (%2e), a doubled slash, a climb from a
// path that does exist, and encoded backslashes (%5c). The query string in the second row must not
// keep the page from being found.
INSTANTIATE_TEST_SUITE_P(
    Requests, PagePaths,
    ::testing::Values(PathCase{"GET", "/", "200 OK", "Content-Type: text/html"},
                      PathCase{"GET", "/?from=qr", "200 OK", "Content-Type: text/html"},
                      PathCase{"GET", "/player.js", "200 OK", "Content-Type: text/javascript"},
                      PathCase{"GET", "/opus-decoder.min.js", "200 OK", "text/javascript"},
                      PathCase{"GET", "/favicon.svg", "200 OK", "Content-Type: image/svg+xml"},
                      PathCase{"HEAD", "/", "200 OK", nullptr},
                      PathCase{"POST", "/", "405 Method Not Allowed", "Allow: GET, HEAD"},
                      PathCase{"GET", "/../../../../etc/passwd", "404 Not Found", nullptr},
                      PathCase{"GET", "/%2e%2e/%2e%2e/etc/passwd", "404 Not Found", nullptr},
                      PathCase{"GET", "//etc/passwd", "404 Not Found", nullptr},
                      PathCase{"GET", "/player.js/../../etc/passwd", "404 Not Found", nullptr},
                      PathCase{"GET", "/..%5c..%5cetc%5cpasswd", "404 Not Found", nullptr},
                      PathCase{"GET", "/favicon.ico", "404 Not Found", nullptr},
                      PathCase{"GET", "/audio", "426 Upgrade Required", nullptr}));

TEST_F(WebListenerTest, ThePageWithItsDecoderIsUnder150KB) {
  size_t bytes = 0;
  // Adds up the bodies of all the assets as they are embedded, without response headers; the limit
  // is 150 * 1024 = 153600 bytes.
  for (size_t i = 0; i < kPageAssetCount; ++i) bytes += kPageAssets[i].body.size();
  EXPECT_LT(bytes, 150u * 1024);
  const std::string head = Fetch("/", "HEAD");
  EXPECT_EQ(head.substr(head.find("\r\n\r\n") + 4), "");  // a header without the body
}

TEST_F(WebListenerTest, OversizedAndMalformedRequestsAreRefusedAndServingGoesOn) {
  // The filler is 2 << 20 bytes, 2 MiB. The second request stays under 1 KB with its 100 short
  // fields, so there it is their number that must be refused, not their size.
  const std::string hugeHeader =
      "GET / HTTP/1.1\r\nX-Filler: " + std::string(2 << 20, 'a') + "\r\n\r\n";
  std::string manyFields = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < 100; ++i) manyFields += "X-" + std::to_string(i) + ": 1\r\n";
  manyFields += "\r\n";
  const struct {
    std::string request;
    const char* status;
  } cases[] = {
      {hugeHeader, "431"},
      {manyFields, "431"},
      {"GARBAGE\x01\x02 / HTTP/1.1\r\n\r\n", "400"},
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", "400"},
  };
  for (const auto& c : cases) {
    RawPeer peer(listener_.port());
    peer.Send(c.request);  // the server may stop reading and reset a huge one
    const std::string header = peer.ReadHeader();
    // A reset can throw away the response before it is read, so an empty header is accepted.
    // Otherwise the code is the three characters after "HTTP/1.1 ", which is nine long.
    if (!header.empty()) {
      EXPECT_EQ(header.substr(9, 3), c.status) << header;
    }
  }
  EXPECT_EQ(Fetch("/").substr(0, 15), "HTTP/1.1 200 OK");
}

// The 200 silent connections stay open to the end of the test, so the page fetch and the packet
// both have to get through beside them.
TEST_F(WebListenerTest, ConnectionsThatNeverSendLeaveThePageAndTheAudio) {
  Browser browser(listener_.port(), 0);
  ASSERT_TRUE(Wants(1));
  std::vector<std::unique_ptr<RawPeer>> silent;
  for (int i = 0; i < 200; ++i) silent.push_back(std::make_unique<RawPeer>(listener_.port()));
  EXPECT_EQ(Fetch("/").substr(0, 15), "HTTP/1.1 200 OK");
  Feed(false, 7);
  const std::vector<uint8_t> packet = browser.Read();
  ASSERT_EQ(packet.size(), kUncompressedBufferBytes);
  EXPECT_EQ(ReadStreamHeader(packet.data()).sequence, 7u);
}

TEST_F(WebListenerTest, EachBrowserGetsThePacketsOfItsRateCode) {
  Browser pcm(listener_.port(), 0);
  Browser opus(listener_.port(), 2);
  // Shift binds tighter than |, so this is 1 | (1 << 2) = 5: one browser on PCM, one on Opus.
  ASSERT_TRUE(Wants(1 | 1 << 2));
  EXPECT_EQ(browsers_, 2);
  Feed(false, 5);
  Feed(true, 9);      // Opus for rate code 2
  Feed(true, 10, 0);  // no Opus: PCM stands in

  const std::vector<uint8_t> a = pcm.Read();
  ASSERT_EQ(a.size(), kUncompressedBufferBytes);
  const StreamHeader pcmHeader = ReadStreamHeader(a.data());
  EXPECT_EQ(pcmHeader.messageId, AudioData);
  EXPECT_EQ(pcmHeader.sequence, 5u);
  EXPECT_EQ(pcmHeader.flags, StreamFlag48kHz);
  // The ramp's first byte is 0 + 5, so the payload is that of buffer 5 and starts right after the
  // header.
  EXPECT_EQ(a[kHeaderBytes], static_cast<uint8_t>(5));

  const std::vector<uint8_t> b = opus.Read();
  ASSERT_EQ(b.size(), kHeaderBytes + 20);
  EXPECT_EQ(ReadStreamHeader(b.data()).flags, StreamFlag48kHz | 2u << kRateCodeShift);
  EXPECT_EQ(b[kHeaderBytes], 0xA0);
  const std::vector<uint8_t> fallback = opus.Read();
  ASSERT_EQ(fallback.size(), kCompressedBufferBytes);
  EXPECT_EQ(ReadStreamHeader(fallback.data()).sequence, 10u);

  // The new request replaces the old one: with both browsers on code 0, bit 2 has to disappear and
  // the mask falls from 5 to 1.
  opus.Request(0);  // a new choice
  ASSERT_TRUE(Wants(1));
}

// An idle capture hears of a browser's request and of the last one leaving
// at once.
TEST_F(WebListenerTest, TheRateCodesWantedSayWhenTheyChange) {
  {
    // The inner block ends the browser's life, which drops its socket without a WebSocket close;
    // the listener has to notice that by itself. The callback count is polled too, as the callback
    // may run a little after the mask has changed.
    Browser pcm(listener_.port(), 0);
    ASSERT_TRUE(Wants(1));
    EXPECT_TRUE(WaitUntil([&] { return codeChanges_ == 1; }));
  }
  ASSERT_TRUE(Wants(0));
  EXPECT_TRUE(WaitUntil([&] { return codeChanges_ == 2; }));
}

// The witness stays connected throughout and must still get audio at the end. Each case uses a
// fresh browser that has made no request, so the bad message is the first one the server sees from
// it.
TEST_F(WebListenerTest, AnyOtherMessageClosesThatConnectionOnly) {
  Browser witness(listener_.port(), 0);
  const struct {
    const char* name;
    std::function<void(Browser&)> send;
    websocket::close_code code;
  } cases[] = {
      {"text", [](Browser& b) { b.SendText("hello"); }, websocket::close_code::policy_error},
      {"faster request",
       [](Browser& b) {
         std::vector<uint8_t> request(kHeaderBytes);
         WriteStreamHeader(request.data(), {FasterRequest, 0, 0, 0});
         b.SendBinary(request);
       },
       websocket::close_code::policy_error},
      {"rate code 6", [](Browser& b) { b.Request(6); }, websocket::close_code::policy_error},
      {"oversized", [](Browser& b) { b.SendBinary(std::vector<uint8_t>(100, 1)); },
       websocket::close_code::too_big},
  };
  for (const auto& c : cases) {
    Browser browser(listener_.port(), std::nullopt);
    c.send(browser);
    EXPECT_EQ(browser.ReadUntilClosed().code, c.code) << c.name;
  }
  // A frame no WebSocket client sends (unmasked, reserved bits set).
  RawPeer raw(listener_.port());
  raw.Send(
      "GET /audio HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  // 101 confirms the upgrade, so the bytes sent next are read as WebSocket frames and not as HTTP.
  EXPECT_NE(raw.ReadHeader().find("101"), std::string::npos);
  raw.Send("\xf2\x7f garbage garbage garbage");
  raw.ReadAll();  // returns once the server has closed it

  // Only the witness's code 0 may be left; a mask with bit 6 set would mean that the refused rate
  // code had been taken over.
  ASSERT_TRUE(Wants(1));
  Feed(false, 3);
  EXPECT_EQ(witness.Read().size(), kUncompressedBufferBytes);
}

TEST_F(WebListenerTest, TheEleventhBrowserIsToldWhy) {
  std::vector<std::unique_ptr<Browser>> browsers;
  for (int i = 0; i < WebListener::kMaxBrowsers; ++i) {
    browsers.push_back(std::make_unique<Browser>(listener_.port(), 2));
  }
  // Waits until all the places are counted as taken, so that the next browser is certain to be the
  // one too many.
  ASSERT_TRUE(WaitUntil([&] { return browsers_ == WebListener::kMaxBrowsers; }));
  Browser eleventh(listener_.port(), 2);
  // The refusal comes after a successful handshake, as a close frame, because that can carry a
  // code and a reason to the client. The text searched for contains the number 10, so it changes
  // with kMaxBrowsers.
  const websocket::close_reason reason = eleventh.ReadUntilClosed();
  EXPECT_EQ(reason.code, websocket::close_code::try_again_later);
  EXPECT_NE(
      std::string(reason.reason.data(), reason.reason.size()).find("10 browsers are listening"),
      std::string::npos);
  browsers.pop_back();
  EXPECT_TRUE(WaitUntil([&] { return browsers_ == WebListener::kMaxBrowsers - 1; }));
}

TEST_F(WebListenerTest, ABrowserOfAnotherSiteIsRefused) {
  const std::string request =
      "GET /audio HTTP/1.1\r\nHost: echoplume.test\r\nOrigin: http://elsewhere.example\r\n"
      "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "Sec-WebSocket-Version: 13\r\n\r\n";
  RawPeer peer(listener_.port());
  peer.Send(request);
  // Unlike the browser over the limit, this one is turned away in HTTP, before any upgrade: its
  // Origin names another host than its Host field.
  EXPECT_EQ(peer.ReadHeader().substr(9, 3), "403");
  // Here the origin has the same address and port as the Host that Browser sends, so the
  // connection is accepted and its request counts.
  Browser sameSite(listener_.port(), 0, "http://127.0.0.1:" + std::to_string(listener_.port()));
  EXPECT_TRUE(Wants(1));
}

TEST_F(WebListenerTest, AStalledReaderIsBoundedAndTheOthersGetEveryPacket) {
  // Capturing has to begin before the stall, since the listener's message about it is checked at
  // the end.
  StdoutCapture output;
  Browser reader(listener_.port(), 0);
  RawPeer stalled(listener_.port());
  stalled.Send(
      "GET /audio HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  ASSERT_NE(stalled.ReadHeader().find("101"), std::string::npos);
  // Its data request (masked, as a client's must be), then it never reads.
  std::string request = "\x82\x90" + std::string(4, '\0');
  // The frame's second byte, 0x90, is the mask bit 0x80 plus a length of 16, so the frame is well
  // formed only while kHeaderBytes is 16.
  std::vector<uint8_t> header(kHeaderBytes);
  WriteStreamHeader(header.data(), {DataRequest, 0, 0, 0});
  request.append(header.begin(), header.end());
  stalled.Send(request);
  ASSERT_TRUE(WaitUntil([&] { return browsers_ == 2; }));
  ASSERT_TRUE(Wants(1));

  // Four seconds of PCM, at twice the real pace.
  constexpr uint32_t kBuffers = 560;
  // Feeds from a thread of its own so that the reader can drain meanwhile; 560 buffers at 3.5 ms
  // take about 2 s. Fed and read in turn on one thread, the reader would fall behind as well.
  std::thread feeder([&] {
    for (uint32_t i = 0; i < kBuffers; ++i) {
      Feed(false, i);
      std::this_thread::sleep_for(3500us);
    }
  });
  uint32_t expected = 0;
  // Stops at the first packet of the wrong size or out of sequence, so expected ends as the number
  // of packets received in unbroken order, and a failure names the first one missing.
  for (; expected < kBuffers; ++expected) {
    const std::vector<uint8_t> packet = reader.Read();
    if (packet.size() != kUncompressedBufferBytes) break;
    if (ReadStreamHeader(packet.data()).sequence != expected) break;
  }
  // Joined before any check: leaving the test with the thread still joinable would terminate the
  // program.
  feeder.join();
  EXPECT_EQ(expected, kBuffers);
  // No drops at the handover, yet a message about a browser that is behind: the loss must fall on
  // the stalled connection alone and not on the path that all browsers share.
  EXPECT_EQ(listener_.handoverDrops(), 0u);
  EXPECT_NE(output.Text().find("is behind; its oldest audio is dropped"), std::string::npos);
}

TEST_F(WebListenerTest, TheHandoverAllocatesNothing) {
  Browser pcm(listener_.port(), 0);
  Browser opus(listener_.port(), 2);
  ASSERT_TRUE(Wants(1 | 1 << 2));
  // Counts this thread only, the one that calls OnAudioBuffer; what the listener allocates on
  // other threads to send the packets is left out. Both browsers are in place by now, so their
  // setup is not counted.
  StartCountingAllocations(CountedThreads::kOnlyThis);
  for (uint32_t i = 0; i < 50; ++i) {
    Feed(false, i);
    Feed(true, i);
  }
  // Counting stops before the check, as the test framework may allocate too.
  StopCountingAllocations();
  EXPECT_EQ(CountedAllocations(), 0);
}

// Does without the fixture, as it needs two listeners. The first holds a port the system picked,
// and the second must return a message naming that port from Start.
TEST(WebListenerStart, ABusyPortIsSaidSo) {
  WebListener first;
  ASSERT_EQ(first.Start(0), "");
  WebListener second;
  EXPECT_EQ(second.Start(first.port()), "port " + std::to_string(first.port()) + " is busy");
}

}  // namespace
