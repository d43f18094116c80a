// Gateway point lists: the check that every list passes before it is saved or served
// (ValidatePoints), the address cells in which points must not overlap, point ids, the set-point
// format, the typed-controls hook, and the own (made-up) points with the address allocation that
// every allocator of the point model shares. Pure functions but for the hook, which the shell
// sets once before requests are served.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gateway/values.h"

namespace gateway {

inline constexpr size_t kMaxPoints = 5000;

// One address of one address space ("ioa", "register", "discrete", "command", "analog",
// "analog_output", "single", "double").
struct Cell {
  std::string space;
  int64_t address;
  auto operator<=>(const Cell&) const = default;
};
using Cells = std::set<Cell>;

// The cells a point occupies: its address and, for a point two addresses wide (Modbus float and
// integer points, Modbus set points of a format other than int16 and uint16), the next one.
std::vector<Cell> CellsOf(std::string_view protocol, std::string_view kind, std::string_view format,
                          int64_t address);
// The text of each value (texts as they are, others printed) joined with ":".
std::string PointIDOf(const Value& ied, const Value& ref, const Value& kind);
// The point's `format` when it is a non-empty text, else the protocol's default format.
std::string SetpointFormat(std::string_view protocol, const Value& point);

// The typed (extended) controls of an IED, read for each element's `ref` and `cdc`. Set once by
// the application while it is composed; empty until then. A failure of it is ignored.
using TypedControlsHook = std::function<ListPtr(const Object& ied)>;
void SetTypedControls(TypedControlsHook hook);
// What the hook gives for the IED; nullptr while no hook is set or when it fails.
ListPtr TypedControlsOf(const Object& ied);

struct CheckedPoints {
  ListPtr points;                     // the clean points in the sent order
  std::vector<std::string> problems;  // "Point N ..." for each dropped point, then targets
};
// The clean point list and one problem per dropped point. Throws a kind-1 apperr::Error for a
// list that is no list or holds more than 5000 points, and a Crash for an unknown protocol or
// malformed IED data.
CheckedPoints ValidatePoints(std::string_view protocol, const Value& points, const List& ieds);

// ---- Own points
// ----------------------------------------------------------------------------------

// The starting value of an own point: 0.0 for "float", 1 for "double", 0 for "single",
// "integer" and "step_position"; nothing for the command kinds.
std::optional<Value> DefaultOwnValue(std::string_view kind);
// Whether the point is an object whose `source` is "manual".
bool IsOwn(const Value& point);
// The cells of every point of the list with a known kind and an integer address.
Cells UsedCells(std::string_view protocol, const Value& points);
// The first address from max(start, the protocol's lowest) whose cells are all free.
std::optional<int64_t> FreeAddress(std::string_view protocol, std::string_view kind, int64_t start,
                                   const Cells& used);
// A new own point at the first free address of its class (not added to the list). Throws the
// kind-1 "Choose IEC 104, Modbus TCP or DNP3", "Choose a point type" or "No free address is
// left for this type of point".
ObjectPtr NewOwnPoint(std::string_view protocol, std::string_view kind, const Value& points);
// The proposed list followed by copies of the current list's own points, each moved to a free
// address when a proposed point takes its own; one note per move.
std::pair<ListPtr, std::vector<std::string>> KeepOwn(std::string_view protocol,
                                                     const List& proposed, const Value& current);
// The normalised typed-in value of an own point of the kind, or the problem text (second).
std::pair<Value, std::string> OwnValue(std::string_view kind, const Value& value);

}  // namespace gateway
