// The value and text rules that the device tools share with the gateway, master and SNMP
// services: the general-format float text, the truth rule, the number readers with their fixed
// messages, the quoted text form, the trimming white space, capitalisation of labels, numeric
// views of values and equality across kinds. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "pyjson/value.h"

namespace tools::pytext {

using pyjson::Value;

// The failure of the two number readers; what() is the text alone.
class ValueError : public std::exception {
 public:
  explicit ValueError(std::string text) : text_(std::move(text)) {}
  const std::string& Text() const { return text_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

// printf's %.<p>g of x ("1e+06", "0.0001", "-0"); a precision of 0 counts as 1; NaN is "nan",
// the infinities "inf" and "-inf". Locale-free.
std::string FormatG(int p, double x);

// The trimming white space: U+0009-U+000D, U+001C-U+0020, U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool IsSpace(char32_t c);
// The text without IsSpace characters at both ends.
std::string_view Trim(std::string_view text);

// False for null, false, 0, 0.0, -0.0, "", [] and {}; true for everything else, NaN included.
using pyjson::Truthy;

// The first character in upper case and the rest in lower case (simple Unicode mappings).
std::string Capitalize(std::string_view text);

// A base-10 integer text: number white space around it, one optional sign, digits (Unicode
// decimal digits too) with single underscores between them. An integer Value, or a big
// integer outside 64 bits. Throws ValueError "invalid literal for int() with base 10: " + the
// first 200 characters of ReprString(text), or the 4300-digit limit text.
Value ParseInt(std::string_view text);
// A float text: number white space around it, one optional sign, inf/infinity/nan in any
// case, or a decimal literal with single underscores between digits; overflow gives ±inf and
// underflow ±0. Throws ValueError "could not convert string to float: " + ReprString(text).
double ParseFloat(std::string_view text);

// The quoted text form: None, True, False, integers, floats ("1.0", "nan", "1e+16"), texts by
// ReprString, "[a, b]" and "{'k': v}" in order.
std::string Repr(const Value& v);
// A text in single quotes (double ones when it holds a ' and no "), with \\, \t, \n, \r, \xNN,
// \uNNNN and \UNNNNNNNN escapes for what is not printable, and \xNN for each byte at which no
// valid UTF-8 sequence starts.
std::string ReprString(std::string_view text);
// Printable: U+0020 and the general categories L, M, N, P and S.
bool Printable(char32_t c);

// The 64-bit value of an integer (or big integer inside 64 bits) or a Boolean (1 and 0);
// nullopt for everything else, integral floats included.
std::optional<int64_t> Int64(const Value& v);
// Whether v is an integer (not a Boolean, not a float) with lo <= v <= hi.
bool IntIn(const Value& v, int64_t lo, int64_t hi);
// A float as itself, a big integer as its nearest double (±inf beyond the range), otherwise
// Int64 as a double; nullopt for non-numbers.
std::optional<double> Float(const Value& v);

// Equality across kinds: numbers exactly (1 == 1.0 == true, NaN equals nothing), texts by
// bytes, lists by position, objects by members in any order; a number never equals a text.
bool Equal(const Value& a, const Value& b);

}  // namespace tools::pytext
