// The listening page's files, compiled into the program (web/page/, with the
// Opus decoder the build installs from npm): nothing is read from disk.
#pragma once

#include <cstddef>
#include <string_view>

struct PageAsset {
  std::string_view path;  // as requested: "/", "/player.js", ...
  std::string_view contentType;
  std::string_view body;
};

// Generated at build time.
extern const PageAsset kPageAssets[];
extern const size_t kPageAssetCount;

// The file served at `path` (without a query), or nullptr.
const PageAsset* FindPageAsset(std::string_view path);
