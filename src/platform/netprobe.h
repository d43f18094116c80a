// The two system facilities of the IED search: the IPv4 neighbour table (the addresses the PC
// already knows on its networks) and a TCP port probe with a short time-out.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace platform {

// The IPv4 neighbours with a link-layer address that is present and not all zero, in the
// states reachable, stale, delay or probe (learned) or permanent or noarp (static); incomplete
// and failed entries do not count. Any error gives an empty set.
std::set<std::string> Neighbours();

// The kernel's state bits (NUD_REACHABLE, NUD_FAILED, ...) of the IPv4 neighbour entry of one
// dotted address; nullopt when there is no entry, the text is no address or the table cannot be
// read.
std::optional<uint16_t> NeighbourState(std::string_view address);
// Whether a neighbour state means the address has answered: reachable, stale, delay, probe
// (each follows an answer) or a static entry.
bool NeighbourAnswered(uint16_t state);
// Whether the kernel has given up on the entry (no answer to its requests).
bool NeighbourFailed(uint16_t state);

struct ProbeResult {
  double ms = 0;  // connect time, rounded half to even to one decimal; 0 when closed
  bool open = false;
};

// Connects to host:port (IPv4 or IPv6 text) within the time-out and closes at once; nothing is
// sent. `local`, when it is a numeric address, is bound first (any other text leaves the choice
// to the system). Never throws.
ProbeResult ProbeTCP(std::string_view local, std::string_view host, int port,
                     std::chrono::milliseconds timeout = std::chrono::milliseconds(500));

}  // namespace platform
