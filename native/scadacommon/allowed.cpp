#include "scadacommon/allowed.h"

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

namespace scadacommon {
namespace {

std::optional<uint32_t> ParseIPv4(std::string_view text) {
  const std::string s(text);
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) return ntohl(v4.s_addr);
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1 && IN6_IS_ADDR_V4MAPPED(&v6)) {
    uint32_t tail = 0;
    std::memcpy(&tail, &v6.s6_addr[12], 4);
    return ntohl(tail);
  }
  return std::nullopt;
}

}  // namespace

bool AddressAllowed(std::string_view allowed, std::string_view peer_address) {
  if (allowed.empty()) return true;
  const std::optional<uint32_t> want = ParseIPv4(allowed);
  const std::optional<uint32_t> got = ParseIPv4(peer_address);
  return want && got && *want == *got;
}

}  // namespace scadacommon
