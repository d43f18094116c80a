// The SCADA master's own point list: the rules every list point obeys (CheckPoint), the check
// of a whole list before it is saved (Validate), the cells a point occupies, command
// descriptions, engineering texts of received values, the list and IED-check flag in the master
// section, and the Modbus read ranges worked out from a list (PollRanges). Pure functions over
// JSON values with constant tables; safe from any thread. GiveIDs changes the points it is given.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "gateway/addpoints/catalog.h"
#include "pyjson/value.h"

namespace gateway::masterpoints {

using addpoints::MasterType;
using pyjson::List;
using pyjson::ListPtr;
using pyjson::Object;
using pyjson::ObjectPtr;
using pyjson::Value;

inline constexpr size_t kMaxPoints = 5000;

// The fixed facts of a master protocol.
struct ProtocolFacts {
  std::string_view key;
  std::string_view name;          // display name
  std::string_view address_word;  // "IOA", "index", "address"
  int64_t lowest;
  int64_t highest;
};
// The facts of "iec104", "dnp3" or "modbus"; nullptr for anything else.
const ProtocolFacts* FactsOf(std::string_view protocol);
// The display name of a protocol ("IEC 104"); empty for an unknown one.
std::string_view ProtocolName(std::string_view protocol);

// One cell of an address space that a point occupies.
struct Cell {
  std::string space;
  int64_t address = 0;
  bool operator==(const Cell&) const = default;
};
struct CellHash {
  size_t operator()(const Cell& c) const {
    return std::hash<std::string>()(c.space) ^
           (std::hash<int64_t>()(c.address) * 0x9e3779b97f4a7c15ULL);
  }
};

// Cell -> the position (from 1) of the point that occupies it; the first claimer keeps a cell.
class Use {
 public:
  // The position recorded for the first of the cells that is taken; 0 when none is.
  size_t Taken(const std::vector<Cell>& cells) const;
  // Records each cell not yet in the map with the position.
  void Claim(const std::vector<Cell>& cells, size_t position);

 private:
  std::unordered_map<Cell, size_t, CellHash> cells_;
};

// One checked row of a batch of new points.
struct Result {
  int64_t number = 0;
  Value point;          // the normalised point, or the point as given when it failed
  std::string problem;  // empty when the row is fine
  ObjectPtr cells;      // the row's cell texts for pasted or uploaded rows; null otherwise
};

// One received value as the list functions read it.
struct Received {
  ObjectPtr row;
  std::string key;
  std::string group;
  int64_t address = 0;
  std::string type;
};

// The outcome of CheckPoint: exactly one of point and problem is set.
struct Checked {
  ObjectPtr point;
  std::string problem;
};

// The space of a point's cells for a protocol and master type: "ioa" for IEC 104, the table
// for Modbus, the group for DNP3 ("crob" or "analog_command" for output commands).
std::string Space(std::string_view protocol, const MasterType& type);

// The point as sent made normal, or the lower-case problem that stops it. Never throws.
Checked CheckPoint(std::string_view protocol, const Value& point);
// The list as sent, every point normalised and given an id. Throws a kind-1 apperr::Error.
ListPtr Validate(std::string_view protocol, const Value& points);
// Gives every point without a usable id (empty, or a repeat of an earlier one) a new one.
void GiveIDs(List& points);

std::vector<Cell> Cells(std::string_view protocol, const Value& point);
Use UseOf(std::string_view protocol, const List& points);
// The point's address when it is a 64-bit integer, else 0.
int64_t Address(const Value& point);
// The command description {kind, address, value, select[, code][, word_order]}, or null.
ObjectPtr CommandOf(std::string_view protocol, const Value& point);

// The value a Send writes when a command point gives none.
Value DefaultValue(std::string_view command);
// An integer value when the float is integral and below 1e15 in magnitude, else the float.
Value Whole(double x);
// Numbers in their shortest form without exponent, joined by " or ".
std::string JoinNumbers(const std::vector<double>& numbers);

// The received rows that are objects with an integer address, in order.
std::vector<Received> ReadReceived(const List& rows);
// The first master type whose group (and for Modbus data type) matches the received value.
std::optional<MasterType> TypeOfReceived(std::string_view protocol, std::string_view group,
                                         std::string_view type);
// The engineering text of a received value for a list point: value x scale + offset with six
// digits and the unit for numeric groups, else the row's value_text.
std::string Engineering(const Value& point, const Received& received);

// The saved list of a protocol in the master section; empty when missing or malformed.
ListPtr StoredList(const Value& master, std::string_view protocol);
// A new master section with the protocol's list set; the given section is not changed.
ObjectPtr WithList(const Value& master, std::string_view protocol, ListPtr points);
// True only when check_ied is the boolean true.
bool CheckIED(const Value& master);

// A new object with the same keys and (shared) values; a non-object gives an empty one.
ObjectPtr CopyObject(const Value& value);
// The value at the key when it is a text, else the empty text.
std::string Text(const Object* object, std::string_view key);

// The Modbus read ranges {table, start, count, data_type, word_order} of a point list.
ListPtr PollRanges(const List& points);

}  // namespace gateway::masterpoints
