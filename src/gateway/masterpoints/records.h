// The plain records that the master list comparison takes as input: what the station gateway
// serves at one protocol address, and the SCADA master's link state.
#pragma once

#include <string>

#include "pyjson/value.h"

namespace gateway::masterpoints {

// What the station gateway serves at an address of a kind; the zero record when nothing.
struct Mapped {
  bool found = false;
  bool online = false;  // the IED is online and its signal fresh; always true for own points
  pyjson::Value value;  // the value served now
  double scale = 0;     // the point's scale, 1 when absent or no number; 0 when not found
  std::string source;   // "made-up value of the gateway", or IED name + " " + reference
};

// The SCADA master's link.
struct Link {
  bool connected = false;
  bool asked = false;  // all values have been asked for on this link
};

}  // namespace gateway::masterpoints
