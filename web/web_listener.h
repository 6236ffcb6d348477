// The browser listener: the listening page over HTTP, and the audio over
// WebSocket to up to kMaxBrowsers browsers at once, on a thread of its own.
//
// Built on Boost.Beast (HTTP and WebSocket) over Boost.Asio: one thread
// serves every connection without blocking on any of them, so a slow or
// silent peer holds no thread, and the library's parser and framing carry
// the limits (header size, message size, time-outs). The capture thread
// reaches it only through AudioListener: a lock-free handover and a wake-up.
//
// The WebSocket speaks the stream protocol's own packets: each binary
// message from the server is an audio packet (16-byte stream header, then
// PCM or one Opus packet, as an ENet client of that rate code receives it);
// the browser sends only data requests (the 16-byte header alone), each
// choosing a rate code from 0 to 5. Anything else closes the connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "stream/audio_listener.h"
#include "web/audio_handover.h"

class WebListener final : public AudioListener {
 public:
  static constexpr int kMaxBrowsers = 10;
  static constexpr const char* kAudioPath = "/audio";

  // Called on the web thread whenever the number of listening browsers
  // changes; it must not wait for another thread.
  using BrowsersChanged = std::function<void(int browsers)>;

  explicit WebListener(BrowsersChanged browsersChanged = {});
  // Closes every connection and ends the thread.
  ~WebListener();
  WebListener(const WebListener&) = delete;
  WebListener& operator=(const WebListener&) = delete;

  // Listens on every IPv4 interface at `port` (0: a free port) and starts
  // the thread. "" when it runs, else the reason it could not.
  std::string Start(uint16_t port);
  uint16_t port() const { return port_; }

  // Called on the web thread whenever the rate codes wanted change (a
  // browser asked for one, or the last of a code left); before Start. It
  // must not wait for another thread.
  void OnRateCodesChanged(std::function<void()> changed) { rateCodesChanged_ = std::move(changed); }

  // AudioListener, on the capture thread.
  uint32_t RateCodesWanted() const override;
  void OnAudioBuffer(const AudioBufferEvent& buffer) override;

  // Messages the web thread did not take in time, and so never sent.
  uint64_t handoverDrops() const { return handover_.dropped(); }

 private:
  class Server;

  bool Push(const AudioBufferEvent& buffer, uint32_t rateCode, const uint8_t* payload,
            uint32_t bytes, uint32_t frames);

  AudioHandover handover_;
  // Bit n: some browser listens at rate code n. Written by the web thread.
  std::atomic<uint32_t> wanted_{0};
  BrowsersChanged browsersChanged_;
  std::function<void()> rateCodesChanged_;
  uint16_t port_ = 0;
  std::unique_ptr<Server> server_;
};
