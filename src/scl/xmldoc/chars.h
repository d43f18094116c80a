// Internal: the scanner's view of characters: UTF-8 decoding into the four classes the scanner
// distinguishes, the XML name-character categories, and the quoted form used in the refusal of
// an entity declaration.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace scl::xmldoc::detail {

enum class CharClass : uint8_t { kEnd, kValid, kInvalid, kCut };

struct Char {
  char32_t cp = 0;
  size_t size = 0;
  CharClass cls = CharClass::kEnd;
};

// The character at off: kEnd at or beyond the end; bytes below 0x80 are valid except the
// controls other than tab, line feed and carriage return; otherwise one shortest-form UTF-8
// sequence (U+FFFE and U+FFFF invalid), kCut when the text ends inside a correct beginning of
// a sequence (size reaching to the end), else kInvalid of size 1.
Char At(std::string_view text, size_t off);

// Name characters: below 0x80 the ASCII letters and "_" start a name, and digits, "-" and "."
// continue one (":" is neither; the callers treat colons). Above: a name start is a character of
// the categories L or Nl (Unicode 15.0), never U+3400-U+4DBF, U+9FA6-U+9FFF or above U+FFFF; a
// name character is a name start, U+00B7 or a character of Mn, Mc, Nd or Lm.
inline constexpr uint8_t kNameStartBit = 1;
inline constexpr uint8_t kNameCharBit = 2;
// The bits of a code point from U+0080 up.
uint8_t NonASCIINameFlags(char32_t c);

inline uint8_t NameFlags(char32_t c) {
  if (c < 0x80) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') {
      return kNameStartBit | kNameCharBit;
    }
    return (c >= '0' && c <= '9') || c == '-' || c == '.' ? kNameCharBit : 0;
  }
  return NonASCIINameFlags(c);
}
inline bool IsNameStart(char32_t c) { return (NameFlags(c) & kNameStartBit) != 0; }
inline bool IsNameChar(char32_t c) { return (NameFlags(c) & kNameCharBit) != 0; }

// Appends the UTF-8 form of a code point (at most U+10FFFF).
void AppendUTF8(std::string& out, char32_t c);

// The text quoted for a message: in double quotes when it holds a single quote and no double
// quote, else in single quotes; the quote and backslash escaped, control and unprintable
// characters as \t \n \r \xhh \uhhhh \Uhhhhhhhh. An invalid byte reads as U+FFFD.
std::string Repr(std::string_view text);

}  // namespace scl::xmldoc::detail
