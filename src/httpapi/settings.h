// Values fixed by the build (CMake cache settings), shared with the tools that need them.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace httpapi {

// The 32-byte key that scrambles frontend.pak; the package writer uses the same value.
const std::array<uint8_t, 32>& PackageKey();
// Developer mode only: the default developer token and the fixed cookie signing secret.
std::string_view DefaultDevToken();
std::string_view DevSigningSecret();

}  // namespace httpapi
