// The single-line diagram of an SCL file's substation section: one symbol per piece of
// conducting equipment that has one, junctions where wires meet, and the wires, placed by the
// file's own drawing coordinates when they are complete and usable, else by the automatic
// layout. The records are diagram nodes and wires as the diagram contract knows them. Pure
// computation; safe on any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pyjson/value.h"
#include "scl/readers.h"

namespace project::sld {

inline constexpr int kMaxNodes = 2000;
inline constexpr int kMaxWires = 5000;

struct Built {
  pyjson::List nodes;    // symbols in equipment order, then the junctions
  pyjson::List edges;    // wires, each id once
  pyjson::List skipped;  // {path, type, reason} of everything without a symbol
  std::map<std::string, scl::Equipment> equipment;  // symbol node id -> its record
  std::vector<std::string> diagnostics;
  std::string layout;  // "esld" or "automatic"

  // A new object {nodes, edges}.
  pyjson::ObjectPtr Diagram() const;
};

// Ids derive from key (the stored source's id) and the paths, so a rebuild gives the same ids.
// Throws apperr::Error (kind 0, "validation") when the drawing exceeds the diagram's limits.
Built BuildDiagram(const scl::Topology& topology, std::string_view key);

// "scl-" + the first 16 hex digits of SHA-256(key + "/" + name).
std::string NodeID(std::string_view key, std::string_view name);

// The placement scale of drawing coordinates: 90..300 in steps of 10, or 0 when two points
// lie too close to draw.
int ScaleFor(const std::vector<std::pair<double, double>>& points);

}  // namespace project::sld
