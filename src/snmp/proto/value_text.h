// SNMP values as the triple of type name, text and hex flag in which they cross as JSON.
#pragma once

#include <string>
#include <string_view>

#include "snmp/proto/ber.h"

namespace snmp::proto {

struct ValueTriple {
  std::string type;  // "integer", "octets", ...; empty for the exceptions
  std::string text;
  bool hex = false;
  friend bool operator==(const ValueTriple&, const ValueTriple&) = default;
};

// The value of a triple. The text is trimmed of Unicode white space first; the hex flag matters
// for "octets" only ("opaque" is always hex). Throws ParseError with the user's sentence
// ("unknown type %q", "%q is not a whole number from 0 to 4294967295", ...).
Value ParseValue(std::string_view type, std::string_view text, bool hex);

// The triple of a value: printable octets as text, other octets, opaque values and IpAddress
// values of another length than 4 as hex, exceptions with an empty type.
ValueTriple ValueText(const Value& value);

// Hexadecimal bytes: trimmed, case-insensitive, one leading "0x", blanks, ":", "-", tabs and
// line ends ignored. Throws ParseError "%q is not hex bytes such as 00 1a ff".
std::string ParseHex(std::string_view text);

// Lower-case pairs joined by one blank ("00 1a ff").
std::string FormatHex(std::string_view bytes);

// Whether bytes show as text: valid UTF-8 (after leaving out one trailing zero byte) of
// characters from U+0020 up except DEL, or tab, line feed and carriage return; false when empty.
bool Printable(std::string_view bytes);

// The tag of a value type name, or 0 for an unknown name.
uint8_t TypeTag(std::string_view type);

}  // namespace snmp::proto
