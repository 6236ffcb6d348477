// libcurl, loaded for the version check's fetch and unloaded after it. Most
// runs fetch nothing (a build without the version file's address, or a check
// made less than eight hours before), and libcurl with what it brings (TLS in
// two flavours, HTTP/2, SSH, LDAP, Kerberos, IDN) would otherwise hold about
// 5 MB of the desktop program's memory from its start to its end.
#pragma once

#include <curl/curl.h>

struct CurlFunctions {
  CURLcode (*global_init)(long flags);
  void (*global_cleanup)();
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL* handle);
  CURLcode (*easy_setopt)(CURL* handle, CURLoption option, ...);
  CURLcode (*easy_perform)(CURL* handle);
  const char* (*easy_strerror)(CURLcode code);
};

// While one lives, libcurl is loaded and initialised (curl_global_init with
// CURL_GLOBAL_ALL); it cleans up and unloads at its end. One at a time.
class LoadedCurl {
 public:
  LoadedCurl();
  ~LoadedCurl();
  LoadedCurl(const LoadedCurl&) = delete;
  LoadedCurl& operator=(const LoadedCurl&) = delete;

  // nullptr when libcurl could not be loaded or initialised (a line said why).
  const CurlFunctions* get() const { return library_ ? &functions_ : nullptr; }

 private:
  void* library_ = nullptr;
  CurlFunctions functions_{};
};
