#include "project/sld/build.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "apperr/error.h"
#include "base/hex.h"
#include "project/pyval/pyval.h"
#include "project/sld/layout.h"

namespace project::sld {

namespace {

using pyjson::Value;

constexpr double kAnchorDX = 54;
constexpr double kAnchorDY = 65;
constexpr int kAutomaticScale = 90;
// The contract's coordinate range; a drawing beyond it falls back to the automatic layout.
constexpr double kMaxCoordinate = 100000;

const char* KindOf(const scl::Equipment& e) {
  if (e.type == "CBR") return "CB";
  if (e.type == "DIS") {
    for (const auto& t : e.terminals)
      if (t == "grounded") return "ES";
    return "DS";
  }
  if (e.type == "CTR") return "CT";
  if (e.type == "VTR") return "VT";
  return nullptr;
}

std::string Label(std::string_view text) { return std::string(pyval::FirstChars(text, 100)); }

// Nearest integer, halves to the even neighbour.
double RoundEven(double v) { return std::nearbyint(v); }

pyjson::ObjectPtr EquipmentNode(const std::string& id, Value x, Value y, std::string label,
                                const char* kind) {
  auto position = pyjson::NewObjectSize(2);
  position->Set("x", std::move(x));
  position->Set("y", std::move(y));
  auto data = pyjson::NewObjectSize(3);
  data->Set("label", Value(std::move(label)));
  data->Set("kind", Value(kind));
  data->Set("rotation", Value(0));
  auto node = pyjson::NewObjectSize(4);
  node->Set("id", Value(id));
  node->Set("type", Value("equipment"));
  node->Set("position", Value(std::move(position)));
  node->Set("data", Value(std::move(data)));
  return node;
}

pyjson::ObjectPtr Skipped(const std::string& path, const std::string& type) {
  auto o = pyjson::NewObjectSize(3);
  o->Set("path", Value(path));
  o->Set("type", Value(type));
  o->Set("reason", Value("Trevalinor has no symbol for this equipment type yet"));
  return o;
}

double FloorDiv(double a, double b) {
  double m = std::fmod(a, b);
  double q = (a - m) / b;
  if (m != 0 && ((m < 0) != (b < 0))) q -= 1;
  if (q != 0) {
    double r = std::floor(q);
    if (q - r > 0.5) r += 1;
    return r;
  }
  return std::copysign(0.0, a / b);
}

double PySum(const std::vector<double>& values) {
  double total = 0, compensation = 0;
  for (double v : values) {
    double t = total + v;
    if (std::fabs(total) >= std::fabs(v)) {
      compensation += (total - t) + v;
    } else {
      compensation += (v - t) + total;
    }
    total = t;
  }
  if (compensation != 0 && std::isfinite(compensation)) return total + compensation;
  return total;
}

struct Placement {
  std::string layout;
  std::unordered_map<std::string, Point> positions;
  std::unordered_map<std::string, double> bus_heights;
  int scale = kAutomaticScale;
};

class LayoutState {
 public:
  LayoutState(std::string_view key, const NodeMap& nodes, const TerminalGraph& graph,
              const std::unordered_map<std::string, std::string>& ids,
              std::unordered_map<std::string, Point> anchors,
              const std::unordered_map<std::string, double>& bus_heights, int scale)
      : key_(key),
        nodes_(nodes),
        graph_(graph),
        ids_(ids),
        anchors_(std::move(anchors)),
        bus_heights_(bus_heights),
        scale_(scale) {}

  // Appends the junctions to nodes and returns the wires, each id once.
  pyjson::List Wires(pyjson::List& nodes) {
    std::vector<pyjson::ObjectPtr> wires;
    for (const std::string& path : graph_.order) {
      const auto& attached = graph_.attached.at(path);
      std::vector<const std::string*> members;
      for (const auto& e : attached) members.push_back(&ids_.at(e));
      const scl::ConnectivityNode& cn = nodes_.at(path);
      const std::string label = Label(cn.bay_name + "/" + cn.name);
      if (members.size() == 2) {
        wires.push_back(Wire(*members[0], *members[1]));
        continue;
      }
      std::map<int64_t, Point> junctions;
      std::vector<int64_t> key_of;
      if (members.size() == 1) {
        auto [k, anchor] = Single(path, attached[0]);
        junctions.emplace(k, anchor);
        key_of.push_back(k);
      } else {
        double e;
        auto bus = bus_heights_.find(path);
        if (bus != bus_heights_.end()) {
          e = bus->second * scale_;
        } else {
          std::vector<double> heights;
          for (const std::string* id : members) heights.push_back(anchors_.at(*id).y);
          e = GapMiddle(std::move(heights));
        }
        for (const std::string* id : members) {
          Point a = anchors_.at(*id);
          auto k = static_cast<int64_t>(std::fabs(e - a.y) < 85 ? RoundEven(a.x + kAnchorDX + 40)
                                                                : RoundEven(a.x));
          junctions.emplace(k, Point{static_cast<double>(k), e});
          key_of.push_back(k);
        }
      }
      std::map<int64_t, std::string> junction_ids;
      for (const auto& [k, anchor] : junctions) {
        std::string id = NodeID(key_, path + "#" + std::to_string(k));
        anchors_[id] = anchor;
        nodes.push_back(Value(
            EquipmentNode(id, Value(anchor.x - 20), Value(anchor.y - 20), label, "JUNCTION")));
        junction_ids.emplace(k, std::move(id));
      }
      const std::string* previous = nullptr;
      for (const auto& [k, id] : junction_ids) {
        if (previous != nullptr) wires.push_back(Wire(*previous, id));
        previous = &id;
      }
      for (size_t i = 0; i < members.size(); ++i) {
        wires.push_back(Wire(*members[i], junction_ids.at(key_of[i])));
      }
    }
    return Dedupe(wires);
  }

 private:
  pyjson::ObjectPtr Wire(const std::string& a, const std::string& b) const {
    Point p = anchors_.at(a), q = anchors_.at(b);
    const std::string *source, *target;
    const char *source_handle, *target_handle;
    if (std::fabs(q.y - p.y) >= std::fabs(q.x - p.x)) {
      bool a_first = p.y <= q.y;
      source = a_first ? &a : &b;
      target = a_first ? &b : &a;
      source_handle = "south";
      target_handle = "north";
    } else {
      bool a_first = p.x < q.x;
      source = a_first ? &a : &b;
      target = a_first ? &b : &a;
      source_handle = "east";
      target_handle = "west";
    }
    const std::string& lesser = std::min(a, b);
    const std::string& greater = std::max(a, b);
    auto w = pyjson::NewObjectSize(5);
    w->Set("id", Value(NodeID(key_, "wire|" + lesser + "|" + greater)));
    w->Set("source", Value(*source));
    w->Set("sourceHandle", Value(source_handle));
    w->Set("target", Value(*target));
    w->Set("targetHandle", Value(target_handle));
    return w;
  }

  std::pair<int64_t, Point> Single(const std::string& path, const std::string& equipment) const {
    const Point anchor = anchors_.at(ids_.at(equipment));
    std::vector<double> neighbours;
    for (const std::string& other : graph_.order) {
      if (other == path) continue;
      const auto& attached = graph_.attached.at(other);
      if (std::find(attached.begin(), attached.end(), equipment) == attached.end()) continue;
      for (const std::string& e : attached) {
        if (e != equipment) neighbours.push_back(anchors_.at(ids_.at(e)).y);
      }
    }
    double offset = -115;
    if (!neighbours.empty() && !(PySum(neighbours) / neighbours.size() > anchor.y)) offset = 115;
    auto k = static_cast<int64_t>(RoundEven(anchor.x));
    return {k, Point{static_cast<double>(k), anchor.y + offset}};
  }

  static double GapMiddle(std::vector<double> heights) {
    std::sort(heights.begin(), heights.end());
    bool kept = false;
    double best_gap = 0, best_middle = 0;
    for (size_t i = 1; i < heights.size(); ++i) {
      double gap = heights[i] - heights[i - 1];
      double middle = (heights[i] + heights[i - 1]) * 0.5;
      if (!kept || gap > best_gap || (gap == best_gap && middle > best_middle)) {
        kept = true;
        best_gap = gap;
        best_middle = middle;
      }
    }
    if (kept && best_gap > 0) return best_middle;
    return heights.front() - kAnchorDY - 40;
  }

  static pyjson::List Dedupe(const std::vector<pyjson::ObjectPtr>& wires) {
    pyjson::List out;
    std::unordered_map<std::string, size_t> seen;
    for (const auto& w : wires) {
      const std::string& id = w->Find("id")->AsString();
      auto [it, inserted] = seen.emplace(id, out.size());
      if (inserted) {
        out.push_back(Value(w));
      } else {
        out[it->second] = Value(w);
      }
    }
    return out;
  }

  std::string_view key_;
  const NodeMap& nodes_;
  const TerminalGraph& graph_;
  const std::unordered_map<std::string, std::string>& ids_;
  std::unordered_map<std::string, Point> anchors_;
  const std::unordered_map<std::string, double>& bus_heights_;
  int scale_;
};

bool FinitePoint(const std::optional<std::pair<double, double>>& p) {
  return p && std::isfinite(p->first) && std::isfinite(p->second);
}

Placement Automatic(const std::vector<const scl::Equipment*>& drawn, const TerminalGraph& graph,
                    const NodeMap& nodes) {
  AutoLayout a = AutoPositions(drawn, graph, nodes);
  return {"automatic", std::move(a.positions), std::move(a.bus_heights), kAutomaticScale};
}

// The file's own coordinates when complete and spread widely enough, else nothing (with the
// reason among the diagnostics when there is one to give). Coordinates that are not finite
// count as absent.
std::optional<Placement> FromCoordinates(const std::vector<const scl::Equipment*>& drawn,
                                         const TerminalGraph& graph, const NodeMap& nodes,
                                         std::vector<std::string>& diagnostics) {
  std::vector<std::pair<double, double>> points;
  for (const scl::Equipment* e : drawn)
    if (FinitePoint(e->esld)) points.push_back(*e->esld);
  if (points.empty()) return std::nullopt;
  if (points.size() < drawn.size()) {
    diagnostics.push_back(
        "Only some equipment has drawing coordinates; the automatic layout was used");
    return std::nullopt;
  }
  int scale = ScaleFor(points);
  if (scale == 0) {
    diagnostics.push_back("Drawing coordinates in the SCD overlap; the automatic layout was used");
    return std::nullopt;
  }
  Placement p{"esld", {}, {}, scale};
  for (const scl::Equipment* e : drawn)
    p.positions.try_emplace(e->path, Point{e->esld->first, e->esld->second});
  for (const std::string& path : graph.order) {
    const auto& bus_y = nodes.at(path).bus_y;
    if (bus_y && std::isfinite(*bus_y)) p.bus_heights[path] = *bus_y;
  }
  return p;
}

bool InRange(const pyjson::List& nodes) {
  for (const Value& n : nodes) {
    const auto& pos = *n.AsObject()->Find("position")->AsObject();
    for (const char* axis : {"x", "y"}) {
      const Value& v = *pos.Find(axis);
      double d = v.IsInt() ? static_cast<double>(v.AsInt()) : v.AsFloat();
      if (!(std::fabs(d) <= kMaxCoordinate)) return false;
    }
  }
  return true;
}

// Symbols and wiring for one placement; with check_range, false when a position leaves the
// contract's range.
bool Draw(const scl::Topology& topology, std::string_view key,
          const std::vector<const scl::Equipment*>& drawn, const TerminalGraph& graph,
          const Placement& placement, bool check_range, Built& built) {
  built.nodes.clear();
  built.equipment.clear();
  std::unordered_map<std::string, std::string> ids;
  std::unordered_map<std::string, Point> anchors;
  for (const scl::Equipment* e : drawn) ids.try_emplace(e->path, NodeID(key, e->path));
  for (const scl::Equipment* e : drawn) {
    const Point p = placement.positions.at(e->path);
    double x = 20 * RoundEven(placement.scale * p.x / 20);
    double y = 20 * RoundEven(placement.scale * p.y / 20);
    if (check_range && !(std::fabs(x) <= kMaxCoordinate && std::fabs(y) <= kMaxCoordinate)) {
      return false;
    }
    const std::string& id = ids.at(e->path);
    anchors[id] = Point{x + kAnchorDX, y + kAnchorDY};
    const char* kind = KindOf(*e);
    built.nodes.push_back(
        Value(EquipmentNode(id, Value(static_cast<int64_t>(x)), Value(static_cast<int64_t>(y)),
                            Label(e->name.empty() ? kind : e->name), kind)));
  }
  LayoutState state(key, topology.nodes, graph, ids, std::move(anchors), placement.bus_heights,
                    placement.scale);
  built.edges = state.Wires(built.nodes);
  if (check_range && !InRange(built.nodes)) return false;
  for (const scl::Equipment* e : drawn) built.equipment.try_emplace(ids.at(e->path), *e);
  return true;
}

}  // namespace

std::string NodeID(std::string_view key, std::string_view name) {
  std::string text(key);
  text += '/';
  text += name;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  return "scl-" + base::HexLower(std::string_view(reinterpret_cast<char*>(digest), 8));
}

int ScaleFor(const std::vector<std::pair<double, double>>& points) {
  double a = 90;
  const double inf = std::numeric_limits<double>::infinity();
  for (size_t i = 0; i < points.size(); ++i) {
    for (size_t j = i + 1; j < points.size(); ++j) {
      double dx = std::fabs(points[i].first - points[j].first);
      double dy = std::fabs(points[i].second - points[j].second);
      double h = dx == 0 ? inf : 148 / dx;
      double v = dy == 0 ? inf : 210 / dy;
      double need = std::min(h, v);
      if (need > a) a = need;
    }
    if (a > 300) return 0;
  }
  if (a > 300) return 0;
  return static_cast<int>(-FloorDiv(-a, 10) * 10);
}

pyjson::ObjectPtr Built::Diagram() const {
  auto o = pyjson::NewObjectSize(2);
  o->Set("nodes", Value(pyjson::NewList(nodes)));
  o->Set("edges", Value(pyjson::NewList(edges)));
  return o;
}

Built BuildDiagram(const scl::Topology& topology, std::string_view key) {
  Built built;
  built.diagnostics = topology.diagnostics;
  std::vector<const scl::Equipment*> drawn;
  for (const scl::Equipment& e : topology.equipment) {
    if (KindOf(e) != nullptr) {
      drawn.push_back(&e);
    } else {
      built.skipped.push_back(Value(Skipped(e.path, e.type)));
    }
  }
  for (const scl::OtherItem& o : topology.other)
    built.skipped.push_back(Value(Skipped(o.path, o.element)));

  const TerminalGraph graph = BuildTerminalGraph(drawn);
  std::optional<Placement> placement =
      FromCoordinates(drawn, graph, topology.nodes, built.diagnostics);
  bool drawn_ok = false;
  if (placement) {
    drawn_ok = Draw(topology, key, drawn, graph, *placement, true, built);
    if (!drawn_ok) {
      built.diagnostics.push_back(
          "Drawing coordinates in the SCD lie outside the drawing area; the automatic layout "
          "was used");
    }
  }
  if (!drawn_ok) {
    placement = Automatic(drawn, graph, topology.nodes);
    Draw(topology, key, drawn, graph, *placement, false, built);
  }
  built.layout = placement->layout;
  if (built.nodes.size() > static_cast<size_t>(kMaxNodes) ||
      built.edges.size() > static_cast<size_t>(kMaxWires)) {
    throw apperr::New(fmt::format(
        "This substation needs {} symbols and {} wires; the diagram limit is {} symbols and {} "
        "wires",
        built.nodes.size(), built.edges.size(), kMaxNodes, kMaxWires));
  }
  return built;
}

}  // namespace project::sld
