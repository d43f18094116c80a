// Sentences for a protocol server that cannot open its listening socket.
#pragma once

#include <cstdint>
#include <string>

namespace tavrin_gateway {

// "Could not listen on " + address + ":" + port and what to do, by the errno of the failed
// socket, bind or listen: access refused (EACCES, EPERM), address in use (EADDRINUSE) and
// address not available (EADDRNOTAVAIL) have sentences of their own; any other errno is named
// by this system's text for it, and 0 (nothing known) as "error 0". Pure and thread safe.
std::string DescribeListenError(const std::string& address, int32_t port, int sys_errno);

// A trial bind (SO_REUSEADDR, never listening) of a dotted IPv4 address: 0 when it succeeds or
// cannot be tried (not an IPv4 address, no socket), else the errno of the bind.
int ProbeListen(const std::string& address, int32_t port);

}  // namespace tavrin_gateway
