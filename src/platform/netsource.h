// Which local address this PC would send from to reach a host: the answer of the routing table
// through a connected UDP socket, with nothing sent.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace platform {

// The local IPv4 address that a datagram to host port 9 would leave from, or the empty text
// when that is unknown: no route, a name that does not resolve within the time limit, an IPv6
// destination, or any other failure. A name is resolved without a thread of the caller's being
// left waiting on it: after the limit the lookup is cancelled (or, when it is already running,
// left to finish on its own and freed then). Never throws; safe from any thread.
std::string SourceAddress(std::string_view host,
                          std::chrono::milliseconds limit = std::chrono::seconds(2));

}  // namespace platform
