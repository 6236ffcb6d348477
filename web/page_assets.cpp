/*
 * Finds a page file by exact, case-sensitive path in a linear scan.
 */
#include "web/page_assets.h"

const PageAsset* FindPageAsset(std::string_view path) {
  for (size_t i = 0; i < kPageAssetCount; ++i) {
    if (kPageAssets[i].path == path) return &kPageAssets[i];
  }
  return nullptr;
}
