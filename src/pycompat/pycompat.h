// Text rules with fixed behaviour and fixed error texts: integer parsing, the quoted form of a
// text in messages, strict UTF-8 decoding, and the wall-clock time as float seconds. All are
// pure functions, safe from any thread. Texts are UTF-8 byte strings.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "pycompat/unicode.h"
#include "pyjson/value.h"

namespace pycompat {

// A base-10 integer: white space around it, one optional sign, digits with single underscores
// between them; Unicode decimal digits and white space count like their ASCII forms. Returns
// an integer Value, or a big integer when it does not fit 64 bits. Throws a kind-1
// apperr::Error: "invalid literal for int() with base 10: " + the text's quoted form (at most
// 200 characters of it), or, for a valid text of more than 4300 digits, "Exceeds the limit
// (4300 digits) for integer string conversion: value has N digits".
pyjson::Value ParseInt(std::string_view text);

// The quoted form of a text for messages: single quotes (double ones when the text holds a '
// and no "), backslash escapes for the quote, backslash and non-printable characters. An
// invalid UTF-8 byte shows as U+FFFD.
std::string Repr(std::string_view text);
// The first n characters (code points) of Repr(text).
std::string TruncatedRepr(std::string_view text, size_t n);

// Strict UTF-8 decoding (no overlong forms, surrogates or code points above U+10FFFF); returns
// the bytes unchanged when they are valid. Throws a kind-1 apperr::Error naming the first bad
// byte run: "'utf-8' codec can't decode byte 0x%02x in position %d: %s" for a run of one byte,
// "'utf-8' codec can't decode bytes in position %d-%d: %s" for a longer one, with the reason
// "invalid start byte", "invalid continuation byte" or "unexpected end of data".
std::string DecodeUTF8(std::string_view bytes);
// DecodeUTF8 after dropping one leading UTF-8 byte-order mark (EF BB BF).
std::string DecodeUTF8Sig(std::string_view bytes);
// Decoding in which each bad byte run (as DecodeUTF8 reports them) is replaced by
// replace(run bytes). Never throws itself.
std::string DecodeUTF8With(std::string_view bytes,
                           const std::function<std::string(std::string_view)>& replace);

// The current wall-clock time as Unix seconds.
double TimeTime();

}  // namespace pycompat
