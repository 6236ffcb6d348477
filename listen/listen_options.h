// The command line of echoplume-listen.
#pragma once

#include <cstdint>
#include <string>

// Playback latency, ms: what a clean run on a LAN needs, and the range -l takes.
inline constexpr int kDefaultLatencyMs = 25;
inline constexpr int kMinLatencyMs = 5;
inline constexpr int kMaxLatencyMs = 500;

struct ListenOptions {
  std::string host;   // empty: find the server by discovery
  uint16_t port = 0;  // stream port
  uint16_t discoveryPort = 0;
  uint32_t rateCode = 2;
  bool reliable = true;
  bool multiClient = true;
  std::string description;            // shown by the server; the host name by default
  std::string outputPath;             // a WAV file; empty: play on the sound server
  std::string sink;                   // the sound server's sink; empty: the default
  int latencyMs = kDefaultLatencyMs;  // the playback latency aimed at
  double seconds = 0;                 // run time limit; 0: until a signal
  double discoveryWait = 3;           // seconds
  bool reconnect = true;
};

enum class ParseResult { Run, Help, Error };

// Fills *options from the command line (with the defaults and
// ECHOPLUME_SERVER_PORT for what it leaves out); on Error, *error says why.
ParseResult ParseListenOptions(int argc, char* const* argv, ListenOptions* options,
                               std::string* error);

extern const char kListenUsage[];
