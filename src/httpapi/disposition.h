// Content-Disposition values for downloads, and the percent and header quoting they use.
#pragma once

#include <string>
#include <string_view>

namespace httpapi {

// type + "; filename=" + the quoted name; a name with bytes above 0x7F gets its ASCII part there
// and the whole name as filename*=UTF-8''... as well. Bytes below 0x20 and 0x7F become "_".
std::string ContentDisposition(std::string_view type, std::string_view name);
// "" for the empty text, the text itself when it is all token characters, else the text in
// double quotes with backslash escapes.
std::string QuoteHeaderValue(std::string_view text);
// Keeps ASCII letters, digits, "_.-~" and the extra safe characters; every other byte becomes
// %XX with upper-case digits.
std::string PercentQuote(std::string_view text, std::string_view safe);

}  // namespace httpapi
