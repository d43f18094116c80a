// The fixed text and number rules of SCL attribute texts and user-entered values: white space,
// integer and float parsing, quoting of texts for messages, ISO 8601 date-times to milliseconds
// and strict UTF-8 with an optional byte-order mark.
//
// Every function is pure, keeps no state and may run on any thread at the same time. Texts are
// byte strings that are normally UTF-8; where characters are walked, a byte that starts no valid
// sequence reads as U+FFFD and is consumed alone.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "pyjson/value.h"

namespace scl::pyrules {

// The two plain failures of the number parsers. Callers tell them apart by `failure()` and word
// their own message; what() is the fixed text below.
enum class Failure { kInvalidLiteral, kOutsideInt64 };
inline constexpr std::string_view kInvalidLiteral = "invalid literal";
inline constexpr std::string_view kOutsideInt64 = "integer outside int64";

class ParseError : public std::exception {
 public:
  explicit ParseError(Failure failure) : failure_(failure) {}
  Failure failure() const { return failure_; }
  const char* what() const noexcept override;

 private:
  Failure failure_;
};

// True for U+0009..U+000D, U+001C..U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F and U+3000. "Trim" below removes these from both ends.
bool IsSpace(char32_t cp);

// An integer in base 10 or 16: trimmed, one optional sign, in base 16 an optional "0x"/"0X"
// prefix (and one "_" right behind it), then digits with single "_" between them. Unicode
// decimal digits count as ASCII digits; any number of digits. Throws ParseError
// (kInvalidLiteral); a base other than 10 or 16 is a programming error (std::invalid_argument).
pyjson::BigInt IntBig(std::string_view text, int base);

// As IntBig, and the value must fit a signed 64-bit integer, else ParseError(kOutsideInt64).
int64_t Int(std::string_view text, int base);

// A float: trimmed; "inf", "infinity" and "nan" in any case with an optional sign; otherwise a
// decimal literal (with "_" only between digits) correctly rounded to the nearest double.
// Overflow gives infinity and underflow zero without failure. Throws ParseError
// (kInvalidLiteral).
double Float(std::string_view text);

// The text quoted for a message: in double quotes when it holds a single quote and no double
// quote, else in single quotes; the quote and backslash escaped, control and unprintable
// characters written as \t \n \r \xhh \uhhhh \Uhhhhhhhh. Never fails.
std::string Repr(std::string_view text);

// Milliseconds since 1970-01-01T00:00:00 UTC of an ISO 8601 date or date-time ("Z" means
// +00:00; no offset means UTC), truncated toward zero. Throws apperr::Error of kind 1:
// "Invalid isoformat string: " + Repr(text with Z replaced), the range messages ("month must
// be in 1..12", ...) or the offset message.
int64_t ISOTimestampMillis(std::string_view text);

// The bytes as text after dropping one leading UTF-8 byte-order mark; they must be strict
// UTF-8. Throws apperr::Error of kind 1 with the position-exact "'utf-8' codec can't decode
// ..." message.
std::string DecodeUTF8Sig(std::string_view bytes);

}  // namespace scl::pyrules
