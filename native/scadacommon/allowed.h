// Whether a master's address may connect when the gateway admits only one.
#pragma once

#include <string_view>

namespace scadacommon {

// True when `allowed` is empty, or when both texts are the same IPv4 address, each written in
// dotted form or as an IPv4-mapped IPv6 address ("::ffff:10.0.0.5"). An `allowed` that is not
// such an address admits nobody, so a typing slip never opens the gateway to everyone.
bool AddressAllowed(std::string_view allowed, std::string_view peer_address);

}  // namespace scadacommon
