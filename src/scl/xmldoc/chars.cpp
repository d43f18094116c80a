#include "scl/xmldoc/chars.h"

#include <algorithm>
#include <array>
#include <span>

namespace scl::xmldoc::detail {
namespace {

struct CodeRange {
  char32_t first;
  char32_t last;
};

#include "xml_name_tables.inc"

bool InRanges(std::span<const CodeRange> ranges, char32_t c) {
  auto it = std::upper_bound(ranges.begin(), ranges.end(), c,
                             [](char32_t v, const CodeRange& r) { return v < r.first; });
  return it != ranges.begin() && c <= std::prev(it)->last;
}

using FlagTable = std::array<uint8_t, 0x10000>;

FlagTable BuildNameFlags() {
  FlagTable flags{};
  auto mark = [&](std::span<const CodeRange> ranges, uint8_t bits) {
    for (const CodeRange& r : ranges) {
      for (char32_t c = r.first; c <= r.last && c < 0x10000; ++c) flags[c] |= bits;
    }
  };
  mark(kNameStartRanges, kNameStartBit);
  // CJK Unified Ideographs Extension A and the end of the URO block were not letters in the
  // older Unicode tables that XML names were first defined by.
  for (char32_t c = 0x3400; c <= 0x4DBF; ++c) flags[c] = 0;
  for (char32_t c = 0x9FA6; c <= 0x9FFF; ++c) flags[c] = 0;
  for (uint8_t& f : flags) {
    if (f & kNameStartBit) f |= kNameCharBit;
  }
  mark(kNameCharRanges, kNameCharBit);
  flags[0xB7] |= kNameCharBit;
  for (char32_t c = 0; c < 0x80; ++c) flags[c] = 0;  // ASCII is decided by NameFlags itself
  return flags;
}

const FlagTable& NameFlagTable() {
  static const FlagTable table = BuildNameFlags();
  return table;
}

// Built when the program starts, not on the first parse.
[[maybe_unused]] const FlagTable& kStartupTable = NameFlagTable();

bool IsPrintable(char32_t c) { return c == 0xFFFD || InRanges(kPrintableRanges, c); }

void AppendHex(std::string& out, char32_t c, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 0xF];
}

}  // namespace

uint8_t NonASCIINameFlags(char32_t c) { return c < 0x10000 ? NameFlagTable()[c] : 0; }

Char At(std::string_view text, size_t off) {
  const size_t n = text.size();
  if (off >= n) return {0, 0, CharClass::kEnd};
  auto b = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char c0 = b(off);
  if (c0 < 0x80) {
    const bool ok = c0 >= 0x20 || c0 == '\t' || c0 == '\n' || c0 == '\r';
    return {c0, 1, ok ? CharClass::kValid : CharClass::kInvalid};
  }
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    need = 2;
    cp = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    need = 3;
    cp = c0 & 0x0F;
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    need = 4;
    cp = c0 & 0x07;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    return {0, 1, CharClass::kInvalid};
  }
  const size_t have = std::min(need, n - off);
  for (size_t i = 1; i < have; ++i) {
    const unsigned char c = b(off + i);
    if (c < lo || c > hi) return {0, 1, CharClass::kInvalid};
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (c & 0x3F);
  }
  if (have < need) return {0, have, CharClass::kCut};
  if (cp == 0xFFFE || cp == 0xFFFF) return {cp, need, CharClass::kInvalid};
  return {cp, need, CharClass::kValid};
}

void AppendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string Repr(std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  const char quote = has_single && !has_double ? '"' : '\'';
  std::string out;
  out.reserve(text.size() + 2);
  out += quote;
  for (size_t i = 0; i < text.size();) {
    Char ch = At(text, i);
    char32_t c = ch.cp;
    size_t size = ch.size;
    // A byte that starts no sequence reads as U+FFFD and is consumed alone (At gives it code
    // point 0); controls, U+FFFE and U+FFFF keep their code points and are escaped below.
    const bool bad_byte = static_cast<unsigned char>(text[i]) >= 0x80 && c < 0x80;
    if (ch.cls == CharClass::kCut || (ch.cls == CharClass::kInvalid && bad_byte)) {
      c = 0xFFFD;
      size = 1;
    }
    i += size;
    if (c == static_cast<char32_t>(quote) || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      AppendHex(out, c, 2);
    } else if (c < 0x7F || IsPrintable(c)) {
      AppendUTF8(out, c);
    } else if (c <= 0xFF) {
      out += "\\x";
      AppendHex(out, c, 2);
    } else if (c <= 0xFFFF) {
      out += "\\u";
      AppendHex(out, c, 4);
    } else {
      out += "\\U";
      AppendHex(out, c, 8);
    }
  }
  out += quote;
  return out;
}

}  // namespace scl::xmldoc::detail
