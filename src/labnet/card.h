// The lab card itself: a port-less bridge named "trevalinor-lab", aliased "Trevalinor Lab",
// without IPv6, up. Made and removed by the installer; made again by the service when a
// reboot has taken it away.
#pragma once

#include <string>

#include "platform/executor.h"

namespace labnet {

struct CardOptions {
  platform::Executor* executor = nullptr;  // runs `ip`; the system executor when null
  std::string sys_class_net = "/sys/class/net";
  std::string ipv6_conf = "/proc/sys/net/ipv6/conf";
};

// The card's identifier (its interface name's), upper case in braces.
std::string CardGUID();

// The recorded card when the recorded GUID names the port-less bridge; throws
// labnet::Error(kErrNoCard) otherwise.
std::string FindCard(const std::string& recorded, const CardOptions& options);
// Makes the bridge; its identifier. Throws std::runtime_error with `ip`'s reason.
std::string CreateCard(const CardOptions& options);
// Sets the alias, turns IPv6 off and brings the card up. Throws std::runtime_error with
// "the card's settings could not be set: " and the reason.
void ConfigureCard(const CardOptions& options);
// Deletes the card the GUID names: nothing when no interface has it; refused
// ("that adapter is not a loopback card; it was not removed") when the interface is
// not the port-less bridge.
void RemoveCard(const std::string& guid, const CardOptions& options);

}  // namespace labnet
