// The per-buffer fan-out of StreamServer.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "record/record_thread.h"
#include "stream/queue_control.h"
#include "stream/stream_server.h"

namespace {
constexpr double kKnee = 1500.0;
constexpr double kRange = 32768.0 - kKnee;
const double kLogScale = kRange / (20.0 * std::log10(kRange / kKnee));

// Assembles the sample from its bytes whatever the machine's order: 00 80 gives -32768.
int16_t ReadLe16(const uint8_t* bytes) {
  return static_cast<int16_t>(static_cast<uint16_t>(bytes[0] | bytes[1] << 8));
}
}  // namespace

int LevelFromSample(int magnitude) {
  // Linear up to the knee, logarithmic above it. Both parts give 1500 at 1500, so the curve has no
  // jump, and 0 never reaches the logarithm. Quiet peaks are lifted: 3000 becomes 8636.
  if (magnitude <= kKnee) return magnitude;
  return static_cast<int>(kKnee + 20.0 * std::log10(magnitude / kKnee) * kLogScale);
}

int64_t StreamServer::SystemWallClock() {
  return static_cast<int64_t>(time(nullptr));
}

bool StreamServer::IsServed(const ClientSlot& slot) const {
  // The null test has to come first, because a free slot has no peer to read a state from.
  return slot.peer && slot.dataRequested && slot.peer->state == ENET_PEER_STATE_CONNECTED;
}

void StreamServer::EncodeRateCodesInUse(const uint8_t* buffer) {
  bool inUse[kRateCodeCount] = {};
  const uint32_t wanted = listener ? listener->RateCodesWanted() : 0;
  // Code 0 is plain PCM and needs no encoder, so the loops start at 1. A mask of binary 1010 marks
  // codes 1 and 3.
  for (int code = 1; code < kRateCodeCount; ++code) inUse[code] = (wanted >> code & 1) != 0;
  for (const ClientSlot& slot : clientSlots) {
    if (IsServed(slot) && slot.rateCode != 0) inUse[slot.rateCode] = true;
  }
  const auto* pcm = reinterpret_cast<const opus_int16*>(buffer + kHeaderBytes);
  for (int code = 1; code < kRateCodeCount; ++code) {
    EncodedFrame& frame = encoded_[code];
    // Cleared before any skip or failure, so that a packet of an earlier buffer cannot go out
    // again. CreatePacket and FeedListener take length 0 to mean that there is no packet.
    frame.length = 0;
    if (!inUse[code] || !rateEncoders[code]) continue;
    const opus_int32 bytes =
        encode(rateEncoders[code], pcm, kOpusFrames, frame.block + kHeaderBytes, kMaxOpusBytes);
    if (bytes > 0) frame.length = kHeaderBytes + static_cast<uint32_t>(bytes);
  }
}

// Clients of one rate code and delivery mode receive the same bytes: their
// header differs only in the reliable bit and the rate code. ENet copies the
// bytes once and each peer's command holds a reference.
ENetPacket* StreamServer::CreatePacket(const ClientSlot& slot, uint8_t* buffer, uint32_t length,
                                       uint32_t sequence, uint32_t flags) {
  uint8_t* packet = buffer;
  uint32_t packetLength = length;
  // Without an Opus packet the client gets the PCM buffer instead, still marked with its own rate
  // code.
  if (slot.rateCode != 0 && encoded_[slot.rateCode].length > 0) {
    packet = encoded_[slot.rateCode].block;
    packetLength = encoded_[slot.rateCode].length;
  }
  flags &= ~(StreamFlagReliable | kRateCodeMask);
  flags |= (slot.reliable ? StreamFlagReliable : 0) | slot.rateCode << kRateCodeShift;
  // The header is written into the shared block just before enet_packet_create copies it, so the
  // next delivery mode can overwrite it without changing this packet.
  WriteStreamHeader(packet, {AudioData, sequence, flags, 0});
  return enet_packet_create(
      packet, packetLength,
      slot.reliable ? ENET_PACKET_FLAG_RELIABLE : ENET_PACKET_FLAG_UNRELIABLE_FRAGMENT);
}

// Every served slot of the buffer's path gets its packet, and one flush sends
// them all at once.
void StreamServer::SendToClients(uint8_t* buffer, uint32_t length, uint32_t sequence,
                                 uint32_t flags) {
  // The length alone selects the path: exactly kCompressedBufferBytes serves codes 1 and up, and
  // any other length serves code 0.
  const bool compressedPath = length == kCompressedBufferBytes;
  // One packet for each rate code and delivery mode, made when the first slot needs it. Two
  // reliable clients on code 2 share one.
  ENetPacket* packets[kRateCodeCount][2] = {};
  bool sent = false;
  for (ClientSlot& slot : clientSlots) {
    if (!IsServed(slot) || (slot.rateCode != 0) != compressedPath) continue;
    if (sequence % kQueueCheckInterval == 0) CheckOutgoingQueue(slot, sequence);
    ENetPacket*& packet = packets[slot.rateCode][slot.reliable ? 1 : 0];
    if (!packet) packet = CreatePacket(slot, buffer, length, sequence, flags);
    if (packet && enet_peer_send(slot.peer, kAudioChannel, packet) == 0) sent = true;
  }
  // A packet that every send refused for lack of memory is nobody's.
  for (auto& byMode : packets) {
    for (ENetPacket* packet : byMode) {
      // A queued packet is released by ENet after its last reference goes. This check must stay
      // ahead of the flush, which may already free packets it has sent.
      if (packet && packet->referenceCount == 0) enet_packet_destroy(packet);
    }
  }
  if (sent) enet_host_flush(serverHost);
}

void StreamServer::FeedListener(const uint8_t* buffer, uint32_t length, uint32_t sequence,
                                uint32_t flags) {
  const bool compressedPath = length == kCompressedBufferBytes;
  // The empty initialisers leave each code null with 0 bytes unless the loop below finds a packet
  // for it.
  AudioBufferEvent event{
      buffer + kHeaderBytes, length - kHeaderBytes, compressedPath, sequence, flags, {}, {}};
  for (int code = 1; compressedPath && code < kRateCodeCount; ++code) {
    if (encoded_[code].length == 0) continue;
    event.opus[code] = encoded_[code].block + kHeaderBytes;
    event.opusBytes[code] = encoded_[code].length - kHeaderBytes;
  }
  listener->OnAudioBuffer(event);
}

void StreamServer::FeedLevelMeter(const uint8_t* buffer) {
  // The first frame stands for the whole buffer, one sample per channel. The sample widens to int
  // before abs, so -32768 gives 32768 without overflow.
  const int levels[2] = {LevelFromSample(std::abs(ReadLe16(buffer + kHeaderBytes))),
                         LevelFromSample(std::abs(ReadLe16(buffer + kHeaderBytes + 2)))};
  mainWindow->levelMeter().SetLevels(levels, 0, 2);
}

int StreamServer::ProcessAudioBuffer(uint8_t* buffer, uint32_t length, int /*ignored*/) {
  const bool compressedPath = length == kCompressedBufferBytes;
  // Encoding comes first because both the ENet clients and the listener read its results.
  if (compressedPath) EncodeRateCodesInUse(buffer);
  if (length >= kHeaderBytes) {
    uint32_t& counter = compressedPath ? compressedSequence : uncompressedSequence;
    // Each path counts its own buffers from 0, so a client on one path sees no gaps caused by the
    // other. The counter wraps to 0 after 4294967295.
    const uint32_t sequence = counter++;
    const uint32_t flags = is48kHz ? StreamFlag48kHz : 0;
    SendToClients(buffer, length, sequence, flags);
    if (listener) FeedListener(buffer, length, sequence, flags);
    // The meter and the recorder take the uncompressed path only; feeding them from both would mix
    // two series of buffers in one recording.
    if (length > kHeaderBytes && !compressedPath) {
      FeedLevelMeter(buffer);
      if (IsRecording()) {
        RecordAudio(buffer + kHeaderBytes, static_cast<int32_t>(length - kHeaderBytes));
      }
    }
  }
  // Runs even for a buffer too short to send, so the ENet host is still serviced.
  return ServiceHost();
}

uint32_t StreamServer::ShortestClientBuffer() const {
  const uint32_t browserCodes = listener ? listener->RateCodesWanted() : 0;
  // Bit 0 is the uncompressed path. Its 1352 bytes of PCM are fewer than the other path's 1920, so
  // one such user settles the answer. A result of 0 means that nobody is there.
  if (browserCodes & 1u) return kUncompressedBufferBytes;
  uint32_t shortest = browserCodes ? kCompressedBufferBytes : 0;
  for (const ClientSlot& slot : clientSlots) {
    // Any slot with a peer counts here, even one that IsServed still refuses because it has not
    // requested data.
    if (!slot.peer) continue;
    if (slot.rateCode == 0) return kUncompressedBufferBytes;
    shortest = kCompressedBufferBytes;
  }
  return shortest;
}

bool StreamServer::AudioKept() const {
  // mainWindow has to be set before this runs with no client and no recording; the listener may be
  // absent.
  return connectedClients > 0 || IsRecording() || mainWindow->levelMeter().Shown() ||
         (listener && listener->RateCodesWanted() != 0);
}

StreamServer& TheStreamServer() {
  // Built on the first call, which C++ guarantees happens once even with several threads. The free
  // functions below all reach this one instance.
  static StreamServer server;
  return server;
}

int ProcessAudioBuffer(uint8_t* buffer, uint32_t length, int ignored) {
  return TheStreamServer().ProcessAudioBuffer(buffer, length, ignored);
}

uint32_t ShortestClientBuffer() {
  return TheStreamServer().ShortestClientBuffer();
}

bool AudioKept() {
  return TheStreamServer().AudioKept();
}

int ServerSocket() {
  const ENetHost* host = TheStreamServer().serverHost;
  // Gives -1 as long as no host exists.
  return host ? host->socket : -1;
}

void ServiceServerHost() {
  TheStreamServer().ServiceHost();
}
