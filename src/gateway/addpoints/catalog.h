// The point type catalogues of the gateway and the SCADA master: per protocol the gateway point
// types (display name, the protocol's coding, the master type that serves them), the master's own
// point types (worker group, command, Modbus table and data type, CROB code, status group) and the
// set-point table. Fixed constexpr tables in catalogue order (lists show that order and every
// search takes the first match); the functions are pure and may run on any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pyjson/value.h"

namespace gateway::addpoints {

// One gateway point type of a protocol.
struct TypeEntry {
  std::string_view kind;     // one of the nine gateway point kinds
  std::string_view name;     // display name
  std::string_view type_id;  // the protocol's coding, as a display text
  bool most_used = false;
  std::string_view master;  // key of the master type that serves this point from the SCADA side
};

// One type of the SCADA master's own point list.
struct MasterType {
  std::string_view key;
  std::string_view name;
  std::string_view type_id;
  bool most_used = false;
  std::string_view group;         // the worker's value group; empty for command types
  std::string_view command;       // the worker's command name; empty when it cannot be commanded
  std::string_view table;         // Modbus table
  std::string_view data_type;     // Modbus data type
  std::string_view code;          // DNP3 CROB code
  std::string_view status_group;  // the group of the status values of a command type
  // 2 for the 32-bit data types, else 1.
  int Registers() const { return data_type == "int32" || data_type == "float32" ? 2 : 1; }
};

// The serialised forms the front end lists: {kind, name, type_id, most_used}; a master type's
// key under "kind", then group, command, table, data_type, code and status_group when set.
pyjson::ObjectPtr JSON(const TypeEntry& t);
pyjson::ObjectPtr JSON(const MasterType& t);

// The protocol's gateway types in catalogue order; empty for an unknown protocol.
std::span<const TypeEntry> Types(std::string_view protocol);
// The first gateway type of the protocol with exactly that kind.
std::optional<TypeEntry> Entry(std::string_view protocol, std::string_view kind);
// Name + " (" + type id + ")", e.g. "Single point (M_SP 1/30)".
std::string Label(const TypeEntry& t);
// The gateway kind that a typed type text names: its kind, name or label compared folded, and for
// IEC 104 only the leading coding word of a type id ("M_SP_NA_1" is "single"). nullopt when none.
std::optional<std::string> ResolveType(std::string_view protocol, std::string_view text);

std::span<const MasterType> MasterTypes(std::string_view protocol);
std::optional<MasterType> MasterEntry(std::string_view protocol, std::string_view key);
std::string MasterLabel(const MasterType& t);
std::optional<MasterType> ResolveMasterType(std::string_view protocol, std::string_view text);
// The master type named by the gateway type of the kind.
std::optional<MasterType> MasterOfGateway(std::string_view protocol, std::string_view kind);
// The master type that reads or writes one gateway point: a set point by its format when the
// set-point table has it, every other point (and an unknown format) by MasterOfGateway.
std::optional<MasterType> MasterOfGatewayPoint(std::string_view protocol, std::string_view kind,
                                               std::string_view format);

// The comparison form of a text: "_" as a blank, runs of white space as one blank, trimmed and
// lower-cased (full Unicode case mapping).
std::string Fold(std::string_view text);
// The text lower-cased by the full Unicode mapping.
std::string Lower(std::string_view text);
// The words of a text between runs of white space.
std::vector<std::string> SplitWords(std::string_view text);

}  // namespace gateway::addpoints
