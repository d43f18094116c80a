// Text helpers shared by the SNMP code of both programs: the quoted form of a text in messages,
// Unicode white-space trimming and UTF-8 checks.
#pragma once

#include <string>
#include <string_view>

namespace snmp::proto {

// The text in double quotes with backslash escapes: \" and \\, \a \b \f \n \r \t \v, \xNN for
// other control characters, DEL and bytes that are not valid UTF-8, \uNNNN or \UNNNNNNNN for
// other characters that are not printable (printable: letters, marks, numbers, punctuation,
// symbols and the ASCII space).
std::string Quote(std::string_view text);

// The text without leading and trailing Unicode white space (tab, line feed, vertical tab, form
// feed, carriage return, U+0085, U+00A0 and the space separators, line and paragraph separators).
std::string_view TrimSpace(std::string_view text);

// Whether the bytes are valid UTF-8 (no surrogates, no overlong forms, at most U+10FFFF).
bool ValidUTF8(std::string_view bytes);

}  // namespace snmp::proto
