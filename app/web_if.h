// The HTTP client of the version check: fetches the published version text
// and decides whether the user should hear about it.
//
// On libcurl's easy interface, over HTTPS only: certificate and host name
// checks stay on (libcurl's defaults), redirects and the address of a frame
// page may lead only to HTTPS addresses, and a body over kMaxBodyBytes
// aborts the transfer. Checks are spaced by the settings VersionCheckTime and
// VersionCheckResponse. One instance per check, on the check's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class WebIf {
 public:
  static constexpr uint32_t kMaxBodyBytes = 64 * 1024;
  // A start within this many minutes after the last check makes no request.
  static constexpr int kCheckSpacingMinutes = 480;

  // versionFileUrl: the HTTPS address of the version file. caFile: a file of
  // trusted certificates instead of the system's, or empty.
  explicit WebIf(std::string versionFileUrl, std::string caFile = {});

  // True when the user should be told of a new version: the published text
  // differs from `current` and from the last one the user was told of.
  bool checkVersion(const char* current);

  // libcurl's write callback: appends the bytes to responseText. 0 (which
  // aborts the transfer) when the body would grow over kMaxBodyBytes.
  static size_t OnVersionData(char* bytes, size_t size, size_t count, void* webIf);

  std::string responseText;     // the body so far; c_str() is its NUL-terminated text
  uint32_t responseLength = 0;  // bytes of body in responseText

 private:
  // The address of a frame page's frame, or empty when the body is none.
  std::string FrameAddress() const;

  std::string versionFileUrl_;
  std::string caFile_;
};
