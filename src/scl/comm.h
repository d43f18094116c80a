// The station access of an IED (which access point and server the simulator serves) and its
// entries in the Communication section: the station IP address and the multicast addresses of
// its GOOSE and Sampled Values blocks. Nothing here throws: problems become warnings, a null
// address or a `problem` text. Pure functions over a parsed document, safe on any thread.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "pyjson/value.h"
#include "scl/xmldoc/xmldoc.h"

namespace scl {

using xmldoc::Element;

// The chosen station server of one IED, or why none could be chosen.
struct StationAccess {
  const Element* server = nullptr;     // the chosen `Server`, or nullptr
  std::string access_point;            // name of the chosen access point; empty with only one
  std::string ip;                      // its IPv4 address from the Communication section, or ""
  std::vector<const Element*> others;  // the other access points with a server
  std::string problem;                 // set when several servers leave no clear choice

  // "Simulates ..., the access point a SCADA uses. Not simulated: ...", or "" when no other
  // access point was left out.
  std::string Note() const;
};

// Blocks named by (ldInst, cbName), as detail::PairKey texts.
using BlockSet = std::unordered_set<std::string>;
std::string BlockKey(std::string_view ld_inst, std::string_view cb_name);

// The communication of one IED.
struct Communication {
  pyjson::Value address;                 // the `scl_address` object, or null
  std::vector<pyjson::ObjectPtr> goose;  // GOOSE address objects (from `GSE`)
  std::vector<pyjson::ObjectPtr> sv;     // Sampled Values address objects (from `SMV`)
  BlockSet refused_goose;                // GSE entries whose address was refused with a warning
  BlockSet refused_sv;
  std::vector<std::string> warnings;
};

StationAccess StationOf(const Element& root, const Element& ied);
// The `LDevice` children of the station server; without one, the `LDevice` elements of every
// access point's server.
std::vector<const Element*> StationDevices(const Element& root, const Element& ied);
// The access-point name of the station access of the first IED with that name ("" if none).
std::string StationName(const Element& root, std::string_view ied_name);
// Whether any element below e (at any depth, e itself excluded) has the tag.
bool Holds(const Element& e, std::string_view tag);
// Access-point name -> the first valid IPv4 address the Communication section gives it.
std::unordered_map<std::string, std::string> AccessAddresses(const Element& root,
                                                             std::string_view ied_name);
Communication ReadCommunication(const Element& root, std::string_view ied_name);

// The `P` parameters of an `Address` (or nullptr) by type, trimmed; a later one wins.
std::unordered_map<std::string, std::string> ReadParameters(const Element* address);
// The text when it is a dotted IPv4 address (no leading zeros, nothing trimmed), else "".
std::string IPv4(std::string_view text);
// The address object of a `GSE`/`SMV` element; nullptr with one warning appended when refused.
// label is "GOOSE" or "Sampled Values".
pyjson::ObjectPtr GseAddress(const Element& e, std::vector<std::string>& warnings,
                             std::string_view ied_name, std::string_view label);
// Whole milliseconds (ties to even) of a MinTime/MaxTime element, or null.
pyjson::Value Milliseconds(const Element* e);

}  // namespace scl
