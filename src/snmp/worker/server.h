// The request server of the SNMP engine worker: length-prefixed JSON frames on two
// descriptors, one task per request (replies leave in the order their requests finish), events
// from the agents, and shutdown of every agent when the input ends or `stop` is answered.
#pragma once

#include <string>

namespace snmp::worker {

// Serves requests from `in_fd` and writes replies and events to `out_fd` until the input ends
// (also inside a frame) or `stop` has been answered; returns "" then, or the failure that ended
// the loop: "invalid frame length N", "invalid request: ...", or the error of writing the reply
// to `stop`. Every request in flight has finished and every agent is stopped when it returns.
std::string Serve(int in_fd, int out_fd);

}  // namespace snmp::worker
