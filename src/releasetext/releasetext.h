// Text helpers of the update check: JSON loading from text and bytes, the indented JSON writer
// of the update state file, decimal digit values and integer parsing, two white-space sets, the
// atomic file replace and the JSON file reader. All are functions without shared state, safe
// from any thread; WriteReplace calls for one path must be serialised by the caller, since they
// share the one ".tmp" name.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "pyjson/value.h"

namespace releasetext {

// A failure with a fixed text; what() is the whole text.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Appends the value as pretty-printed JSON with two spaces of indentation per level, starting
// at `level` (members of a list or object at level + 1), without a final line feed. Keys keep
// the object's order; numbers and texts are written as in the other text forms (ASCII only).
// Throws Error "pytext: cannot encode %T" for a value outside the model (a null list or object
// pointer); the buffer is then left as it was.
std::string& AppendIndented(std::string& buffer, const pyjson::Value& value, int level = 0);

// The value 0-9 of a decimal digit: up to U+00FF only "0" to "9", above it every code point of
// the Unicode decimal-digit category. nullopt for any other code point.
std::optional<int> DigitValue(char32_t c);

// White space around integers: 9-13, 32, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028,
// U+2029, U+202F, U+205F and U+3000.
bool IntSpace(char32_t c);
// White space in texts: IntSpace plus 28-31.
bool IsSpace(char32_t c);

// A base-10 integer from UTF-8 text: IntSpace around it, one optional sign, decimal digits of
// any script with single "_" between digits, at most 4300 digits. Throws Error
// "invalid literal for int() with base 10" for anything else (invalid UTF-8 included).
pyjson::BigInt ParseInt(std::string_view text);

// Parses a JSON text with pyjson::Decode (whose pyjson::Error passes through). A text of more
// than 2 bytes starting with the UTF-8 byte-order mark throws Error
// "Unexpected UTF-8 BOM (decode using utf-8-sig)".
pyjson::Value LoadsString(std::string_view text);
// Parses JSON bytes: invalid UTF-8 throws Error "'utf-8' codec can't decode bytes"; a leading
// byte-order mark is dropped (when there are more than 2 bytes); then pyjson::Decode.
pyjson::Value LoadsBytes(std::string_view bytes);

// Writes bytes to path with every line feed as CR LF, through path + ".tmp" (mode 0666 before
// the umask) renamed over path, creating missing folders (mode 0777 before the umask). Throws
// std::filesystem::filesystem_error with the system's error; a failed rename leaves the ".tmp"
// file behind.
void WriteReplace(const std::filesystem::path& path, std::string_view bytes);

// The JSON value of a UTF-8 file, or nullopt when it cannot be read, is not valid UTF-8, starts
// with a byte-order mark or does not parse. Never throws for those.
std::optional<pyjson::Value> ReadJSON(const std::filesystem::path& path);

}  // namespace releasetext
