// The automatic single-line layout: busbar detection, depth of each piece of equipment from a
// busbar, and grid placement voltage level by voltage level and bay by bay. Positions and bus
// heights are in grid units; the diagram builder scales and snaps them. Pure functions.
#pragma once

#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "scl/readers.h"

namespace project::sld {

// The connectivity between the drawn equipment: node paths in order of first occurrence among
// the terminals, and for each the equipment paths on it (first occurrence, each once).
struct TerminalGraph {
  std::vector<std::string> order;
  std::unordered_map<std::string, std::vector<std::string>> attached;
};

// Built from the drawn equipment in order; empty and "grounded" terminals belong to no node.
TerminalGraph BuildTerminalGraph(const std::vector<const scl::Equipment*>& equipment);

struct Point {
  double x = 0;
  double y = 0;
};

struct AutoLayout {
  std::unordered_map<std::string, Point> positions;     // by equipment path
  std::unordered_map<std::string, double> bus_heights;  // by busbar node path
};

using NodeMap = std::map<std::string, scl::ConnectivityNode>;

// The busbar node paths, in graph order. Every path in graph.order must be a key of nodes.
std::vector<std::string> BusNodes(const std::vector<const scl::Equipment*>& equipment,
                                  const TerminalGraph& graph, const NodeMap& nodes);
// The depth of every drawn equipment path from the busbars (breadth first).
std::unordered_map<std::string, int> Depths(const std::vector<const scl::Equipment*>& equipment,
                                            const TerminalGraph& graph,
                                            const std::vector<std::string>& buses);
AutoLayout AutoPositions(const std::vector<const scl::Equipment*>& equipment,
                         const TerminalGraph& graph, const NodeMap& nodes);

}  // namespace project::sld
