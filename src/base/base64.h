// Standard Base64 (RFC 4648 section 4, "+" and "/") as files travel inside JSON bodies: the
// encoder and the strict decoder that an upload must pass. Pure function, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base {

// The standard Base64 text of the bytes, padded with "=", on one line.
std::string Base64Encode(std::string_view bytes);

// The bytes of standard Base64 text with its "=" padding. CR and LF anywhere are skipped (a
// text wrapped at 76 columns decodes); any other byte outside the alphabet, a length that is
// no multiple of four, padding before the end or more than two "=" give nullopt. The empty
// text is the empty byte string.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace base
