/*
 * Serves the listening page over HTTP and streams audio over WebSocket, on one thread that runs
 * the sessions' handlers. A connection starts as an HttpSession; an upgrade on kAudioPath moves
 * its socket into an AudioSession, which gets audio once it has asked for a rate code. Those
 * choices form the bit mask wanted_, which OnAudioBuffer reads to push just the needed messages
 * into the handover. The eventfd then wakes the web thread, where DeliverAudio hands each message
 * to the matching browsers. Pending operations keep sessions alive through shared pointers; the
 * server holds plain pointers that sessions withdraw.
 */
#include "web/web_listener.h"

#include <pthread.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <optional>
#include <thread>
#include <vector>

#include "web/page_assets.h"

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

namespace {

// A request's header (request line included) must arrive whole within this
// time of the connection or of the last response, in at most this many
// bytes and fields.
constexpr auto kRequestTimeout = 10s;
constexpr uint32_t kMaxHeaderBytes = 8192;
constexpr size_t kMaxHeaderFields = 64;
// Open connections at most; at the limit a new one closes the connection
// that has waited longest for a request, which no browser leaves idle long.
constexpr size_t kMaxConnections = 64;
// A WebSocket peer that sends nothing, not even the answer to a ping, for
// twice this long is gone (a half-open connection, a reader that stalls).
constexpr auto kWebSocketIdle = 5s;
// Beast applies this limit to the closing handshake as well as the opening one.
constexpr auto kWebSocketHandshake = 10s;
// The page's messages are 16-byte data requests.
constexpr size_t kMaxMessageBytes = 64;
// Audio queued for one browser at most; beyond it the oldest is dropped.
constexpr double kMaxBacklogMs = 200;
// The socket's own send buffer (the kernel doubles it): room for a LAN's
// round trip, while a browser that stops reading is behind within a
// fraction of a second of PCM, not after seconds of audio.
constexpr int kSendBufferBytes = 16 * 1024;
constexpr const char* kServerName = "Echoplume Server";
// The 10 is literal text, so change it together with kMaxBrowsers. A WebSocket close frame has
// room for at most 123 bytes of reason.
constexpr const char* kFullReason = "Server full: 10 browsers are listening already";
constexpr const char* kUnexpectedReason = "Unexpected message";

std::string PeerText(const tcp::socket& socket) {
  boost::system::error_code error;
  // The overload with an error code does not throw when the peer has already gone.
  const tcp::endpoint peer = socket.remote_endpoint(error);
  if (error) return "(gone)";
  return peer.address().to_string() + ":" + std::to_string(peer.port());
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values, which a plain char above 127 may be, hence the
    // casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// A page of another site must not listen in through a visitor's browser:
// a browser's WebSocket names its page's origin, which must be this server.
bool SameOrigin(const http::request<http::empty_body>& request) {
  const std::string_view origin = request[http::field::origin];
  if (origin.empty()) return true;  // not a browser
  // The scheme is fixed, so an https origin is refused even when its host matches. The port counts
  // too, as both headers carry it when it is not the default.
  const std::string own = "http://" + std::string(request[http::field::host]);
  return EqualsIgnoringCase(origin, own);
}

// The rate code a data request chooses, or nothing for any other message.
std::optional<uint32_t> RequestedRateCode(const beast::flat_buffer& message, bool binary) {
  // The exact size check comes first because ReadStreamHeader is handed a bare pointer with no
  // length. A text message is refused even at the right size.
  if (!binary || message.size() != kHeaderBytes) return std::nullopt;
  const StreamHeader header = ReadStreamHeader(static_cast<const uint8_t*>(message.data().data()));
  const uint32_t code = RateCodeOf(header.flags);
  // Codes 0 to 5 pass; the limit also keeps the shift by the code in UpdateWanted within the
  // mask's 32 bits.
  if (header.messageId != DataRequest || code > 5) return std::nullopt;
  return code;
}

// One message for every browser of a rate code, shared among them.
struct Outgoing {
  // The duration comes from frames, not bytes, so it holds for PCM and Opus alike: 960 frames at
  // 48 kHz are 20 ms, 441 frames at 44.1 kHz are 10 ms.
  explicit Outgoing(const AudioMessage& message)
      : size(message.size), ms(1000.0 * message.frames / (message.is48kHz ? 48000 : 44100)) {
    memcpy(bytes, message.bytes, size);
  }
  uint32_t size;
  double ms;
  uint8_t bytes[kCompressedBufferBytes];
};

}  // namespace

// Owns the event loop, its thread and the lists of sessions. The lists and counts have no lock:
// handlers use them on the web thread, and the destructor only after joining it.
class WebListener::Server {
 public:
  Server(std::atomic<uint32_t>& wanted, AudioHandover& handover, BrowsersChanged changed,
         std::function<void()> wantedChanged)
      : ioc_(std::make_unique<net::io_context>(1)),
        acceptor_(std::in_place, *ioc_),
        wake_(std::in_place, *ioc_),
        wanted_(wanted),
        handover_(handover),
        changed_(std::move(changed)),
        wantedChanged_(std::move(wantedChanged)) {}

  // The order matters. Once the thread is joined no handler runs, so the plain members may be used
  // here. The acceptor and descriptor must go before the io_context they belong to.
  ~Server() {
    ioc_->stop();
    if (thread_.joinable()) thread_.join();
    stopping_ = true;
    acceptor_.reset();
    // Gives the descriptor back without closing it, since AudioHandover owns and closes it.
    wake_->release();
    wake_.reset();
    // Destroying the pending operations drops the last references to the sessions, whose
    // destructors still use waiting_, browsers_ and connections_. Left to member order, ioc_ would
    // go last, after those lists.
    ioc_.reset();  // destroys the sessions, while the rest is still here
  }

  // Returns an empty string on success, otherwise the reason as text. Each setup step runs only if
  // the one before it worked. With port 0 the system picks a port, and bound receives the real
  // one.
  std::string Listen(uint16_t port, uint16_t* bound) {
    boost::system::error_code error;
    const tcp::endpoint endpoint(net::ip::address_v4::any(), port);
    acceptor_->open(endpoint.protocol(), error);
    // Lets a restarted program bind while connections of the previous run linger in TIME_WAIT.
    if (!error) acceptor_->set_option(net::socket_base::reuse_address(true), error);
    if (!error) acceptor_->bind(endpoint, error);
    if (!error) acceptor_->listen(net::socket_base::max_listen_connections, error);
    if (error == boost::system::errc::address_in_use) {
      return "port " + std::to_string(port) + " is busy";
    }
    if (error) return "port " + std::to_string(port) + ": " + error.message();
    *bound = acceptor_->local_endpoint().port();
    wake_->assign(handover_.wakeDescriptor());
    // Both waits are queued before the thread starts, because run() returns at once when there is
    // no work.
    Accept();
    WaitForAudio();
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "web");
      ioc_->run();
    });
    return {};
  }

  class HttpSession;
  class AudioSession;

  // Sessions count themselves in; HTTP sessions waiting for a request are
  // the ones a new connection may displace.
  void Opened() { ++connections_; }
  void Closed() { --connections_; }
  // Appending keeps the list in order of waiting time, so its front has waited longest. List
  // iterators stay valid while other entries go, so a session can keep its own.
  std::list<HttpSession*>::iterator StartWaiting(HttpSession* session) {
    return waiting_.insert(waiting_.end(), session);
  }
  void StopWaiting(std::list<HttpSession*>::iterator at) { waiting_.erase(at); }

  // False when kMaxBrowsers listen already.
  bool AddBrowser(AudioSession* session);
  void RemoveBrowser(AudioSession* session);
  void UpdateWanted();

 private:
  void Accept();
  void OnAccept(tcp::socket socket);
  void WaitForAudio();
  void DeliverAudio();
  // False when no connection waits for a request.
  bool DisplaceLongestWaiting();

  std::unique_ptr<net::io_context> ioc_;
  std::optional<tcp::acceptor> acceptor_;
  std::optional<net::posix::stream_descriptor> wake_;
  std::atomic<uint32_t>& wanted_;
  AudioHandover& handover_;
  BrowsersChanged changed_;
  std::function<void()> wantedChanged_;
  std::thread thread_;
  // Set after the join; it stops RemoveBrowser from calling changed_ while sessions are being torn
  // down.
  bool stopping_ = false;
  size_t connections_ = 0;
  std::list<HttpSession*> waiting_;
  // Not owned: each entry is removed by Leave or by the session's destructor.
  std::vector<AudioSession*> browsers_;
};

// One WebSocket listener: its rate code and its bounded queue of audio.
class WebListener::Server::AudioSession : public std::enable_shared_from_this<AudioSession> {
 public:
  AudioSession(Server& server, beast::tcp_stream stream)
      : server_(server),
        ws_(std::move(stream)),
        peer_(PeerText(beast::get_lowest_layer(ws_).socket())) {
    server_.Opened();
  }
  ~AudioSession() {
    // True here when the session dies without Leave, as when the io_context is destroyed under it;
    // the plain pointer in browsers_ must not outlive it.
    if (registered_) server_.RemoveBrowser(this);
    if (dropped_ > 0) {
      printf("Browser %s missed %.0f ms of audio it could not take in time\n", peer_.c_str(),
             droppedMs_);
    }
    server_.Closed();
  }

  void Accept(http::request<http::empty_body> request) {
    // The HTTP session's request deadline came along with the stream and would cut the audio off
    // after 10 seconds. The WebSocket layer's own timeouts take over.
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout{kWebSocketHandshake, kWebSocketIdle, true});
    ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
      response.set(http::field::server, kServerName);
    }));
    ws_.read_message_max(kMaxMessageBytes);
    ws_.binary(true);
    ws_.async_accept(request, [self = shared_from_this()](beast::error_code error) {
      if (!error) self->OnAccepted();
    });
  }

  // The browser's rate code; nothing until its first request.
  std::optional<uint32_t> rateCode() const { return rateCode_; }

  // Queues a shared message and starts writing if no write is under way. With 20 ms messages, ten
  // waiting make 200 ms, which is allowed; an eleventh makes 220 ms, so the oldest goes. The
  // message being written is not counted, and the newest is kept even if it alone exceeds the
  // limit.
  void Send(const std::shared_ptr<const Outgoing>& message) {
    if (closing_) return;
    queue_.push_back(message);
    queuedMs_ += message->ms;
    while (queue_.size() > 1 && queuedMs_ > kMaxBacklogMs) {
      queuedMs_ -= queue_.front()->ms;
      droppedMs_ += queue_.front()->ms;
      if (dropped_++ == 0)
        printf("Browser %s is behind; its oldest audio is dropped\n", peer_.c_str());
      queue_.pop_front();
    }
    if (!writing_) WriteNext();
  }

 private:
  void OnAccepted() {
    // A refused session never gets registered_ set, so neither Leave nor the destructor tries to
    // remove it.
    if (!server_.AddBrowser(this)) {
      printf("Browser %s refused: %d browsers are listening already\n", peer_.c_str(),
             kMaxBrowsers);
      Close(websocket::close_code::try_again_later, kFullReason);
      return;
    }
    registered_ = true;
    printf("Browser %s connected\n", peer_.c_str());
    Read();
  }

  // Starts one read; OnRead starts the next, so there is never more than one pending.
  void Read() {
    ws_.async_read(
        in_, [self = shared_from_this()](beast::error_code error, size_t) { self->OnRead(error); });
  }

  void OnRead(beast::error_code error) {
    if (error) {
      Leave();
      return;
    }
    const std::optional<uint32_t> code = RequestedRateCode(in_, ws_.got_binary());
    // async_read appends to the buffer, so without this the next 16-byte request would be seen as
    // 32 bytes and refused.
    in_.consume(in_.size());
    if (!code) {
      printf("Browser %s closed: unexpected message\n", peer_.c_str());
      // Frees the browser's place before the closing handshake, which may take a while.
      Leave();
      Close(websocket::close_code::policy_error, kUnexpectedReason);
      return;
    }
    // A repeated request for the same code changes nothing; the first one always differs, because
    // rateCode_ is still empty.
    if (rateCode_ != code) {
      printf("Browser %s listens at rate code %u\n", peer_.c_str(), *code);
      rateCode_ = code;
      server_.UpdateWanted();
    }
    Read();
  }

  // Out of the listeners at once; the connection itself ends with its
  // last pending operation.
  void Leave() {
    // Keeps a second call, or the destructor later, from removing and reporting the browser twice.
    if (!registered_) return;
    registered_ = false;
    server_.RemoveBrowser(this);
    printf("Browser %s left\n", peer_.c_str());
  }

  // Needs a non-empty queue and no write under way, as Beast allows one write at a time. current_
  // keeps the bytes alive until OnWritten, even if the other browsers have finished with them.
  void WriteNext() {
    writing_ = true;
    current_ = std::move(queue_.front());
    queue_.pop_front();
    queuedMs_ -= current_->ms;
    ws_.async_write(
        net::buffer(current_->bytes, current_->size),
        [self = shared_from_this()](beast::error_code error, size_t) { self->OnWritten(error); });
  }

  void OnWritten(beast::error_code error) {
    writing_ = false;
    current_.reset();
    if (error) return;
    // Close found this write under way and left the closing to be started here.
    if (closing_) {
      StartClose();
    } else if (!queue_.empty()) {
      WriteNext();
    }
  }

  // Closes with a reason the page shows, once no write is under way.
  void Close(websocket::close_code code, const char* reason) {
    // From here on Send ignores new audio, so nothing can be written after the close frame.
    closing_ = true;
    closeReason_ = websocket::close_reason(code, reason);
    queue_.clear();
    if (!writing_) StartClose();
  }

  void StartClose() {
    // The empty handler is there to hold the session until the closing handshake ends.
    ws_.async_close(closeReason_, [self = shared_from_this()](beast::error_code) {});
  }

  Server& server_;
  websocket::stream<beast::tcp_stream> ws_;
  std::string peer_;
  beast::flat_buffer in_;
  std::optional<uint32_t> rateCode_;
  bool registered_ = false;
  bool writing_ = false;
  bool closing_ = false;
  websocket::close_reason closeReason_;
  std::shared_ptr<const Outgoing> current_;
  std::deque<std::shared_ptr<const Outgoing>> queue_;
  double queuedMs_ = 0;
  uint64_t dropped_ = 0;
  double droppedMs_ = 0;
};

// One HTTP connection: the page's files, or the upgrade to a listener.
class WebListener::Server::HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  // On an upgrade the AudioSession counts itself before this session is destroyed, so one
  // connection briefly counts as two.
  HttpSession(Server& server, tcp::socket socket) : server_(server), stream_(std::move(socket)) {
    server_.Opened();
  }
  ~HttpSession() {
    if (waiting_) server_.StopWaiting(*waiting_);
    // Displace has already taken a displaced session out of the count.
    if (counted_) server_.Closed();
  }

  // Starts waiting for one request. The parser is made anew since it handles a single message,
  // while buffer_ stays because it may already hold the start of the next request.
  void Read() {
    waiting_ = server_.StartWaiting(this);
    parser_.emplace();
    parser_->header_limit(kMaxHeaderBytes);
    stream_.expires_after(kRequestTimeout);
    http::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code error, size_t) { self->OnRead(error); });
  }

  // Makes room for a new connection: counts as gone at once.
  void Displace() {
    // The session must leave the list while it still has its iterator; only then is waiting_
    // cleared, which tells OnRead that it was displaced.
    server_.StopWaiting(*waiting_);
    waiting_.reset();
    server_.Closed();
    counted_ = false;
    beast::error_code ignored;
    // Closing aborts the pending read; its handler then returns at once and releases the session.
    stream_.socket().close(ignored);
  }

 private:
  void OnRead(beast::error_code error) {
    if (!waiting_) return;  // displaced
    server_.StopWaiting(*waiting_);
    waiting_.reset();
    if (error == http::error::header_limit) {
      Respond(http::status::request_header_fields_too_large, false);
      return;
    }
    if (error == http::error::end_of_stream || error == beast::error::timeout ||
        error == net::error::operation_aborted) {
      Shutdown();
      return;
    }
    if (error) {
      // Malformed requests end here, as do those with a body, which empty_body does not accept.
      Respond(http::status::bad_request, false);
      return;
    }
    Handle(parser_->release());
  }

  void Handle(http::request<http::empty_body> request) {
    if (static_cast<size_t>(std::distance(request.begin(), request.end())) > kMaxHeaderFields) {
      Respond(http::status::request_header_fields_too_large, false);
      return;
    }
    const std::string_view target = request.target();
    // Without a query, find gives npos and substr keeps the whole target; "/player.js?v=2" becomes
    // "/player.js".
    const std::string_view path = target.substr(0, target.find('?'));
    if (path == kAudioPath) {
      if (!websocket::is_upgrade(request)) {
        Respond(http::status::upgrade_required, request.keep_alive());
      } else if (!SameOrigin(request)) {
        Respond(http::status::forbidden, false);
      } else {
        // Takes the socket out of stream_. This session starts no further operation, so it ends
        // when the current handler returns.
        std::make_shared<AudioSession>(server_, std::move(stream_))->Accept(std::move(request));
      }
      return;
    }
    const PageAsset* asset = FindPageAsset(path);
    if (!asset) {
      Respond(http::status::not_found, request.keep_alive());
    } else if (request.method() != http::verb::get && request.method() != http::verb::head) {
      Respond(http::status::method_not_allowed, request.keep_alive());
    } else {
      Respond(http::status::ok, request.keep_alive(), asset, request.method() == http::verb::head);
    }
  }

  // Sends an asset, or the status's standard phrase as plain text. The body is a view, not a copy,
  // which works because assets and phrases last as long as the program.
  void Respond(http::status status, bool keepAlive, const PageAsset* asset = nullptr,
               bool headOnly = false) {
    auto response = std::make_shared<http::response<http::span_body<const char>>>();
    response->result(status);
    response->version(11);
    response->set(http::field::server, kServerName);
    response->set(http::field::cache_control, "no-cache");
    response->set("X-Content-Type-Options", "nosniff");
    response->keep_alive(keepAlive);
    std::string_view body = http::obsolete_reason(status);
    if (asset) {
      body = asset->body;
      response->set(http::field::content_type, asset->contentType);
    } else {
      response->set(http::field::content_type, "text/plain; charset=utf-8");
    }
    if (status == http::status::method_not_allowed) response->set(http::field::allow, "GET, HEAD");
    // Set before the body is left out, so a HEAD reply states the length that GET would send.
    response->content_length(body.size());
    if (!headOnly)
      response->body() = http::span_body<const char>::value_type(body.data(), body.size());
    stream_.expires_after(kRequestTimeout);
    http::async_write(
        stream_, *response,
        [self = shared_from_this(), response, keepAlive](beast::error_code error, size_t) {
          if (error || !keepAlive) {
            self->Shutdown();
          } else {
            self->Read();
          }
        });
  }

  void Shutdown() {
    beast::error_code ignored;
    // Ends the sending side only; the socket closes when the last reference to the session goes.
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  Server& server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  // Set exactly while the session is in the server's waiting list, so it is both the place to
  // erase and the mark of being displaceable.
  std::optional<std::list<HttpSession*>::iterator> waiting_;
  bool counted_ = true;
};

void WebListener::Server::Accept() {
  acceptor_->async_accept([this](beast::error_code error, tcp::socket socket) {
    if (!error) OnAccept(std::move(socket));
    // Accepts again after an error too, so one failed connection does not end the listening.
    if (acceptor_->is_open()) Accept();
  });
}

void WebListener::Server::OnAccept(tcp::socket socket) {
  // With every connection busy the new socket simply closes.
  if (connections_ >= kMaxConnections && !DisplaceLongestWaiting()) return;
  beast::error_code ignored;
  // Sends small audio messages at once instead of letting the kernel gather them.
  socket.set_option(tcp::no_delay(true), ignored);
  socket.set_option(net::socket_base::send_buffer_size(kSendBufferBytes), ignored);
  std::make_shared<HttpSession>(*this, std::move(socket))->Read();
}

bool WebListener::Server::DisplaceLongestWaiting() {
  if (waiting_.empty()) return false;
  // Displace lowers connections_ at once, so at the limit the count goes from 64 to 63 and the new
  // session brings it back to 64.
  waiting_.front()->Displace();
  return true;
}

// wanted_ needs no update here, since a new browser has no rate code yet.
bool WebListener::Server::AddBrowser(AudioSession* session) {
  if (browsers_.size() >= static_cast<size_t>(kMaxBrowsers)) return false;
  browsers_.push_back(session);
  if (changed_) changed_(static_cast<int>(browsers_.size()));
  return true;
}

void WebListener::Server::RemoveBrowser(AudioSession* session) {
  // Erased before UpdateWanted, so the leaving browser's rate code no longer counts.
  std::erase(browsers_, session);
  UpdateWanted();
  if (changed_ && !stopping_) changed_(static_cast<int>(browsers_.size()));
}

// Rebuilds the mask from scratch, since several browsers may share a code: listeners at codes 0, 3
// and 3 give 1 | 8 = 9. The callback runs only when the mask really changes.
void WebListener::Server::UpdateWanted() {
  uint32_t wanted = 0;
  for (const AudioSession* browser : browsers_) {
    if (browser->rateCode()) wanted |= 1u << *browser->rateCode();
  }
  if (wanted_.exchange(wanted, std::memory_order_relaxed) != wanted && wantedChanged_) {
    wantedChanged_();
  }
}

void WebListener::Server::WaitForAudio() {
  wake_->async_wait(net::posix::stream_descriptor::wait_read, [this](beast::error_code error) {
    if (error) return;
    // Drained before delivering: a Wake during delivery then leaves the descriptor readable and
    // the next wait fires at once. Drained afterwards, that Wake could be lost with its messages
    // still queued.
    handover_.Drain();
    DeliverAudio();
    WaitForAudio();
  });
}

// Empties the queue, including messages whose listeners have left since. An empty rateCode()
// matches no message, so a browser that has not chosen yet gets nothing.
void WebListener::Server::DeliverAudio() {
  while (const AudioMessage* message = handover_.Front()) {
    std::shared_ptr<const Outgoing> outgoing;
    for (AudioSession* browser : browsers_) {
      if (browser->rateCode() != message->rateCode) continue;
      // Copied once, for the first match, because the producer may reuse the slot after Pop while
      // writes are still pending.
      if (!outgoing) outgoing = std::make_shared<Outgoing>(*message);
      browser->Send(outgoing);
    }
    handover_.Pop();
  }
}

WebListener::WebListener(BrowsersChanged browsersChanged)
    : browsersChanged_(std::move(browsersChanged)) {}

// Defined here because destroying server_ needs the complete Server type.
WebListener::~WebListener() = default;

std::string WebListener::Start(uint16_t port) {
  // Server takes its callbacks by value, so setting rateCodesChanged_ later does not reach one
  // already started.
  server_ = std::make_unique<Server>(wanted_, handover_, browsersChanged_, rateCodesChanged_);
  std::string failure = server_->Listen(port, &port_);
  if (!failure.empty()) server_.reset();
  return failure;
}

uint32_t WebListener::RateCodesWanted() const {
  // Bit n stands for rate code n. Relaxed order is enough, as no other data is published through
  // the mask.
  return wanted_.load(std::memory_order_relaxed);
}

// Builds a message in place, header then payload, and returns false when the queue is full. The
// caller must see that header and payload fit in the slot, and must call Wake itself.
bool WebListener::Push(const AudioBufferEvent& buffer, uint32_t rateCode, const uint8_t* payload,
                       uint32_t bytes, uint32_t frames) {
  AudioMessage* message = handover_.Slot();
  if (!message) return false;
  message->rateCode = rateCode;
  message->frames = frames;
  message->is48kHz = (buffer.flags & StreamFlag48kHz) != 0;
  message->size = kHeaderBytes + bytes;
  // The shift binds tighter than the |, so the rate code lands in its own bits of the flags, where
  // RateCodeOf finds it in a browser's request.
  WriteStreamHeader(message->bytes,
                    {AudioData, buffer.sequence, buffer.flags | rateCode << kRateCodeShift, 0});
  memcpy(message->bytes + kHeaderBytes, payload, bytes);
  // Last, because the web thread may read the slot as soon as it is committed.
  handover_.Commit();
  return true;
}

// Without the compressed path only code 0 is served; with it, only codes from 1 up. A mask of 10,
// binary 1010, thus yields messages for codes 1 and 3.
void WebListener::OnAudioBuffer(const AudioBufferEvent& buffer) {
  const uint32_t wanted = wanted_.load(std::memory_order_relaxed);
  if (wanted == 0) return;
  const uint32_t pcmFrames = buffer.pcmBytes / kBytesPerFrame;
  bool pushed = false;
  if (!buffer.compressedPath) {
    if (wanted & 1) pushed = Push(buffer, 0, buffer.pcm, buffer.pcmBytes, pcmFrames);
  } else {
    for (uint32_t code = 1; code < kRateCodeCount; ++code) {
      if (!(wanted >> code & 1)) continue;
      if (buffer.opusBytes[code] > 0) {
        pushed |= Push(buffer, code, buffer.opus[code], buffer.opusBytes[code], kOpusFrames);
      } else {
        // With no Opus data for this code, its listeners get the buffer as PCM, with the PCM frame
        // count.
        pushed |= Push(buffer, code, buffer.pcm, buffer.pcmBytes, pcmFrames);
      }
    }
  }
  // One wake covers all the buffer's messages, and none is sent if every push was dropped.
  if (pushed) handover_.Wake();
}
