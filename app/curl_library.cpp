/*
 * Loads libcurl at run time and fills a table with the functions the program calls. library_
 * doubles as the success flag: it stays set only when loading, every lookup and the global
 * initialisation worked, and both get() and the destructor go by it.
 */
#include "app/curl_library.h"

#include <dlfcn.h>

#include <cstdio>

namespace {
// libcurl's soname, the same since 2006.
constexpr char kCurlLibrary[] = "libcurl.so.4";

// The pointer type comes from the table's field, so nothing checks it against the library: the
// declared signature has to match.
template <typename Function>
bool Resolve(void* library, const char* name, Function* function) {
  *function = reinterpret_cast<Function>(dlsym(library, name));
  return *function != nullptr;
}
}  // namespace

// RTLD_NOW makes an unresolved symbol fail here and not at a later call.
LoadedCurl::LoadedCurl() : library_(dlopen(kCurlLibrary, RTLD_NOW | RTLD_LOCAL)) {
  if (!library_) {
    printf("Cannot load %s: %s\n", kCurlLibrary, dlerror());
    return;
  }
  CurlFunctions& f = functions_;
  // The chain stops at the first missing name, so dlerror() below speaks of that one.
  const bool resolved = Resolve(library_, "curl_global_init", &f.global_init) &&
                        Resolve(library_, "curl_global_cleanup", &f.global_cleanup) &&
                        Resolve(library_, "curl_easy_init", &f.easy_init) &&
                        Resolve(library_, "curl_easy_cleanup", &f.easy_cleanup) &&
                        Resolve(library_, "curl_easy_setopt", &f.easy_setopt) &&
                        Resolve(library_, "curl_easy_perform", &f.easy_perform) &&
                        Resolve(library_, "curl_easy_strerror", &f.easy_strerror);
  if (!resolved || f.global_init(CURL_GLOBAL_ALL) != CURLE_OK) {
    printf("Cannot use %s: %s\n", kCurlLibrary, resolved ? "curl_global_init failed" : dlerror());
    dlclose(library_);
    // Makes get() return nullptr and keeps the destructor from cleaning up a second time.
    library_ = nullptr;
  }
}

LoadedCurl::~LoadedCurl() {
  if (!library_) return;
  // Has to run while the library's code is still mapped.
  functions_.global_cleanup();
  dlclose(library_);
}
