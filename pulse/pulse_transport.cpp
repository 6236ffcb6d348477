/*
 * Builds a client configuration in memory and makes libpulse read it through an environment
 * variable. UseSocketTransport collects the places to search, ClientConfigFiles picks the files
 * libpulse would have read, and SocketTransportConfig turns them into include lines after the
 * shared memory setting. If the memory file cannot be made or filled, the environment stays as it
 * was.
 */
#include "pulse/pulse_transport.h"

#include <pwd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "ui/diagnostics.h"

namespace {
constexpr char kGlobalClientConfig[] = "/etc/pulse/client.conf";

std::string Variable(const char* name) {
  const char* value = getenv(name);
  return value ? value : "";
}

std::string HomeFolder() {
  const std::string home = Variable("HOME");
  if (!home.empty()) return home;
  const passwd* user = getpwuid(getuid());
  return user && user->pw_dir ? user->pw_dir : "";
}

bool Exists(const std::string& path) {
  std::error_code error;
  return std::filesystem::exists(path, error);
}

// The configuration file libpulse opens, or empty when it opens none.
std::string MainClientConfig(const ClientConfigPlaces& places) {
  // Returned without a check that it exists; SocketTransportConfig later drops it if it cannot be
  // read.
  if (!places.clientConfig.empty()) return places.clientConfig;
  std::vector<std::string> user;
  // A set configPath rules out the home folder even when it holds no client.conf; the search then
  // goes on to the global file.
  if (!places.configPath.empty()) {
    user.push_back(places.configPath + "/client.conf");
  } else if (!places.home.empty()) {
    user.push_back(places.home + "/.pulse/client.conf");
    user.push_back(places.home + "/.config/pulse/client.conf");
  }
  for (const std::string& file : user) {
    if (Exists(file)) return file;
  }
  return Exists(places.global) ? places.global : "";
}

std::vector<std::string> Snippets(const std::string& file) {
  std::vector<std::string> snippets;
  std::error_code error;
  // With the error code, a missing folder gives an empty loop instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator(file + ".d", error)) {
    if (entry.path().extension() == ".conf") snippets.push_back(entry.path().string());
  }
  // Directory order is unspecified, and a later file overrides settings of an earlier one.
  std::sort(snippets.begin(), snippets.end());
  return snippets;
}
}  // namespace

ClientConfigPlaces ProcessClientConfigPlaces() {
  return {Variable("PULSE_CLIENTCONFIG"), Variable("PULSE_CONFIG_PATH"), HomeFolder(),
          kGlobalClientConfig};
}

std::vector<std::string> ClientConfigFiles(const ClientConfigPlaces& places) {
  const std::string main = MainClientConfig(places);
  if (main.empty()) return {};
  std::vector<std::string> files{main};
  for (std::string& snippet : Snippets(main)) files.push_back(std::move(snippet));
  return files;
}

std::string SocketTransportConfig(const std::vector<std::string>& files) {
  std::string config = "enable-shm = no\n";
  for (const std::string& file : files) {
    // A line break in the path would split the include directive in two.
    if (file.find('\n') != std::string::npos || access(file.c_str(), R_OK) != 0) continue;
    // libpulse resolves a relative include against the including file's folder.
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(file, error);
    if (!error) config += ".include " + absolute.string() + "\n";
  }
  return config;
}

void UseSocketTransport() {
  // A second run would find PULSE_CLIENTCONFIG already set to the memory file and include that. A
  // failed first run counts as done too and is not retried.
  static std::once_flag once;
  std::call_once(once, [] {
    const std::string config =
        SocketTransportConfig(ClientConfigFiles(ProcessClientConfigPlaces()));
    const int file = memfd_create("echoplume-pulse-client.conf", 0);
    if (file < 0) {
      Print(
          "PulseAudio: no memory file for the client configuration; audio stays in shared "
          "memory\n");
      return;
    }
    if (write(file, config.data(), config.size()) != static_cast<ssize_t>(config.size())) {
      Print("PulseAudio: could not write the client configuration; audio stays in shared memory\n");
      close(file);
      return;
    }
    // The descriptor is left open because the path, such as /proc/self/fd/5 for descriptor 5,
    // works only while it is. Opening that path starts reading at the beginning, so no rewind is
    // needed after the write.
    setenv("PULSE_CLIENTCONFIG", ("/proc/self/fd/" + std::to_string(file)).c_str(), 1);
  });
}
