/*
 * Quotes, trims and checks UTF-8 text on top of one strict decoder, DecodeRune. A length of 0 from
 * it marks an invalid byte, which Quote escapes on its own, TrimSpace treats as no space and
 * ValidUTF8 rejects. DecodeRune reads the first byte unasked, so its callers test for empty text
 * before each call.
 */
#include "snmp/proto/text.h"

#include <algorithm>
#include <cstdint>
#include <span>

namespace snmp::proto {
namespace {

struct CodeRange {
  char32_t first;
  char32_t last;
};

// kPrintableRanges: general categories L, M, N, P and S, generated from ICU at build time.
#include "snmp_printable.inc"

bool IsPrintable(char32_t c) {
  if (c < 0x80) return c >= 0x20 && c < 0x7f;
  std::span<const CodeRange> ranges(kPrintableRanges);
  // Finds the first range that starts after c, so only the range before it can hold c. This needs
  // the table sorted and free of overlaps.
  auto it = std::upper_bound(ranges.begin(), ranges.end(), c,
                             [](char32_t v, const CodeRange& r) { return v < r.first; });
  return it != ranges.begin() && c <= std::prev(it)->last;
}

bool IsSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The code point at the start of `s` and its length in bytes; length 0 for an invalid
// sequence (one byte is then taken as is).
std::pair<char32_t, size_t> DecodeRune(std::string_view s) {
  const auto b0 = static_cast<uint8_t>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  size_t n;
  char32_t c;
  char32_t min;
  // C0 and C1 could only begin overlong forms and F5 upwards would pass U+10FFFF, so none of them
  // counts as a lead byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, c = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, c = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    return {b0, 0};
  }
  if (s.size() < n) return {b0, 0};
  for (size_t i = 1; i < n; ++i) {
    const auto b = static_cast<uint8_t>(s[i]);
    if ((b & 0xC0) != 0x80) return {b0, 0};
    c = (c << 6) | (b & 0x3F);
  }
  // The minimum catches overlong forms: E0 80 80 decodes to 0, which is below 0x800.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return {b0, 0};
  return {c, n};
}

void AppendHex(std::string& out, uint32_t v, int digits) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (int i = digits - 1; i >= 0; --i) out += kDigits[(v >> (4 * i)) & 15];
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    auto [c, n] = DecodeRune(text);
    if (n == 0) {
      // Here c is the raw byte. Only that byte is consumed, so valid text right after it is still
      // read normally.
      out += "\\x";
      AppendHex(out, c, 2);
      text.remove_prefix(1);
      continue;
    }
    const std::string_view raw = text.substr(0, n);
    text.remove_prefix(n);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (IsPrintable(c)) {
      out += raw;
    } else if (c == '\a') {
      out += "\\a";
    } else if (c == '\b') {
      out += "\\b";
    } else if (c == '\f') {
      out += "\\f";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\v') {
      out += "\\v";
    } else if (c < ' ' || c == 0x7f) {
      out += "\\x";
      AppendHex(out, c, 2);
    } else if (c < 0x10000) {
      out += "\\u";
      AppendHex(out, c, 4);
    } else {
      out += "\\U";
      AppendHex(out, c, 8);
    }
  }
  out += '"';
  return out;
}

std::string_view TrimSpace(std::string_view text) {
  while (!text.empty()) {
    auto [c, n] = DecodeRune(text);
    if (n == 0 || !IsSpace(c)) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    // Step back to the start of the last character (at most four bytes).
    size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<uint8_t>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    auto [c, n] = DecodeRune(text.substr(start));
    // The character must reach exactly to the end of the text. For a space followed by a stray 80,
    // the step back lands on the space, which decodes to 1 byte where 2 remain, so trimming stops.
    if (n != text.size() - start || !IsSpace(c)) break;
    text.remove_suffix(n);
  }
  return text;
}

bool ValidUTF8(std::string_view bytes) {
  while (!bytes.empty()) {
    const size_t n = DecodeRune(bytes).second;
    if (n == 0) return false;
    bytes.remove_prefix(n);
  }
  return true;
}

}  // namespace snmp::proto
