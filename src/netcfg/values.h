// The value and text rules of the network set-up: the value text of a decoded value, truth,
// integers, field readers, white space and line splitting. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "pyjson/value.h"

namespace netcfg {

// A decoded answer of the wrong shape. Not an apperr::Error on purpose: the HTTP layer answers
// it as an unexpected internal failure.
class PyCrash : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// None, True, False, integers, floats ("1.0", "nan", "inf"), texts quoted by StringRepr, lists
// "[a, b]" and objects "{'k': v}" in insertion order.
std::string PyRepr(const pyjson::Value& v);
// The float text with "nan", "inf" and "-inf".
std::string FloatRepr(double f);
// A text in single quotes (double ones when it holds ' and no "), with \\, \t, \n, \r, \xNN,
// \uNNNN and \UNNNNNNNN for what is not printable; a bad UTF-8 byte reads as U+FFFD.
std::string StringRepr(std::string_view text);

// Null, false, 0, 0.0, "", [] and {} are false; everything else (NaN included) is true.
using pyjson::Truthy;

// The integer of an integer value (64-bit or big); booleans, floats and texts are none.
std::optional<pyjson::BigInt> PyInt(const pyjson::Value& v);
// Whether v is an integer with low <= v <= high.
bool PyIntIn(const pyjson::Value& v, int64_t low, int64_t high);

// A text member as it is, any other member in its value text, a missing one the default.
std::string Field(const pyjson::Object& o, std::string_view key, std::string_view def = "");
// The member when it is an integer inside 64 bits.
std::optional<int64_t> IntField(const pyjson::Object& o, std::string_view key);
// The text form of any value: a text as it is, anything else PyRepr.
std::string TextOf(const pyjson::Value& v);

// The text with ASCII letters in upper / lower case (GUIDs, rule names, kind words).
std::string AsciiUpper(std::string text);
std::string AsciiLower(std::string text);

// U+0009-U+000D, U+001C-U+0020, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F,
// U+205F and U+3000.
bool PyIsSpace(char32_t c);
// The text without PyIsSpace characters at both ends.
std::string PyStrip(std::string_view text);

// The lines of a text, split at U+000A-U+000D, U+001C-U+001E, U+0085, U+2028 and U+2029 (CR LF
// is one break); no empty line after a final break. Bad UTF-8 bytes read as U+FFFD.
std::vector<std::string> PySplitlines(std::string_view text);
// The last line of the stripped text, or def when it has none.
std::string LastLine(std::string_view text, std::string_view def);
// Every line stripped, the empty ones dropped.
std::vector<std::string> NonEmptyLines(std::string_view text);

}  // namespace netcfg
