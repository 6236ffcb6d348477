/*
 * Turns the command line into a ListenOptions or an error text. ParseListenOptions lays down the
 * defaults and the environment's ports, lets getopt_long overwrite them option by option, and
 * settles the server text and the description after the last one. The first bad option ends the
 * parse with *options partly filled, so its values count only when the result is Run.
 */
#include "listen/listen_options.h"

#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <vector>

#include "stream/protocol.h"

// The latency default and range and the rate codes stand here as plain text, so a change to their
// constants has to be repeated here.
const char kListenUsage[] =
    "Usage: echoplume-listen [OPTION]...\n"
    "Plays the sound an Echoplume server streams, or writes it to a WAV file.\n"
    "\n"
    "  -s, --server HOST[:PORT]  connect to this server instead of finding one\n"
    "                            with a multicast query\n"
    "  -p, --port PORT           stream port (default 59010, or ECHOPLUME_SERVER_PORT)\n"
    "  -r, --rate CODE           0 PCM, 1 Opus 64 kbit/s, 2 Opus 128 kbit/s (default),\n"
    "                            3 Opus 256 kbit/s, 4 PCM in 10 ms blocks, 5 Opus 20 kbit/s\n"
    "  -b, --best-effort         best-effort delivery (default: reliable)\n"
    "  -1, --single              do not share the server: other clients connecting\n"
    "                            make it drop this one\n"
    "  -n, --name TEXT           description the server shows (default: host name)\n"
    "  -o, --output FILE         write a WAV file instead of playing; after a rate\n"
    "                            change it goes on in a numbered file (out-2.wav, ...)\n"
    "  -d, --device SINK         play on this PulseAudio sink (default: the default sink)\n"
    "  -l, --latency MS          playback latency to aim at, 5 to 500 ms (default 25);\n"
    "                            raised by itself while the network is too uneven\n"
    "  -t, --time SECONDS        stop after SECONDS\n"
    "  -w, --wait SECONDS        how long discovery waits for an answer (default 3)\n"
    "  -R, --no-reconnect        exit when the connection or the sound server drops\n"
    "  -h, --help                this help\n"
    "\n"
    "SIGINT and SIGTERM stop it and finalise the WAV file. Exit status: 0 done,\n"
    "1 error (or the connection lost, with -R, or no audio in a -t run), 2 replaced\n"
    "by another client.\n";

namespace {
constexpr uint32_t kMaxRateCode = 5;

bool ParsePort(const char* text, uint16_t* port) {
  char* end = nullptr;
  // strtoul reports overflow through errno and never clears it, so an older error would otherwise
  // reject a good port.
  errno = 0;
  const unsigned long value = strtoul(text, &end, 10);
  if (errno || end == text || *end || value == 0 || value > 65535) return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

bool ParseSeconds(const char* text, double* seconds) {
  char* end = nullptr;
  const double value = strtod(text, &end);
  // strtod also reads "inf" and "nan", which isfinite turns away. Zero is refused because a run
  // time of 0 means no limit in ListenOptions.
  if (end == text || *end || !std::isfinite(value) || value <= 0) return false;
  *seconds = value;
  return true;
}

// HOST, HOST:PORT; the port stays as it is without one.
bool ParseServer(const std::string& text, std::string* host, uint16_t* port) {
  // Without a colon, substr takes the whole text as host. "box:7000" gives "box" and 7000; "box:"
  // fails in ParsePort, which finds no digits, and ":7000" fails for its empty host.
  const size_t colon = text.rfind(':');
  *host = text.substr(0, colon);
  if (host->empty()) return false;
  return colon == std::string::npos || ParsePort(text.c_str() + colon + 1, port);
}

std::string HostName() {
  char name[256] = {};
  // The byte held back stays zero, so a name cut to fit still ends in a terminator.
  if (gethostname(name, sizeof name - 1) != 0) return "echoplume-listen";
  return name;
}
}  // namespace

ParseResult ParseListenOptions(int argc, char* const* argv, ListenOptions* options,
                               std::string* error) {
  // With a null flag, getopt_long returns the letter in the last column, so long and short forms
  // share one switch. A new option needs its letter here and in the short string below.
  static const option kLong[] = {
      {"server", required_argument, nullptr, 's'},  {"port", required_argument, nullptr, 'p'},
      {"rate", required_argument, nullptr, 'r'},    {"best-effort", no_argument, nullptr, 'b'},
      {"single", no_argument, nullptr, '1'},        {"name", required_argument, nullptr, 'n'},
      {"output", required_argument, nullptr, 'o'},  {"device", required_argument, nullptr, 'd'},
      {"latency", required_argument, nullptr, 'l'}, {"time", required_argument, nullptr, 't'},
      {"wait", required_argument, nullptr, 'w'},    {"no-reconnect", no_argument, nullptr, 'R'},
      {"help", no_argument, nullptr, 'h'},          {nullptr, 0, nullptr, 0}};
  *options = ListenOptions{};
  const std::optional<uint16_t> environmentPort = StreamPortFromEnvironment();
  options->port = environmentPort.value_or(kDefaultStreamPort);
  // A port from the environment moves discovery too: 6000 gives stream port 6000 and discovery
  // port 6001. A later -p changes the stream port alone.
  options->discoveryPort =
      environmentPort ? static_cast<uint16_t>(*environmentPort + 1) : kDefaultDiscoveryPort;

  // Kept apart from an absent option: an empty -s value is an error, while no -s at all leaves the
  // host empty, which means discovery.
  std::optional<std::string> server;
  // getopt keeps its place in globals: start over, and quietly.
  optind = 0;
  opterr = 0;
  // getopt_long reorders what it is given; the caller's array stays as it is.
  std::vector<char*> arguments(argv, argv + argc);
  arguments.push_back(nullptr);
  for (;;) {
    // The leading colon makes a missing value come back as ':' instead of '?', so it gets its own
    // message.
    const int option =
        getopt_long(argc, arguments.data(), ":s:p:r:b1n:o:d:l:t:w:Rh", kLong, nullptr);
    if (option == -1) break;
    const std::string value = optarg ? optarg : "";
    switch (option) {
      case 's':
        server = value;
        break;
      case 'p':
        if (!ParsePort(optarg, &options->port)) {
          *error = "invalid port '" + value + "'";
          return ParseResult::Error;
        }
        break;
      case 'r': {
        char* end = nullptr;
        const unsigned long code = strtoul(optarg, &end, 10);
        // Overflow needs no errno check: strtoul then returns its largest value, which is above
        // kMaxRateCode.
        if (end == optarg || *end || code > kMaxRateCode) {
          *error = "invalid rate code '" + value + "' (0 to 5)";
          return ParseResult::Error;
        }
        options->rateCode = static_cast<uint32_t>(code);
        break;
      }
      case 'b':
        options->reliable = false;
        break;
      case '1':
        options->multiClient = false;
        break;
      case 'n':
        options->description = value;
        break;
      case 'o':
        options->outputPath = value;
        break;
      case 'd':
        options->sink = value;
        break;
      case 'l': {
        char* end = nullptr;
        const long ms = strtol(optarg, &end, 10);
        if (end == optarg || *end || ms < kMinLatencyMs || ms > kMaxLatencyMs) {
          *error = "invalid latency '" + value + "' (" + std::to_string(kMinLatencyMs) + " to " +
                   std::to_string(kMaxLatencyMs) + " ms)";
          return ParseResult::Error;
        }
        options->latencyMs = static_cast<int>(ms);
        break;
      }
      case 't':
      case 'w':
        if (!ParseSeconds(optarg, option == 't' ? &options->seconds : &options->discoveryWait)) {
          *error = "invalid time '" + value + "' (seconds above 0)";
          return ParseResult::Error;
        }
        break;
      case 'R':
        options->reconnect = false;
        break;
      case 'h':
        // Help wins over whatever follows it, but an error earlier on the line has already
        // returned.
        return ParseResult::Help;
      case ':':
        *error = std::string("option '") + argv[optind - 1] + "' needs a value";
        return ParseResult::Error;
      default:
        *error = optopt ? std::string("unknown option '-") + static_cast<char>(optopt) + "'"
                        : std::string("unknown option '") + argv[optind - 1] + "'";
        return ParseResult::Error;
    }
  }
  if (optind < argc) {
    *error = std::string("unexpected argument '") + argv[optind] + "'";
    return ParseResult::Error;
  }
  // Done after the loop so that a port in -s beats -p in either order: "-s box:7000 -p 8000"
  // connects to 7000, while "-s box -p 8000" keeps 8000.
  if (server && !ParseServer(*server, &options->host, &options->port)) {
    *error = "invalid server '" + *server + "' (HOST or HOST:PORT)";
    return ParseResult::Error;
  }
  // An explicitly empty -n ends up with the host name too.
  if (options->description.empty()) options->description = HostName();
  return ParseResult::Run;
}
