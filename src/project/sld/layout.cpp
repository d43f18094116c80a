#include "project/sld/layout.h"

#include <algorithm>
#include <deque>
#include <set>
#include <unordered_set>
#include <utility>

namespace project::sld {

namespace {

using Bay = std::pair<int, int>;  // voltage level, bay

// Position of each equipment path in the drawn list (its first occurrence).
std::unordered_map<std::string, size_t> IndexOf(
    const std::vector<const scl::Equipment*>& equipment) {
  std::unordered_map<std::string, size_t> index;
  for (size_t i = 0; i < equipment.size(); ++i) index.emplace(equipment[i]->path, i);
  return index;
}

std::vector<std::string> SortedBy(std::vector<std::string> paths,
                                  const std::unordered_map<std::string, size_t>& index) {
  std::stable_sort(paths.begin(), paths.end(), [&](const std::string& a, const std::string& b) {
    return index.at(a) < index.at(b);
  });
  return paths;
}

}  // namespace

TerminalGraph BuildTerminalGraph(const std::vector<const scl::Equipment*>& equipment) {
  TerminalGraph graph;
  for (const scl::Equipment* e : equipment) {
    for (const std::string& t : e->terminals) {
      if (t.empty() || t == "grounded") continue;
      auto [it, inserted] = graph.attached.try_emplace(t);
      if (inserted) graph.order.push_back(t);
      auto& list = it->second;
      if (std::find(list.begin(), list.end(), e->path) == list.end()) list.push_back(e->path);
    }
  }
  return graph;
}

std::vector<std::string> BusNodes(const std::vector<const scl::Equipment*>& equipment,
                                  const TerminalGraph& graph, const NodeMap& nodes) {
  std::set<Bay> bays;
  std::unordered_map<std::string, Bay> bay_of;
  for (const scl::Equipment* e : equipment) {
    bays.insert({e->level, e->bay});
    bay_of.emplace(e->path, Bay{e->level, e->bay});
  }
  std::vector<std::string> buses;
  for (const std::string& path : graph.order) {
    const scl::ConnectivityNode& node = nodes.at(path);
    bool bus = !bays.count({node.level, node.bay});
    if (!bus) {
      std::set<Bay> seen;
      for (const std::string& e : graph.attached.at(path)) seen.insert(bay_of.at(e));
      bus = seen.size() > 1;
    }
    if (bus) buses.push_back(path);
  }
  return buses;
}

std::unordered_map<std::string, int> Depths(const std::vector<const scl::Equipment*>& equipment,
                                            const TerminalGraph& graph,
                                            const std::vector<std::string>& buses) {
  const auto index = IndexOf(equipment);
  const std::unordered_set<std::string> bus_set(buses.begin(), buses.end());
  std::unordered_map<std::string, std::vector<const std::string*>> touches;
  for (const std::string& path : graph.order) {
    for (const std::string& e : graph.attached.at(path)) touches[e].push_back(&path);
  }
  std::vector<std::string> seeds;
  std::unordered_set<std::string> seeded;
  for (const std::string& path : graph.order) {
    if (!bus_set.count(path)) continue;
    for (const std::string& e : graph.attached.at(path)) {
      if (seeded.insert(e).second) seeds.push_back(e);
    }
  }
  std::unordered_map<std::string, int> depth;
  std::deque<std::string> queue;
  for (std::string& s : SortedBy(std::move(seeds), index)) {
    depth[s] = 0;
    queue.push_back(std::move(s));
  }
  for (const scl::Equipment* e : equipment) {
    if (!depth.count(e->path)) {
      depth[e->path] = 0;
      queue.push_back(e->path);
    }
    while (!queue.empty()) {
      std::string front = std::move(queue.front());
      queue.pop_front();
      int next = depth.at(front) + 1;
      auto it = touches.find(front);
      if (it == touches.end()) continue;
      for (const std::string* node : it->second) {
        if (bus_set.count(*node)) continue;
        for (const std::string& other : SortedBy(graph.attached.at(*node), index)) {
          if (depth.emplace(other, next).second) queue.push_back(other);
        }
      }
    }
  }
  return depth;
}

AutoLayout AutoPositions(const std::vector<const scl::Equipment*>& equipment,
                         const TerminalGraph& graph, const NodeMap& nodes) {
  const std::vector<std::string> buses = BusNodes(equipment, graph, nodes);
  const auto depth = Depths(equipment, graph, buses);
  std::set<int> levels;
  for (const scl::Equipment* e : equipment) levels.insert(e->level);
  for (const std::string& b : buses) levels.insert(nodes.at(b).level);

  AutoLayout out;
  double y = 0;
  for (int level : levels) {
    int k = 0;
    for (const std::string& b : buses) {
      if (nodes.at(b).level != level) continue;
      out.bus_heights[b] = k * 1.5 + y + 0.5;
      ++k;
    }
    const double base = y + k * 1.5 + 1;
    std::set<int> bays;
    for (const scl::Equipment* e : equipment)
      if (e->level == level) bays.insert(e->bay);
    double x = 0;
    int deepest = 0;
    for (int bay : bays) {
      std::map<int, int> group_size;  // depth -> equipment placed so far
      int width = 0;
      for (const scl::Equipment* e : equipment) {
        if (e->level != level || e->bay != bay) continue;
        int d = depth.at(e->path);
        int i = group_size[d]++;
        out.positions.try_emplace(e->path, Point{x + 2.0 * i, d * 2.5 + base});
        deepest = std::max(deepest, d);
        width = std::max(width, i + 1);
      }
      x += width * 2 + 1;
    }
    y = (deepest + 1) * 2.5 + base + 2;
  }
  return out;
}

}  // namespace project::sld
