// The command line of echoplume-listen.
#pragma once

#include <cstdint>
#include <string>

struct ListenOptions {
  std::string host;   // empty: find the server by discovery
  uint16_t port = 0;  // stream port
  uint16_t discoveryPort = 0;
  uint32_t rateCode = 2;
  bool reliable = true;
  bool multiClient = true;
  std::string description;   // shown by the server; the host name by default
  std::string outputPath;    // a WAV file; empty: play on the sound server
  std::string sink;          // the sound server's sink; empty: the default
  double seconds = 0;        // run time limit; 0: until a signal
  double discoveryWait = 3;  // seconds
  bool reconnect = true;
};

enum class ParseResult { Run, Help, Error };

// Fills *options from the command line (with the defaults and
// ECHOPLUME_SERVER_PORT for what it leaves out); on Error, *error says why.
ParseResult ParseListenOptions(int argc, char* const* argv, ListenOptions* options,
                               std::string* error);

extern const char kListenUsage[];
