/*
 * Checks how a listener's command line and environment become a ListenOptions. Each test passes an
 * argument list through the local Parse helper, then compares the returned ParseResult and the
 * filled fields. The port variable in the environment is state shared by the whole process, so
 * tests whose expected ports depend on it set or clear it before parsing.
 */
#include "listen/listen_options.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace {

// Puts a program name in front, because the parser takes an argument array laid out like main's.
// The list is taken by value, so the insertion leaves the caller's untouched. Without an `error`,
// messages go to a local string.
ParseResult Parse(std::vector<const char*> arguments, ListenOptions* options,
                  std::string* error = nullptr) {
  arguments.insert(arguments.begin(), "echoplume-listen");
  std::string ignored;
  return ParseListenOptions(static_cast<int>(arguments.size()),
                            const_cast<char* const*>(arguments.data()), options,
                            error ? error : &ignored);
}

TEST(ListenOptions, DefaultsFindTheServerAndAskForCode2Reliably) {
  // A port exported in the shell that runs the tests would otherwise replace the defaults expected
  // below.
  unsetenv("ECHOPLUME_SERVER_PORT");
  ListenOptions options;
  ASSERT_EQ(Parse({}, &options), ParseResult::Run);
  EXPECT_TRUE(options.host.empty());
  EXPECT_EQ(options.port, 59010);
  EXPECT_EQ(options.discoveryPort, 59011);
  EXPECT_EQ(options.rateCode, 2u);
  EXPECT_TRUE(options.reliable);
  EXPECT_TRUE(options.multiClient);
  EXPECT_TRUE(options.reconnect);
  EXPECT_FALSE(options.description.empty());  // the host name
  EXPECT_TRUE(options.outputPath.empty());
  EXPECT_EQ(options.seconds, 0);
  EXPECT_EQ(options.latencyMs, kDefaultLatencyMs);
}

TEST(ListenOptions, EveryOptionLandsInItsField) {
  unsetenv("ECHOPLUME_SERVER_PORT");
  ListenOptions options;
  // -b, -1 and -R take no value: each turns off a field that is true by default. Here -1 is an
  // option, not a negative number.
  ASSERT_EQ(Parse({"-s", "10.0.0.5:6000", "-r", "0", "-b", "-1", "-n", "kitchen", "-o", "x.wav",
                   "-d", "hdmi", "-l", "45", "-t", "2.5", "-w", "1", "-R"},
                  &options),
            ParseResult::Run);
  EXPECT_EQ(options.host, "10.0.0.5");
  EXPECT_EQ(options.port, 6000);
  EXPECT_EQ(options.rateCode, 0u);
  EXPECT_FALSE(options.reliable);
  EXPECT_FALSE(options.multiClient);
  EXPECT_EQ(options.description, "kitchen");
  EXPECT_EQ(options.outputPath, "x.wav");
  EXPECT_EQ(options.sink, "hdmi");
  EXPECT_EQ(options.latencyMs, 45);
  EXPECT_EQ(options.seconds, 2.5);
  EXPECT_EQ(options.discoveryWait, 1);
  EXPECT_FALSE(options.reconnect);

  ASSERT_EQ(Parse({"--server=box", "--port", "7000", "--rate=5"}, &options), ParseResult::Run);
  EXPECT_EQ(options.host, "box");
  EXPECT_EQ(options.port, 7000);
  EXPECT_EQ(options.rateCode, 5u);
}

TEST(ListenOptions, EnvironmentPortMovesBothPortsAndTheServerPortWins) {
  setenv("ECHOPLUME_SERVER_PORT", "60000", 1);
  ListenOptions options;
  ASSERT_EQ(Parse({}, &options), ParseResult::Run);
  EXPECT_EQ(options.port, 60000);
  EXPECT_EQ(options.discoveryPort, 60001);
  // The port in -s beats -p, whatever their order, while discovery stays at the environment's port
  // plus one: 60000 gives 60001, not 8001.
  ASSERT_EQ(Parse({"-p", "7000", "-s", "box:8000"}, &options), ParseResult::Run);
  EXPECT_EQ(options.port, 8000);
  EXPECT_EQ(options.discoveryPort, 60001);
  unsetenv("ECHOPLUME_SERVER_PORT");
}

TEST(ListenOptions, HelpAndErrors) {
  ListenOptions options;
  EXPECT_EQ(Parse({"-h"}, &options), ParseResult::Help);
  EXPECT_EQ(Parse({"--help"}, &options), ParseResult::Help);
  // Rate code 6 is one past the 5 accepted above, and 70000 exceeds the 16-bit port limit of
  // 65535.
  const std::vector<std::vector<const char*>> bad = {
      {"-r", "6"},  {"-r", "x"},          {"-p", "0"},    {"-p", "70000"}, {"-t", "0"},
      {"-t", "-1"}, {"-s", ":5"},         {"-s", "box:"}, {"-x"},          {"-o"},
      {"extra"},    {"--no-such-option"}, {"-l", "4"},    {"-l", "501"},   {"-l", "2x"}};
  for (const auto& arguments : bad) {
    // Fresh for each case, so an earlier message cannot pass for this one's.
    std::string error;
    EXPECT_EQ(Parse(arguments, &options, &error), ParseResult::Error) << arguments[0];
    EXPECT_FALSE(error.empty()) << arguments[0];
  }
}

}  // namespace
