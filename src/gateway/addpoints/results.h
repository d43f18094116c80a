// New gateway points, one checked row each: points from ticked references of one IED (with the
// status point of each command when asked), runs of own (made-up) points, and the builder, naming
// and batch check that the pasted rows and the proposal share. Nothing here changes the project
// or fails: every refusal is a row's problem, a lower-case phrase without a full stop.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "gateway/addpoints/index.h"
#include "gateway/values.h"

namespace gateway::addpoints {

inline constexpr size_t kNameChars = 120;  // names and descriptions of new points
inline constexpr int64_t kMaxOwnRange = 1000;

// One pasted or uploaded row: six trimmed texts.
struct Row {
  std::string name, type, ied, point, address, scale;
  // Stores the trimmed text under a column key ("name", "type", "ied", "point", "address",
  // "scale"); any other key is ignored.
  void Set(std::string_view key, std::string_view text);
  bool Empty() const;
  ObjectPtr JSON() const;
};

// One reference picked by the user.
struct Pick {
  std::string ref;
  std::string name;  // a typed description; may be empty
  int64_t address = 0;
  bool has_address = false;  // without it an address is allocated
};

// One checked row of a batch of new points.
struct Result {
  int64_t number = 0;        // the pick's or point's position from 1; a pasted row's line number
  ObjectPtr point;           // also when the row has a problem
  std::string problem;       // empty when the row can be added
  std::string status_for;    // on a status row: the command point's id
  std::optional<Row> cells;  // the pasted row
};

// Points for the picked references of one IED and one kind, with a status row after each command
// when with_status is set; then the batch check against the gateway's point rules.
std::vector<Result> FromIED(std::string_view protocol, const IED& ied, std::string_view kind,
                            const std::vector<Pick>& picks, bool with_status, const Value& current,
                            const List& ieds);
// count own points of the kind from the first address on, named "<name> <position>".
std::vector<Result> OwnRange(std::string_view protocol, std::string_view kind, int64_t count,
                             int64_t first, std::string_view name, const Value& current);

// {"number", "point", "problem", "status_for" when set, "cells" when the row has them} per row.
ListPtr JSON(const std::vector<Result>& rows);
// At least one row and no row with a problem.
bool OK(const std::vector<Result>& rows);
ListPtr Points(const std::vector<Result>& rows);

// ---- Shared by the pasted rows and the proposal ----

// The text cut to its first n code points.
std::string Head(std::string_view text, size_t n);
// The given name cut, else the IED's description of the reference cut, else its short name.
std::string NameOf(const IED& ied, std::string_view ref, std::string_view given);
// Why the reference cannot serve a point of the kind; "" when it can.
std::string FitProblem(const IED& ied, std::string_view kind, std::string_view ref);
// The catalogue name of the kind, or the kind itself.
std::string TypeName(std::string_view protocol, std::string_view kind);
// {id, kind, ied, ref, address, scale, description, ied_name, ied_role, monitor_only}.
ObjectPtr IEDPoint(const IED& ied, std::string_view kind, std::string_view ref,
                   std::string_view description, int64_t address, double scale);
// Each point's id with its integer address.
std::unordered_map<std::string, int64_t> AddressesByID(const Value& points);
// When no row has a problem: the gateway's point rules over all rows' points, each problem put
// on the row it names (the first row when it names none); a failure as a whole on the first row.
void CheckWithEngine(std::string_view protocol, std::vector<Result>& rows, const List& ieds);
// The first free own number: one above the largest n of the list's "own:<n>" ids, at least 1.
int64_t NextOwnNumber(const Value& points);

}  // namespace gateway::addpoints
