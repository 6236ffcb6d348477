// The server's command line: the stream port, the web listener's port and
// the help options, and for the headless server the input list, the input
// choice and the record file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct CommandLine {
  bool help = false;
  uint16_t port = 0;  // 0: none given
  bool listInputs = false;
  std::optional<std::string> input;
  std::optional<std::string> recordPath;
  std::optional<std::string> webPort;  // "-w": the web listener's port as given
};

// Which program reads the line: the window knows only the ports and help, so
// "-l", "-i" and "-r" are ordinary tokens to it.
enum class CommandLineOptions { kWindow, kHeadless };

// Tokens are compared whole and case-sensitively; argv[0] counts only when it
// happens to equal an option. A help option ends the parse.
CommandLine ParseCommandLine(int argc, const char* const* argv,
                             CommandLineOptions options = CommandLineOptions::kHeadless);

// The port as decimal text, or "" when none was given: the window title's and
// the saved input choice's suffix.
std::string PortSuffix(uint16_t port);
