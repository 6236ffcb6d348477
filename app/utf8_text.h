// Cutting 8-bit text that holds UTF-8 without splitting a character.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The length of `text`'s first `bytes` bytes after dropping a character that
// would be cut in two: moves back over at most three continuation bytes, so
// text that is not UTF-8 is still cut near `bytes`.
inline size_t Utf8CutLength(std::string_view text, size_t bytes) {
  if (text.size() <= bytes) return text.size();
  size_t cut = bytes;
  while (cut > 0 && bytes - cut < 3 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
    --cut;
  }
  return (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80 ? bytes : cut;
}

inline void CutUtf8(std::string& text, size_t bytes) {
  text.resize(Utf8CutLength(text, bytes));
}
