// What crosses the network between the streaming server and its clients.
//
// Transport: ENet 1.3 over UDP, audio on channel 0. Every audio packet and
// every client request starts with a 16-byte StreamHeader of four
// little-endian 32-bit words; an audio packet's payload follows it.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

inline constexpr uint16_t kDefaultStreamPort = 59010;

// Discovery: a client sends kDiscoveryQuery to the group at the discovery
// port (the stream port plus one); the server answers kDiscoveryResponse to
// the query's source, which tells the client the server's address.
inline constexpr const char* kDiscoveryGroup = "231.232.233.235";
inline constexpr uint16_t kDefaultDiscoveryPort = 59011;
inline constexpr std::string_view kDiscoveryQuery = "EchoplumeQuery2";
inline constexpr std::string_view kDiscoveryQueryV1 = "EchoplumeQuery";
inline constexpr std::string_view kDiscoveryResponse = "EchoplumeResponse";

// The stream port ECHOPLUME_SERVER_PORT sets: its leading decimal digits, cut
// to 16 bits, when its first character is a digit; nothing otherwise.
inline std::optional<uint16_t> StreamPortFromEnvironment() {
  const char* value = getenv("ECHOPLUME_SERVER_PORT");
  if (!value || *value < '0' || *value > '9') return std::nullopt;
  return static_cast<uint16_t>(strtoul(value, nullptr, 10));
}
inline constexpr int kMaxPeers = 32;
inline constexpr int kChannelCount = 2;
inline constexpr uint8_t kAudioChannel = 0;

// Connect data a client attaches to its ENet connection.
inline constexpr uint32_t kConnectVersionMask = 0xFF;
inline constexpr uint32_t kConnectMultiClient = 0x80000000u;

// Disconnect data sent to a client (protocol version 1 or more) that lost its slot.
inline constexpr uint32_t DisconnectReplaced = 101;

enum MessageId : uint32_t {
  AudioData = 0,
  DataRequest = 1,
  FasterRequest = 2,
  SlowerRequest = 3,
};

inline constexpr uint32_t StreamFlagReliable = 0x1;
inline constexpr uint32_t StreamFlag48kHz = 0x2;
inline constexpr uint32_t kRateCodeShift = 6;
inline constexpr uint32_t kRateCodeMask = 0x1C0;
inline constexpr int kRateCodeCount = 8;

inline constexpr uint32_t kHeaderBytes = 16;
inline constexpr uint32_t kBytesPerFrame = 4;  // two 16-bit samples, left first
// The uncompressed path: 338 frames of PCM after the header.
inline constexpr uint32_t kUncompressedBufferBytes = 1368;
// The compressed path: 480 frames (10 ms at 48 kHz), Opus-encoded or sent as PCM.
inline constexpr uint32_t kCompressedBufferBytes = 1936;
inline constexpr int kOpusFrames = 480;
inline constexpr int kMaxOpusBytes = 1352;

struct StreamHeader {
  uint32_t messageId = 0;
  uint32_t sequence = 0;
  uint32_t flags = 0;
  uint32_t reserved = 0;
};

inline uint32_t ReadLe32(const uint8_t* bytes) {
  return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 |
         uint32_t{bytes[3]} << 24;
}

inline void WriteLe32(uint8_t* bytes, uint32_t value) {
  bytes[0] = static_cast<uint8_t>(value);
  bytes[1] = static_cast<uint8_t>(value >> 8);
  bytes[2] = static_cast<uint8_t>(value >> 16);
  bytes[3] = static_cast<uint8_t>(value >> 24);
}

// bytes must hold kHeaderBytes.
inline StreamHeader ReadStreamHeader(const uint8_t* bytes) {
  return {ReadLe32(bytes), ReadLe32(bytes + 4), ReadLe32(bytes + 8), ReadLe32(bytes + 12)};
}

inline void WriteStreamHeader(uint8_t* bytes, const StreamHeader& header) {
  WriteLe32(bytes, header.messageId);
  WriteLe32(bytes + 4, header.sequence);
  WriteLe32(bytes + 8, header.flags);
  WriteLe32(bytes + 12, header.reserved);
}

inline uint32_t RateCodeOf(uint32_t flags) {
  return (flags & kRateCodeMask) >> kRateCodeShift;
}

// Opus bit rate of a rate code; 0 for the codes that have no encoder (0 is
// uncompressed, 4, 6 and 7 send 480-frame PCM on the compressed path).
inline constexpr int RateCodeBitrate(uint32_t rateCode) {
  switch (rateCode) {
    case 1:
      return 64000;
    case 2:
      return 128000;
    case 3:
      return 256000;
    case 5:
      return 20000;
    default:
      return 0;
  }
}
