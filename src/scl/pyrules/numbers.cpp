// White space, integer and float parsing.
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include "pycompat/pycompat.h"
#include "pycompat/unicode.h"
#include "scl/pyrules/pyrules.h"
#include "scl/pyrules/utf8.h"

namespace scl::pyrules {
namespace {

using detail::DecodeRune;

[[noreturn]] void Invalid() { throw ParseError(Failure::kInvalidLiteral); }

// The digit value 0..9 of an ASCII or Unicode decimal digit, else -1.
int DigitValue(char32_t cp) {
  if (cp >= '0' && cp <= '9') return static_cast<int>(cp - '0');
  if (cp < 0x80) return -1;
  return pycompat::DecimalValue(cp);
}

int HexLetterValue(char32_t cp) {
  if (cp >= 'a' && cp <= 'f') return static_cast<int>(cp - 'a' + 10);
  if (cp >= 'A' && cp <= 'F') return static_cast<int>(cp - 'A' + 10);
  return -1;
}

// The text without the white space at both ends.
std::string_view Trim(std::string_view s) {
  while (!s.empty()) {
    auto [cp, n] = DecodeRune(s);
    if (!IsSpace(cp)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // Step back over continuation bytes to the start of the last sequence.
    size_t start = s.size() - 1;
    size_t floor = s.size() > 4 ? s.size() - 4 : 0;
    while (start > floor && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    auto [cp, n] = DecodeRune(s.substr(start));
    if (start + n != s.size()) {
      // The last byte is not the end of a valid sequence, so it reads as U+FFFD alone.
      break;
    }
    if (!IsSpace(cp)) break;
    s.remove_suffix(n);
  }
  return s;
}

struct SignedDigits {
  bool negative = false;
  std::string digits;  // ASCII digit values as characters '0'..'9', 'a'..'f'
};

// Trims, takes the sign and the base-16 prefix, and cleans the digits (cleanDigits). Throws
// the invalid literal.
SignedDigits ScanInteger(std::string_view text, int base) {
  if (base != 10 && base != 16) throw std::invalid_argument("pyrules: base must be 10 or 16");
  std::string_view s = Trim(text);
  SignedDigits out;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    out.negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (base == 16 && s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    if (!s.empty() && s[0] == '_') s.remove_prefix(1);
  }
  if (s.empty()) Invalid();
  out.digits.reserve(s.size());
  bool after_digit = false;
  while (!s.empty()) {
    auto [cp, n] = DecodeRune(s);
    s.remove_prefix(n);
    int d = DigitValue(cp);
    if (d < 0 && base == 16) d = HexLetterValue(cp);
    if (d >= 0) {
      out.digits.push_back(static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10));
      after_digit = true;
    } else if (cp == '_' && after_digit) {
      after_digit = false;
    } else {
      Invalid();
    }
  }
  if (!after_digit) Invalid();  // empty, or a trailing "_"
  return out;
}

int DigitOf(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

// The magnitude of the digits in the base, accumulated in 64-bit chunks.
pyjson::BigInt Magnitude(const std::string& digits, int base) {
  const size_t chunk = base == 10 ? 19 : 16;
  pyjson::BigInt value = 0;
  size_t i = 0;
  while (i < digits.size()) {
    size_t n = std::min(chunk, digits.size() - i);
    uint64_t part = 0;
    uint64_t scale = 1;
    for (size_t k = 0; k < n; ++k) {
      part = part * static_cast<uint64_t>(base) + static_cast<uint64_t>(DigitOf(digits[i + k]));
      scale *= static_cast<uint64_t>(base);
    }
    if (base == 16) {
      value <<= 4 * n;
    } else {
      value *= scale;
    }
    value += part;
    i += n;
  }
  return value;
}

}  // namespace

const char* ParseError::what() const noexcept {
  return failure_ == Failure::kInvalidLiteral ? kInvalidLiteral.data() : kOutsideInt64.data();
}

bool IsSpace(char32_t cp) {
  // The shared white space plus the four separators 0x1C-0x1F, which SCL texts trim as well.
  return (cp >= 0x1C && cp <= 0x1F) || pycompat::IsSpace(cp);
}

pyjson::BigInt IntBig(std::string_view text, int base) {
  SignedDigits sd = ScanInteger(text, base);
  pyjson::BigInt value = Magnitude(sd.digits, base);
  if (sd.negative) value = -value;  // minus zero stays zero
  return value;
}

int64_t Int(std::string_view text, int base) {
  SignedDigits sd = ScanInteger(text, base);
  // The magnitude may reach 2^63 when negative.
  constexpr uint64_t kLimitPositive = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  const uint64_t limit = sd.negative ? kLimitPositive + 1 : kLimitPositive;
  uint64_t magnitude = 0;
  for (char c : sd.digits) {
    uint64_t d = static_cast<uint64_t>(DigitOf(c));
    if (magnitude > (limit - d) / static_cast<uint64_t>(base)) {
      throw ParseError(Failure::kOutsideInt64);
    }
    magnitude = magnitude * static_cast<uint64_t>(base) + d;
  }
  if (!sd.negative) return static_cast<int64_t>(magnitude);
  return magnitude == kLimitPositive + 1 ? std::numeric_limits<int64_t>::min()
                                         : -static_cast<int64_t>(magnitude);
}

double Float(std::string_view text) {
  std::optional<double> value = pycompat::FloatLiteral(Trim(text));
  if (!value) Invalid();
  return *value;
}

}  // namespace scl::pyrules
