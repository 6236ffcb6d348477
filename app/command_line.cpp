/*
 * Reads the command line in one pass, with `expecting` holding what the next token means: an
 * option, or the value of the option before it. Results gather in a CommandLine, and the first
 * help option, version option or error returns at once. The two programs share the loop; the
 * headless checks are skipped for the window, so unknown tokens fall through it unnoticed.
 */
#include "app/command_line.h"

#include <cstdlib>
#include <string_view>

namespace {
bool IsHelp(std::string_view token) {
  return token == "-?" || token == "/?" || token == "-h" || token == "/h" || token == "-help" ||
         token == "/help" || token == "--help";
}
bool IsPortOption(std::string_view token) {
  return token == "-p" || token == "/p";
}
}  // namespace

CommandLine ParseCommandLine(int argc, const char* const* argv, CommandLineOptions options) {
  const bool headless = options == CommandLineOptions::kHeadless;
  CommandLine line;
  enum { kOption, kPortValue, kInputValue, kRecordValue, kWebPortValue } expecting = kOption;
  for (int i = 0; i < argc; ++i) {
    const std::string_view token = argv[i];
    // Tested before any pending value, so "-i -h" asks for help and does not choose an input named
    // "-h".
    if (IsHelp(token)) {
      line.help = true;
      return line;
    }
    if (token == "--version") {
      line.version = true;
      return line;
    }
    // These values are taken before the option tests, so "-r -p" records to a file named "-p".
    if (expecting == kInputValue) {
      line.input = std::string(token);
      expecting = kOption;
    } else if (expecting == kRecordValue) {
      line.recordPath = std::string(token);
      expecting = kOption;
    } else if (expecting == kWebPortValue) {
      line.webPort = std::string(token);
      expecting = kOption;
    } else if (token == "-w") {
      expecting = kWebPortValue;
    } else if (IsPortOption(token)) {
      expecting = kPortValue;  // also after a "-p": the port is the token after this one
    } else if (expecting == kPortValue) {
      // Text that does not start with a number gives 0, which reads as no port given.
      line.port = static_cast<uint16_t>(atoi(argv[i]));
      expecting = kOption;
    } else if (headless && token == "-l") {
      line.listInputs = true;
    } else if (headless && token == "-i") {
      expecting = kInputValue;
    } else if (headless && token == "-r") {
      expecting = kRecordValue;
    } else if (headless && i > 0) {
      // The program's own name at index 0 is not refused.
      line.error = (token.starts_with('-') ? "unknown option " : "unexpected argument ") +
                   std::string(token);
      return line;
    }
  }
  if (headless && expecting != kOption) {
    // A value can be missing only when the option itself was the last token, so argv[argc - 1]
    // names it.
    line.error = "option " + std::string(argv[argc - 1]) + " needs a value";
  }
  return line;
}

std::string PortSuffix(uint16_t port) {
  return port != 0 ? std::to_string(port) : std::string();
}
