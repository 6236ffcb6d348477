// The server's command line: the stream port, the web listener's port, the
// help and version options, and for the headless server the input list, the
// input choice and the record file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct CommandLine {
  bool help = false;
  bool version = false;
  uint16_t port = 0;  // 0: none given
  bool listInputs = false;
  std::optional<std::string> input;
  std::optional<std::string> recordPath;
  std::optional<std::string> webPort;  // "-w": the web listener's port as given
  std::string error;                   // the headless server's: what it does not take; "" when none
};

// Which program reads the line: the window knows only the ports, help and
// version, and ignores every other token ("-l", "-i" and "-r" too), as
// session managers pass their own. The headless server refuses a token it
// does not know and an option without its value.
enum class CommandLineOptions { kWindow, kHeadless };

// Tokens are compared whole and case-sensitively; argv[0] counts only when it
// happens to equal an option. A help or version option ends the parse, and so
// does the first error.
CommandLine ParseCommandLine(int argc, const char* const* argv,
                             CommandLineOptions options = CommandLineOptions::kHeadless);

// The port as decimal text, or "" when none was given: the window title's and
// the saved input choice's suffix.
std::string PortSuffix(uint16_t port);
