// Points into and out of the SCADA master's list besides typing them: the station gateway's
// list copied in (each copy linked to the gateway point it came from), and the list as a CSV
// file for the user. Pure functions, safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/masterpoints/points.h"

namespace gateway::masterpoints {

struct FromGatewayResult {
  std::vector<Result> rows;        // the planned points
  std::vector<std::string> notes;  // points already there and points left out
};
// The gateway's points of the protocol as planned master points, each with its from link.
// ied_names maps IED id to name. Never fails: a refused point becomes a note.
FromGatewayResult FromGateway(std::string_view protocol, const List& gateway_points,
                              const List& current,
                              const std::map<std::string, std::string, std::less<>>& ied_names);

struct FromLink {
  std::string protocol;
  int64_t address = 0;
  std::string kind;
  bool linked = false;
};
// The point's from link; linked is false when it has none.
FromLink FromOf(const Value& point);

// The shortest text that reads back as the same float: plain decimal for decimal exponents
// from -4 to 5, else mantissa, "e", sign and at least two exponent digits. Non-numbers are 0.
std::string NumberText(const Value& value);

// The list as CSV: byte order mark, header, one LF-ended record per point object.
std::string ExportCSV(std::string_view protocol, const List& points);

}  // namespace gateway::masterpoints
