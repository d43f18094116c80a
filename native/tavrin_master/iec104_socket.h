// The TCP layer under the master's IEC 104 connection. Its connect step differs from a plain
// one: one deadline (the connect time-out) for the whole connect, a first attempt that sends a
// single SYN, one second attempt with the system's retransmissions within the same deadline,
// the rest of the deadline slept out after a failure, and a flag that tells a refused
// connection (nothing listens) from a silent host.
#pragma once

#include <memory>

#include "iec104/socket_layer.h"

namespace tavrin_master {

std::shared_ptr<iec104::SocketLayer> LinuxConnectLayer();

// Whether the last failed connect was refused by the peer. One process-wide flag: the worker
// holds at most one link, so only one connect runs at a time.
bool ConnectionRefused();

// Connect attempts made by this layer since the program started (a second attempt counts).
int ConnectAttempts();

}  // namespace tavrin_master
