// The client configuration that keeps PulseAudio's audio out of shared
// memory: which of the user's files it carries on, in libpulse's order, and
// the text libpulse reads.
#include "pulse/pulse_transport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Gives each test a directory tree of its own under the temp folder. The process id in the name
// keeps parallel runs apart; tests within one process reuse the same path, which works because
// TearDown deletes it.
class ClientConfigLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("echoplume-client-conf-" + std::to_string(getpid()));
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // The file holds a single ';' comment line, so it sets no option. The temporary stream closes at
  // the end of its statement, so the file is on disk before the path is returned.
  std::string Touch(const std::string& relative) {
    const fs::path path = root_ / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "; " << relative << "\n";
    return path.string();
  }
  // Only builds the path and creates nothing, so it can also name files that must be missing.
  std::string At(const std::string& relative) const { return (root_ / relative).string(); }

  fs::path root_;
};

struct LookupCase {
  const char* name;
  std::vector<const char*> files;  // made under the root before the lookup
  bool clientConfig;               // PULSE_CLIENTCONFIG names root/named.conf
  bool configPath;                 // PULSE_CONFIG_PATH names root/path
  std::vector<const char*> expected;
};

const LookupCase kLookups[] = {
    {"NothingAnywhere", {}, false, false, {}},
    {"SystemOnly", {"etc/client.conf"}, false, false, {"etc/client.conf"}},
    {"ConfigFolderBeforeSystem",
     {"etc/client.conf", "home/.config/pulse/client.conf"},
     false,
     false,
     {"home/.config/pulse/client.conf"}},
    {"OldDotPulseBeforeConfigFolder",
     {"home/.pulse/client.conf", "home/.config/pulse/client.conf"},
     false,
     false,
     {"home/.pulse/client.conf"}},
    {"ConfigPathInsteadOfHome",
     {"home/.pulse/client.conf", "path/client.conf"},
     false,
     true,
     {"path/client.conf"}},
    {"ConfigPathWithoutFileFallsToSystem",
     {"home/.pulse/client.conf", "etc/client.conf"},
     false,
     true,
     {"etc/client.conf"}},
    {"NamedFileAloneEvenWhenMissing", {"etc/client.conf"}, true, false, {"named.conf"}},
    {"SnippetsSortedAfterTheirFile",
     {"etc/client.conf", "etc/client.conf.d/20-b.conf", "etc/client.conf.d/01-a.conf",
      "etc/client.conf.d/notes.txt"},
     false,
     false,
     {"etc/client.conf", "etc/client.conf.d/01-a.conf", "etc/client.conf.d/20-b.conf"}},
};

TEST_F(ClientConfigLookup, FindsTheFilesLibpulseReadsInItsOrder) {
  for (const LookupCase& c : kLookups) {
    SCOPED_TRACE(c.name);
    // Files from the previous row would otherwise be found by this one. This removes the root as
    // well; Touch makes it again when a row lists files.
    fs::remove_all(root_);
    for (const char* file : c.files) Touch(file);
    const ClientConfigPlaces places{c.clientConfig ? At("named.conf") : "",
                                    c.configPath ? At("path") : "", At("home"),
                                    At("etc/client.conf")};
    std::vector<std::string> expected;
    for (const char* file : c.expected) expected.push_back(At(file));
    // Compares order as well as content: the snippet row creates 20-b.conf before 01-a.conf yet
    // expects 01-a.conf first, and notes.txt not at all.
    EXPECT_EQ(ClientConfigFiles(places), expected);
  }
}

TEST_F(ClientConfigLookup, TurnsSharedMemoryOffFirstAndIncludesReadableFilesByAbsolutePath) {
  const std::string readable = Touch("a.conf");
  const std::string unreadable = Touch("b.conf");
  chmod(unreadable.c_str(), 0);
  // Mode 0 does not stop root from reading, so the expectation further down depends on what this
  // process can really open.
  const bool rootReadsAll = access(unreadable.c_str(), R_OK) == 0;
  const std::string relative = Touch("c.conf");
  const fs::path cwd = fs::current_path();
  // Lets the bare "c.conf" resolve inside the root. The old directory is restored before the
  // check, so TearDown never deletes the current directory.
  fs::current_path(root_);
  const std::string config =
      SocketTransportConfig({readable, unreadable, At("missing.conf"), "c.conf"});
  fs::current_path(cwd);
  // missing.conf adds no line, and c.conf must appear under its full path although it was passed
  // as a relative one.
  std::string expected = "enable-shm = no\n.include " + readable + "\n";
  if (rootReadsAll) expected += ".include " + unreadable + "\n";
  expected += ".include " + relative + "\n";
  EXPECT_EQ(config, expected);
}

}  // namespace
