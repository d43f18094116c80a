#include "httpapi/settings.h"

#include <string_view>

namespace httpapi {

namespace {

constexpr uint8_t Nibble(char c) {
  return static_cast<uint8_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
}

constexpr std::array<uint8_t, 32> ParseKey(std::string_view hex) {
  std::array<uint8_t, 32> key{};
  for (size_t i = 0; i < key.size(); ++i) {
    key[i] = static_cast<uint8_t>(Nibble(hex[2 * i]) << 4 | Nibble(hex[2 * i + 1]));
  }
  return key;
}

constexpr std::string_view kPackageKeyHex = TRV_PACKAGE_KEY;
static_assert(kPackageKeyHex.size() == 64, "TRV_PACKAGE_KEY must be 64 hexadecimal digits");

}  // namespace

const std::array<uint8_t, 32>& PackageKey() {
  static constexpr std::array<uint8_t, 32> kKey = ParseKey(kPackageKeyHex);
  return kKey;
}

std::string_view DefaultDevToken() { return TRV_DEV_TOKEN; }
std::string_view DevSigningSecret() { return TRV_DEV_SIGNING_SECRET; }

}  // namespace httpapi
