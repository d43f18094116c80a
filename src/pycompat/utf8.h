// Walking UTF-8 text one code point at a time.
#pragma once

#include <cstddef>
#include <string_view>

namespace pycompat {

struct Rune {
  char32_t cp;
  size_t size;  // bytes consumed, at least 1 for a non-empty text
};

// The first code point of a non-empty text. A byte that starts no valid sequence (overlong
// forms, surrogates and values above U+10FFFF included) reads as U+FFFD and is consumed alone.
inline Rune DecodeRune(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  constexpr Rune kBad{0xFFFD, 1};
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    need = 1;
    cp = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    need = 2;
    cp = c0 & 0x0F;
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    need = 3;
    cp = c0 & 0x07;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    return kBad;
  }
  if (s.size() <= need) return kBad;
  for (size_t i = 1; i <= need; ++i) {
    const unsigned char c = b(i);
    if (c < lo || c > hi) return kBad;
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (c & 0x3F);
  }
  return {cp, need + 1};
}

}  // namespace pycompat
