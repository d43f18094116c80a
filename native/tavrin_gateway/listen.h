// Sentences for a protocol server that cannot open its listening socket.
#pragma once

#include <cstdint>
#include <string>

namespace tavrin_gateway {

// "Could not listen on " + address + ":" + port and what to do, by Windows Sockets code
// (10013, 10048, 10049; any other, 0 included, names the code). Pure.
std::string DescribeListenError(const std::string& address, int32_t port, int32_t code);

// A trial bind (SO_REUSEADDR, never listening) of a dotted IPv4 address: 0 when it succeeds or
// cannot be tried (not an IPv4 address, no socket), else the Windows Sockets code of the bind.
int32_t ProbeListen(const std::string& address, int32_t port);

}  // namespace tavrin_gateway
