// The streaming server's per-buffer work: encode once per rate code in use,
// send to every client that asked for audio, feed the level meter and the
// recorder, and service the ENet host (connects, disconnects and requests).
//
// Everything here runs on one thread at a time, unlocked: on the capture
// thread while an input is open, on the server network thread while none is
// (which hands it over only while no capture thread runs).
#pragma once

#include <enet/enet.h>
#include <opus/opus.h>

#include <cstddef>
#include <cstdint>

#include "stream/audio_listener.h"
#include "stream/client_slot.h"
#include "stream/protocol.h"
#include "ui/main_window.h"

class StreamServer {
 public:
  using EncodeFunction = opus_int32 (*)(OpusEncoder* encoder, const opus_int16* pcm, int frames,
                                        unsigned char* data, opus_int32 maxBytes);
  using ClockFunction = int64_t (*)();
  using ServiceFunction = int (*)(ENetHost* host, ENetEvent* event, enet_uint32 timeoutMs);

  // buffer: kHeaderBytes of header space, then interleaved stereo 16-bit PCM.
  // A length of kCompressedBufferBytes feeds the compressed path, any other
  // the uncompressed one. Returns the result of the service step.
  int ProcessAudioBuffer(uint8_t* buffer, uint32_t length, int ignored);

  // The wait of the service step that each buffer ends with (ms).
  static constexpr enet_uint32 kBufferServiceWaitMs = 1;
  // One enet_host_service step of at most waitMs, then every event already
  // queued up to a bound, each through its handler.
  int ServiceHost(enet_uint32 waitMs = kBufferServiceWaitMs);
  void OnClientConnect(const ENetEvent& event);
  void OnClientDisconnect(const ENetEvent& event);
  void OnClientPacket(const ENetEvent& event);
  // text: the client's description, at most textBytes long when it has no NUL.
  void ApplyDataRequest(int slotIndex, const StreamHeader& header, const char* text,
                        size_t textBytes);

  MainWindow* mainWindow = nullptr;
  ClientSlot clientSlots[kClientSlotCount] = {};
  OpusEncoder* rateEncoders[kRateCodeCount] = {};
  ENetHost* serverHost = nullptr;
  bool is48kHz = false;
  int connectedClients = 0;
  uint32_t compressedSequence = 0;
  uint32_t uncompressedSequence = 0;
  // Fed every buffer after the encode step (the browser listener); set
  // before the first input opens.
  AudioListener* listener = nullptr;

  // Edges a test replaces to count or fail encodes and to set the time, and
  // a benchmark to time the service step from its start.
  EncodeFunction encode = opus_encode;
  ClockFunction wallClockSeconds = SystemWallClock;
  ServiceFunction service = enet_host_service;

 private:
  static int64_t SystemWallClock();

  struct EncodedFrame {
    uint8_t block[kHeaderBytes + kMaxOpusBytes];
    uint32_t length;  // 0: no compressed packet this call
  };

  bool IsServed(const ClientSlot& slot) const;
  void EncodeRateCodesInUse(const uint8_t* buffer);
  void SendToSlot(ClientSlot& slot, uint8_t* buffer, uint32_t length, uint32_t sequence,
                  uint32_t flags);
  void FeedListener(const uint8_t* buffer, uint32_t length, uint32_t sequence, uint32_t flags);
  void FeedLevelMeter(const uint8_t* buffer);
  bool HandleEvent(const ENetEvent& event);
  int HandleQueuedEvents();
  ClientSlot* SlotHolding(const ENetPeer* peer);
  void ForgetStaleSlots(const ENetPeer* peer);
  int ChooseSlotFor(ENetPeer* peer);
  void DropSingleClientSlots();
  void DisconnectAndClear(ClientSlot& slot);

  EncodedFrame encoded_[kRateCodeCount];
};

// The process's one server, set up by ServerThread.
StreamServer& TheStreamServer();
// The capture thread's entry into the server.
int ProcessAudioBuffer(uint8_t* buffer, uint32_t length, int ignored);

// The level meter's 0..32768 scale: linear up to a knee of 1500, logarithmic above.
int LevelFromSample(int magnitude);

// ENet keeps a peer whose handshake never completes for its whole connect
// time-out (up to 30 s), so a few dozen connects that are never completed
// would lock every client out that long. With this, a connect that finds
// every peer of `host` taken drops one of the peers still waiting for their
// handshake to make room; connected peers are never touched.
void AdmitConnectsWhenFull(ENetHost* host);

// Writes an IPv4 address held in network byte order as "a.b.c.d" into text
// (16 bytes) and returns text.
char* FormatIPv4(uint32_t address, char* text);
