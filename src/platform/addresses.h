// The IPv4 addresses the kernel holds on the PC's interfaces.
#pragma once

#include <string>
#include <vector>

namespace platform {

struct InterfaceAddress {
  int index = 0;            // the interface's index
  std::string ip;           // dotted decimal
  int prefix = 0;           // on-link prefix length
  bool permanent = false;   // no lifetime (set by hand or by configuration); else a lease's
  bool deprecated = false;  // preferred lifetime over: never chosen as a source address
};

// The IPv4 unicast addresses of every interface, in the kernel's order. Throws
// std::runtime_error when the table cannot be read.
std::vector<InterfaceAddress> IPv4Addresses();

}  // namespace platform
