// ARP questions on a link: who has an address, asked from one of our own addresses (or from
// 0.0.0.0 as a duplicate-address probe), answered by another device.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace labnet {

// Broadcasts one who-has for `target` on the link with sender address `sender` (0 for a probe)
// and listens until the deadline for an ARP packet from `target` sent by another hardware
// address. nullopt when this process may not use a packet socket (no CAP_NET_RAW); false on
// any other failure.
std::optional<bool> ARPQuestion(int ifindex, uint32_t sender, uint32_t target,
                                std::chrono::milliseconds wait);

// Whether a device answers at `address`, asked from `source` (one of this PC's addresses) on
// the source's link. False for a text that is no address or a source this PC does not hold.
// Without packet-socket rights `fallback` (the kernel's own neighbour resolution) answers when
// given.
bool AskOn(const std::string& address, const std::string& source,
           std::chrono::milliseconds wait = std::chrono::milliseconds(1000),
           const std::function<bool(const std::string&)>& fallback = nullptr);

}  // namespace labnet
