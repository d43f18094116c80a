// Text rules with fixed behaviour and fixed error texts: integer parsing, the quoted form of a
// text in messages, strict UTF-8 decoding, and the wall-clock time as float seconds. All are
// pure functions, safe from any thread. Texts are UTF-8 byte strings.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "pycompat/unicode.h"
#include "pyjson/value.h"

namespace pycompat {

// How a quoted form shows a byte at which no valid UTF-8 sequence starts: as U+FFFD, or as
// \xNN (each such byte alone; the bytes after it are read afresh).
enum class BadBytes { kReplace, kHex };

// A base-10 integer: white space around it, one optional sign, digits with single underscores
// between them; Unicode decimal digits and white space count like their ASCII forms. Returns
// an integer Value, or a big integer when it does not fit 64 bits. Throws a kind-1
// apperr::Error: "invalid literal for int() with base 10: " + the text's quoted form (at most
// 200 characters of it), or, for a valid text of more than 4300 digits, "Exceeds the limit
// (4300 digits) for integer string conversion: value has N digits".
// The quoted text in the message shows bad bytes as `bad` says.
pyjson::Value ParseInt(std::string_view text, BadBytes bad = BadBytes::kReplace);

// The text of a number made plain ASCII: white space (IsSpace) taken off both ends and every
// Unicode decimal digit written as its ASCII digit; other ASCII characters stay as they are.
// nullopt when a non-ASCII character that is no digit, or an invalid UTF-8 byte, remains.
std::optional<std::string> NumberText(std::string_view text);

// A float literal without surrounding white space: one optional sign, then "inf", "infinity"
// or "nan" in any case, or digits with an optional point (at least one digit), an optional
// exponent (e, one optional sign, digits), single underscores only between digits; Unicode
// decimal digits count as ASCII ones. The nearest double, ties to even; beyond the largest
// finite double an infinity, below the smallest subnormal a zero, each with the text's sign.
// nullopt when the text is no such literal.
std::optional<double> FloatLiteral(std::string_view text);

// The quoted form of a text for messages: single quotes (double ones when the text holds a '
// and no "), backslash escapes for the quote, backslash and non-printable characters. An
// invalid UTF-8 byte shows as U+FFFD, or as \xNN with BadBytes::kHex.
std::string Repr(std::string_view text, BadBytes bad = BadBytes::kReplace);
// The text without white space (IsSpace) at either end; an invalid UTF-8 byte counts as no
// white space.
std::string_view TrimSpace(std::string_view text);

// The quoted form of Go's %q: double quotes, backslash escapes for the quote and backslash,
// \a \b \f \n \r \t \v, \xNN for other control bytes and bytes that start no UTF-8 sequence,
// \uNNNN or \UNNNNNNNN for other characters that are not printable.
std::string GoQuote(std::string_view text);
// The first n characters (code points) of Repr(text).
std::string TruncatedRepr(std::string_view text, size_t n, BadBytes bad = BadBytes::kReplace);

// The printed form of a value: None, True, False, integers in decimal, floats as FloatStr,
// texts as Repr, lists "[a, b]" and objects "{'k': v}" in their order.
std::string ReprValue(const pyjson::Value& v, BadBytes bad = BadBytes::kReplace);
// "nan", "inf", "-inf", else the shortest round-trip text ("1.0", "1e-05", "1e+16").
std::string FloatStr(double f);

// ---- Exact comparison of numbers --------------------------------------------------------------

// The exact order (-1, 0, 1) of two numbers (booleans, integers, big integers, floats), compared
// as exact rationals with the infinities above and below every finite value; nullopt when either
// side is no number or NaN.
std::optional<int> NumberCompare(const pyjson::Value& a, const pyjson::Value& b);
// Whether v is a number with low <= v <= high, compared exactly; false for non-numbers and NaN.
bool Between(const pyjson::Value& v, double low, double high);
// Equality across number kinds (true == 1 == 1.0, 2^53 + 1 != 2^53 as a float), texts by bytes,
// lists in order, objects by keys in any order. NaN equals nothing, itself included; a number
// never equals a non-number.
bool Equal(const pyjson::Value& a, const pyjson::Value& b);
// The exact integer value of a finite float that holds an integer.
pyjson::BigInt IntegralToBig(double d);
// The nearest double to an integer, ties to even; an infinity of its sign beyond the range.
double BigToDouble(const pyjson::BigInt& b);

// Strict UTF-8 decoding (no overlong forms, surrogates or code points above U+10FFFF); returns
// the bytes unchanged when they are valid. Throws a kind-1 apperr::Error naming the first bad
// byte run: "'utf-8' codec can't decode byte 0x%02x in position %d: %s" for a run of one byte,
// "'utf-8' codec can't decode bytes in position %d-%d: %s" for a longer one, with the reason
// "invalid start byte", "invalid continuation byte" or "unexpected end of data".
std::string DecodeUTF8(std::string_view bytes);
// Whether DecodeUTF8 would accept the bytes, without copying them.
bool IsValidUTF8(std::string_view bytes);
// DecodeUTF8 after dropping one leading UTF-8 byte-order mark (EF BB BF).
std::string DecodeUTF8Sig(std::string_view bytes);
// Decoding in which each bad byte run (as DecodeUTF8 reports them) is replaced by
// replace(run bytes). Never throws itself.
std::string DecodeUTF8With(std::string_view bytes,
                           const std::function<std::string(std::string_view)>& replace);

// The text without the code points for which is_space holds at both ends. Meant for valid UTF-8;
// an invalid byte counts as no space and ends the trimming on its side.
std::string_view TrimIf(std::string_view text, bool (*is_space)(char32_t));

// The form-decoding of a query part: "+" becomes a space, "%" with two hexadecimal digits the
// byte of that value (a lone or malformed "%" stays), and each byte that starts no valid UTF-8
// sequence afterwards is written back as "%" and two upper-case hexadecimal digits.
std::string UnquotePlus(std::string_view text);

// The current wall-clock time as Unix seconds.
double TimeTime();

}  // namespace pycompat
