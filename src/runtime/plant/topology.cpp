// Topology, energisation and switching hints of the diagram.
#include <algorithm>
#include <unordered_set>

#include "runtime/plant/plant.h"
#include "runtime/pyval/pyval.h"

namespace runtime::plant {

using pyjson::List;
using pyjson::ListPtr;
using pyjson::Object;
using pyjson::ObjectPtr;
using pyjson::Value;

namespace {

constexpr std::string_view kLoad = "load";
constexpr std::string_view kUnknown = "unknown";
constexpr std::string_view kEarth = "earth";
constexpr std::string_view kEarthSwitchText =
    "One side is earthed and the other side has power. Closing causes an earth fault. Open the "
    "earth switch first.";
constexpr std::string_view kEarthingText =
    "This part may have power. Closing the earth switch causes an earth fault. Open the switches "
    "that feed it first.";

// These kinds are one electrical point, named by the node id alone. The other conducting kinds
// have an "a" and a "b" side that can differ in state.
bool IsSinglePoint(std::string_view kind) {
  return kind == "JUNCTION" || kind == "CT" || kind == "INFEED";
}

// An earth fault counts as powered, because it is a part that is live and earthed at once.
bool Powered(std::string_view state) {
  return state == "live" || state == "maybe_live" || state == "earth_fault";
}

// 1 or 2 for a value that means open or closed, else 0.
int64_t PositionOf(const Value* v) {
  if (!v) return 0;
  // Integers are settled here, and any integer other than 1 or 2 means unknown. Other types go on
  // to the value comparison, which accepts a number such as 2.0 for 2.
  if (const int64_t* i = v->GetInt()) return *i == 1 || *i == 2 ? *i : 0;
  if (pyval::Equal(*v, Value(2))) return 2;
  if (pyval::Equal(*v, Value(1))) return 1;
  return 0;
}

// The end of a wire at a node: the node id, or its "a" point for a north or west handle and its
// "b" point otherwise; a missing or empty handle counts as the given default.
std::string EndOf(const Node& node, const Object& edge, std::string_view handle_key,
                  std::string_view fallback) {
  // Handles are ignored here, so all wires at such a node meet in the same point. For a two-sided
  // node "T" the handle west gives "T:a" and south gives "T:b".
  if (IsSinglePoint(node.kind)) return node.id;
  std::string_view handle = pyval::Str(&edge, handle_key);
  if (handle.empty()) handle = fallback;
  return node.id + (handle == "north" || handle == "west" ? ":a" : ":b");
}

ObjectPtr Hint(std::string_view code, ListPtr related, std::string_view text) {
  auto h = pyjson::NewObjectSize(3);
  h->Set("code", code).Set("related", std::move(related)).Set("text", text);
  return h;
}


}  // namespace

bool IsConducting(std::string_view kind) {
  return kind == "CB" || kind == "DS" || kind == "ES" || kind == "JUNCTION" || kind == "CT" ||
         kind == "INFEED" || kind == "VT" || kind == "TAP_TRANSFORMER";
}

bool IsSwitch(std::string_view kind) { return kind == "CB" || kind == "DS" || kind == "ES"; }

bool IsTwoTerminal(std::string_view kind) { return IsConducting(kind) && !IsSinglePoint(kind); }

// Each step also links x to its grandparent, which shortens later searches. The method therefore
// changes the set even when it is used for a lookup.
int32_t Sections::Sets::Find(int32_t x) {
  while (parent[x] != x) {
    parent[x] = parent[parent[x]];
    x = parent[x];
  }
  return x;
}

// The root of a becomes a child of the root of b. Flags are stored by root index, so a join made
// after flags are set could hide them under a root that has none.
void Sections::Sets::Join(int32_t a, int32_t b) {
  const int32_t ra = Find(a);
  const int32_t rb = Find(b);
  parent[ra] = rb;
}

// A new point starts as a set of its own in both groupings, with all flags clear. The five vectors
// must grow together, because one index is used for all of them. A lookup of an unknown name adds
// it.
int32_t Sections::PointIndex(const std::string& point) {
  auto [it, added] = points_.try_emplace(point, static_cast<int32_t>(points_.size()));
  if (added) {
    certain_.parent.push_back(it->second);
    possible_.parent.push_back(it->second);
    live_.push_back(0);
    maybe_.push_back(0);
    earthed_.push_back(0);
  }
  return it->second;
}

// The pointer refers into nodes_, so it must not be kept while nodes are still being added.
const Node* Sections::NodeByID(std::string_view id) const {
  auto it = by_id_.find(std::string(id));
  return it == by_id_.end() ? nullptr : &nodes_[it->second];
}

int64_t Sections::Position(std::string_view id) const {
  auto it = positions_.find(std::string(id));
  return it == positions_.end() ? 0 : it->second;
}

std::vector<std::string> Sections::Points(std::string_view id) const {
  const Node* node = NodeByID(id);
  if (!node || !IsConducting(node->kind)) return {};
  if (IsSinglePoint(node->kind)) return {node->id};
  return {node->id + ":a", node->id + ":b"};
}

// Builds in a fixed order: nodes, switch positions, wires, switch connections, then feeds and
// earths. Each step needs the ones before it: wires look up nodes, and the flags need the finished
// groups.
Sections NewSections(const Object& diagram, const RowValues& values) {
  Sections s;
  for (const Value& v : pyval::ListOf(&diagram, "nodes")) {
    const Object* o = v.GetObject();
    if (!o) continue;
    Node node;
    node.id = pyval::Str(o, "id");
    node.data = pyval::Map(o, "data");
    if (!node.data) node.data = pyjson::NewObject();
    node.kind = pyval::Str(node.data, "kind");
    // For a repeated id the last node wins but keeps the place of the first, so by_id_ stays valid
    // and the order is stable.
    auto [it, added] = s.by_id_.try_emplace(node.id, s.nodes_.size());
    if (added) {
      s.nodes_.push_back(std::move(node));
    } else {
      s.nodes_[it->second] = std::move(node);
    }
  }
  for (const Node& node : s.nodes_) {
    if (!IsSwitch(node.kind)) continue;
    auto it = values.find(node.id);
    // A switch without a value gets 0, the same as an unusable value, and is later treated as
    // possibly closed.
    s.positions_[node.id] = PositionOf(it == values.end() ? nullptr : &it->second);
  }
  std::unordered_map<std::string, size_t> wire_at;
  for (const Value& v : pyval::ListOf(&diagram, "edges")) {
    const Object* e = v.GetObject();
    if (!e) continue;
    const Node* from = s.NodeByID(pyval::Str(e, "source"));
    const Node* to = s.NodeByID(pyval::Str(e, "target"));
    // A wire is dropped if either end is unknown or does not conduct, so points_ and wires_ hold
    // conducting equipment only.
    if (!from || !to || !IsConducting(from->kind) || !IsConducting(to->kind)) continue;
    Wire wire{pyval::Str(e, "id"),
              {EndOf(*from, *e, "sourceHandle", "east"), EndOf(*to, *e, "targetHandle", "north")}};
    // The indexes are taken first, because the end names are moved out of the wire below.
    const int32_t a = s.PointIndex(wire.ends[0]);
    const int32_t b = s.PointIndex(wire.ends[1]);
    auto [it, added] = wire_at.try_emplace(wire.id, s.wires_.size());
    if (added) {
      s.wires_.push_back(std::move(wire));
    } else {
      s.wires_[it->second].ends = std::move(wire.ends);
    }
    s.certain_.Join(a, b);
    s.possible_.Join(a, b);
  }
  for (const Node& node : s.nodes_) {
    // An ES is left out because closing it connects its points to earth, not to each other. Its
    // effect is set as a flag further down.
    if (!IsSwitch(node.kind) || node.kind == "ES") continue;
    const int64_t pos = s.positions_[node.id];
    const int32_t a = s.PointIndex(node.id + ":a");
    const int32_t b = s.PointIndex(node.id + ":b");
    // The certain groups hold what is surely connected, the possible groups what may be. Position
    // 2 joins both, 0 joins the possible groups alone, and 1 joins neither.
    if (pos == 2) s.certain_.Join(a, b);
    if (pos != 1) s.possible_.Join(a, b);
  }
  // All joins are done by now, so the roots are final and can carry flags. The feeds must be
  // marked before they can be passed on through transformers.
  s.MarkFeeds();
  s.FeedThroughTransformers();
  for (const Node& node : s.nodes_) {
    if (node.kind != "ES" || s.positions_[node.id] != 2) continue;
    // Both sides are marked, and the mark goes to the certain group, so it covers all that is
    // surely connected to the closed earth switch.
    s.earthed_[s.certain_.Find(s.PointIndex(node.id + ":a"))] = 1;
    s.earthed_[s.certain_.Find(s.PointIndex(node.id + ":b"))] = 1;
  }
  return s;
}

void Sections::MarkFeeds() {
  for (const Node& node : nodes_) {
    if (node.kind != "INFEED") continue;
    const Value* state = node.data->Find("infeed_state");
    // Only the text dead switches a feed off. A missing or different state counts as live, so an
    // incomplete diagram shows power where it may exist.
    if (state && state->IsString() && state->AsString() == "dead") continue;
    const int32_t p = PointIndex(node.id);
    live_[certain_.Find(p)] = 1;
    maybe_[possible_.Find(p)] = 1;
  }
}

void Sections::FeedThroughTransformers() {
  // Repeats until a pass changes nothing, because the nodes may be listed against the direction of
  // flow. If a feed reaches T1 and then T2 but T2 is listed first, T2 is marked in the second
  // pass. It ends because flags are set and not cleared.
  for (bool changed = true; changed;) {
    changed = false;
    for (const Node& node : nodes_) {
      if (node.kind != "TAP_TRANSFORMER") continue;
      const int32_t a = PointIndex(node.id + ":a");
      const int32_t b = PointIndex(node.id + ":b");
      // Power passes in both directions, so the side that is fed does not matter. The two sides
      // stay separate groups, which keeps an earth on one side from marking the other.
      for (auto [from, to] : {std::pair{a, b}, std::pair{b, a}}) {
        const int32_t cf = certain_.Find(from);
        const int32_t ct = certain_.Find(to);
        if (live_[cf] && !live_[ct]) {
          live_[ct] = 1;
          changed = true;
        }
        const int32_t pf = possible_.Find(from);
        const int32_t pt = possible_.Find(to);
        if (maybe_[pf] && !maybe_[pt]) {
          maybe_[pt] = 1;
          changed = true;
        }
      }
    }
  }
}

// The order of the tests is the order of precedence. Certain facts come first, so a group that is
// surely earthed and just possibly live is reported as earthed.
std::string_view Sections::StateOf(int32_t point) {
  const int32_t c = certain_.Find(point);
  if (live_[c] && earthed_[c]) return kStates[0];
  if (live_[c]) return kStates[1];
  if (earthed_[c]) return kStates[3];
  if (maybe_[possible_.Find(point)]) return kStates[2];
  return kStates[4];
}

std::string_view Sections::State(const std::string& point) { return StateOf(PointIndex(point)); }

Sections::Description Sections::Describe() {
  Description d{pyjson::NewObjectSize(nodes_.size()), pyjson::NewObjectSize(wires_.size())};
  std::unordered_set<std::string_view> wired;
  for (const Wire& w : wires_) {
    // One end is enough, because NewSections joined the two ends of each wire into one group.
    d.edges->Set(w.id, State(w.ends[0]));
    wired.insert(w.ends[0]);
    wired.insert(w.ends[1]);
  }
  for (const Node& node : nodes_) {
    if (!IsConducting(node.kind)) continue;
    auto points = Points(node.id);
    std::vector<std::string> chosen;
    for (auto& p : points) {
      if (wired.count(p)) chosen.push_back(p);
    }
    if (chosen.empty()) {
      // Sides without a wire are left out, and a node with no wired side gets no entry. An INFEED
      // is the exception and is shown even when it stands alone.
      if (node.kind != "INFEED") continue;
      chosen = std::move(points);
    }
    // The flags remove duplicates and put the states in the order of kStates, whichever side they
    // came from.
    std::array<bool, kStates.size()> seen{};
    for (const auto& p : chosen) {
      const std::string_view st = State(p);
      for (size_t i = 0; i < kStates.size(); ++i) {
        if (kStates[i] == st) seen[i] = true;
      }
    }
    auto list = pyjson::NewList();
    for (size_t i = 0; i < kStates.size(); ++i) {
      if (seen[i]) list->emplace_back(kStates[i]);
    }
    d.nodes->Set(node.id, std::move(list));
  }
  return d;
}

// Walks along the wires from both sides of the node and collects the nearest switches. It goes on
// through JUNCTION and CT points and stops at anything else, so a switch behind another switch or
// a transformer is not found.
std::vector<size_t> Sections::SwitchesNear(Wiring& w, size_t node) const {
  std::vector<size_t> out;
  // A new number for each walk makes the old entries in seen stale, so the vector need not be
  // cleared between calls.
  const uint32_t mark = ++w.walk;
  std::vector<int32_t> stack;
  for (const auto& name : Points(nodes_[node].id)) {
    auto it = points_.find(name);
    if (it == points_.end()) continue;
    w.seen[it->second] = mark;
    stack.push_back(it->second);
  }
  while (!stack.empty()) {
    const int32_t point = stack.back();
    stack.pop_back();
    for (const int32_t next : w.neighbours[point]) {
      if (w.seen[next] == mark) continue;
      w.seen[next] = mark;
      const int32_t owner = w.owner[next];
      if (owner < 0) continue;
      const std::string& kind = nodes_[owner].kind;
      if (kind == "JUNCTION" || kind == "CT") {
        stack.push_back(next);
      } else if (IsSwitch(kind) && static_cast<size_t>(owner) != node) {
        // A switch can be reached at both of its points, for example when it lies parallel to the
        // start node, and must still be listed once.
        if (std::find(out.begin(), out.end(), static_cast<size_t>(owner)) == out.end()) {
          out.push_back(static_cast<size_t>(owner));
        }
      }
    }
  }
  return out;
}

ListPtr Sections::BreakerHints(Wiring& w, size_t node) const {
  auto out = pyjson::NewList();
  for (const size_t i : SwitchesNear(w, node)) {
    const Node& cb = nodes_[i];
    if (cb.kind != "CB") continue;
    const int64_t pos = Position(cb.id);
    // An open breaker needs no hint. A closed one may carry load, and an unknown one has to be
    // checked, so they get different codes and texts.
    if (pos == 1) continue;
    auto related = pyjson::NewList({Value(cb.id)});
    const std::string label = pyval::Str(cb.data, "label");
    if (pos == 2) {
      out->emplace_back(
          Hint(kLoad, related,
               "Open " + label + " first: a disconnector must not switch load current."));
    } else {
      out->emplace_back(
          Hint(kUnknown, related,
               "The position of " + label + " is unknown. Check that it is open first."));
    }
  }
  return out;
}

ListPtr Sections::ClosingHints(const std::string& id) {
  auto out = pyjson::NewList();
  // A switch that is already closed cannot be closed again, so it gets no hint. An unknown
  // position is treated like open.
  if (Position(id) == 2) return out;
  bool powered = false, earthed = false, differ = false;
  std::string_view first;
  for (const auto& p : Points(id)) {
    const std::string_view st = State(p);
    if (first.empty()) first = st;
    if (st != first) differ = true;
    if (Powered(st)) powered = true;
    if (st == "earthed") earthed = true;
  }
  // The hint needs power on one side and earth on the other: live or maybe_live against earthed
  // gives it, live against dead does not.
  if (differ && powered && earthed)
    out->emplace_back(Hint(kEarth, pyjson::NewList(), kEarthSwitchText));
  return out;
}

// Neighbours follow wires only, not the inside of a switch, so nearness does not depend on switch
// positions. The vectors are sized once, which is enough because the states asked for below belong
// to points that NewSections has already added.
ObjectPtr Sections::SwitchingHints() {
  Wiring w;
  w.neighbours.resize(points_.size());
  w.owner.assign(points_.size(), -1);
  w.seen.assign(points_.size(), 0);
  for (const Wire& wire : wires_) {
    const int32_t a = points_.at(wire.ends[0]);
    const int32_t b = points_.at(wire.ends[1]);
    w.neighbours[a].push_back(b);
    w.neighbours[b].push_back(a);
  }
  for (size_t i = 0; i < nodes_.size(); ++i) {
    for (const auto& name : Points(nodes_[i].id)) {
      auto it = points_.find(name);
      if (it != points_.end()) w.owner[it->second] = static_cast<int32_t>(i);
    }
  }
  auto out = pyjson::NewObject();
  for (size_t i = 0; i < nodes_.size(); ++i) {
    const Node& node = nodes_[i];
    if (!IsSwitch(node.kind)) continue;
    std::vector<std::string> wired;
    for (auto& p : Points(node.id)) {
      auto it = points_.find(p);
      if (it != points_.end() && !w.neighbours[it->second].empty()) wired.push_back(std::move(p));
    }
    // A switch with no wire on either side cannot affect the network, so it gets no entry.
    if (wired.empty()) continue;
    ListPtr open = pyjson::NewList();
    ListPtr close = pyjson::NewList();
    if (node.kind == "DS") {
      open = BreakerHints(w, i);
      // A shared list would let the closing hints added below appear under open as well.
      close = pyjson::NewList(*open);  // the same hints, as a list of its own
      const ListPtr closing = ClosingHints(node.id);
      for (auto& h : *closing) close->push_back(std::move(h));
    } else if (node.kind == "CB") {
      close = ClosingHints(node.id);
    } else if (Position(node.id) != 2) {
      bool powered = false;
      // One powered side is enough, because closing an ES earths both of its points. For a CB or
      // DS the hazard arises between the two sides instead.
      for (const auto& p : wired) powered = powered || Powered(State(p));
      if (powered) close->emplace_back(Hint(kEarth, pyjson::NewList(), kEarthingText));
    }
    if (open->empty() && close->empty()) continue;
    auto entry = pyjson::NewObjectSize(2);
    entry->Set("open", std::move(open)).Set("close", std::move(close));
    out->Set(node.id, std::move(entry));
  }
  return out;
}

// The sections are taken by non-const reference because reading a state shortens the paths in the
// sets and may add a point.
ObjectPtr Energization(Sections& sections) {
  auto d = sections.Describe();
  auto out = pyjson::NewObjectSize(3);
  out->Set("nodes", d.nodes).Set("edges", d.edges).Set("hints", sections.SwitchingHints());
  return out;
}

}  // namespace runtime::plant
