// Lower-case hexadecimal text of bytes. Pure function, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace base {

// Two lower-case hexadecimal digits per byte, high nibble first.
std::string HexLower(std::string_view bytes);

}  // namespace base
