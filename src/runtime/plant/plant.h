// The substation diagram as operable plant: its electrical topology and energisation for the
// switch positions of the moment, the switching hints, the rules that connect equipment to IED
// data (bindings, state evaluation, command values, feedback writes) and the equipment test
// actions.
//
// Pure computation: no locks, no input or output. A Sections value is built for one evaluation
// and read by one thread; the free functions are safe from any thread while nobody changes
// their arguments. Errors are apperr::Error of kind 1 with fixed texts.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pyjson/value.h"

namespace runtime::plant {

// The energisation states in their fixed priority order; a node lists its states in this order.
inline constexpr std::array<std::string_view, 5> kStates = {"earth_fault", "live", "maybe_live",
                                                            "earthed", "dead"};

// One diagram node: its id, its data object (never null: an empty object when the node has
// none) and the data's kind ("" when absent).
struct Node {
  std::string id;
  pyjson::ObjectPtr data;
  std::string kind;
};

// One conducting wire: its id and its two point names, source end first.
struct Wire {
  std::string id;
  std::array<std::string, 2> ends;
};

// Evaluated equipment-state row values by row id (a switch's row is keyed by its node id).
using RowValues = std::unordered_map<std::string, pyjson::Value>;

// Whether a kind takes part in the topology, has a position, has two connection points.
bool IsConducting(std::string_view kind);
bool IsSwitch(std::string_view kind);
bool IsTwoTerminal(std::string_view kind);

// The certain and the possible partition of a diagram's connection points and what feeds and
// earths them. Single-point nodes (JUNCTION, CT, INFEED) have the point "<id>"; two-terminal
// nodes have "<id>:a" and "<id>:b".
class Sections {
 public:
  // Nodes in the order of each id's first appearance (a repeated id replaces the node in place).
  const std::vector<Node>& nodes() const { return nodes_; }
  // Conducting wires in diagram order (a repeated id replaces the ends in place).
  const std::vector<Wire>& wires() const { return wires_; }
  // The node of an id, or nullptr.
  const Node* NodeByID(std::string_view id) const;
  // 1 open, 2 closed, 0 unknown; 0 for a node without a position.
  int64_t Position(std::string_view id) const;

  // The connection points of a node id from its kind; none for an unknown id or a kind outside
  // the topology.
  std::vector<std::string> Points(std::string_view id) const;
  // One of kStates. A point never named before joins the partitions as its own set.
  std::string_view State(const std::string& point);

  // nodes: node id -> list of state texts; edges: wire id -> state text.
  struct Description {
    pyjson::ObjectPtr nodes;
    pyjson::ObjectPtr edges;
  };
  Description Describe();

  // switch id -> {open: [hint], close: [hint]} for every wired switch with a hint; each hint is
  // {code, related, text}.
  pyjson::ObjectPtr SwitchingHints();

 private:
  friend Sections NewSections(const pyjson::Object& diagram, const RowValues& values);

  // A disjoint-set forest over point indices with path halving.
  struct Sets {
    std::vector<int32_t> parent;
    int32_t Find(int32_t x);
    void Join(int32_t a, int32_t b);
  };

  int32_t PointIndex(const std::string& point);
  void MarkFeeds();
  void FeedThroughTransformers();
  std::string_view StateOf(int32_t point);
  // The wiring by point index: the wired points of each point, and the node owning each point.
  struct Wiring {
    std::vector<std::vector<int32_t>> neighbours;
    std::vector<int32_t> owner;  // index into nodes_, -1 for none
    std::vector<uint32_t> seen;  // walk marks
    uint32_t walk = 0;
  };
  std::vector<size_t> SwitchesNear(Wiring& w, size_t node) const;
  pyjson::ListPtr BreakerHints(Wiring& w, size_t node) const;
  pyjson::ListPtr ClosingHints(const std::string& id);

  std::vector<Node> nodes_;
  std::unordered_map<std::string, size_t> by_id_;  // position in nodes_
  std::unordered_map<std::string, int64_t> positions_;
  std::unordered_map<std::string, int32_t> points_;  // point name -> index
  Sets certain_;
  Sets possible_;
  std::vector<Wire> wires_;
  // Flags by point index, read at representatives only.
  std::vector<char> live_;
  std::vector<char> maybe_;
  std::vector<char> earthed_;
};

// The sections of a diagram ({nodes, edges}, both lists of objects; other entries are skipped)
// for the given row values.
Sections NewSections(const pyjson::Object& diagram, const RowValues& values);

// The energisation payload {nodes, edges, hints}.
pyjson::ObjectPtr Energization(Sections& sections);

// One bound data attribute: (IED id, reference). Comparable, hashable.
struct Binding {
  std::string ied_id;
  std::string ref;
  bool operator==(const Binding&) const = default;
  bool operator<(const Binding& o) const {
    return ied_id != o.ied_id ? ied_id < o.ied_id : ref < o.ref;
  }
};
struct BindingHash {
  size_t operator()(const Binding& b) const {
    return std::hash<std::string>()(b.ied_id) * 31 + std::hash<std::string>()(b.ref);
  }
};

// One state-point write.
struct Target {
  Binding binding;
  pyjson::Value value;
};

// The binding of a binding object: its "ied_id" and "ref" texts ("" when missing or not text).
Binding BindingOf(const pyjson::Value& binding);
// The points a state mapping reads: none for an absent or empty mapping; [open, closed] for
// "contacts_to_dbpos"; [source] otherwise.
std::vector<Binding> BindingKeys(const pyjson::Value& state_mapping);

// Reads the current value of a point; null when it has none.
using ReadFunc = std::function<pyjson::Value(const std::string& ied_id, const std::string& ref)>;
// The equipment state of a mapping: the source value itself ("direct"), a double-point value
// from one Boolean ("single_to_dbpos") or from two Boolean contacts ("contacts_to_dbpos"), or
// null when the points do not hold what the mode needs.
pyjson::Value EvaluateState(const pyjson::Value& state_mapping, const ReadFunc& read);

// The action and the Boolean command value that an equipment action (may be empty) or a raw
// value (nullopt or null when not given) means for a node. Throws kind 1.
struct Command {
  std::string action;
  bool value = false;
};
Command SemanticCommand(const pyjson::Object& data, std::string_view action,
                        const std::optional<pyjson::Value>& value);

// The state-point writes that make a simulated IED show that the action took place; none for
// an absent or empty mapping. Throws kind 1.
std::vector<Target> FeedbackTargets(const pyjson::Object& data, const pyjson::Value& state_mapping,
                                    std::string_view action);

// One equipment test write: value null when only the quality is written; quality null, 0
// (good) or 2 (bad).
struct TestWrite {
  Binding binding;
  pyjson::Value value;
  pyjson::Value quality;
};

// The test actions a node offers, in order (possibly none).
std::vector<std::string> ButtonActions(const pyjson::Object& data);
// The SCL basic type of a point of a running IED ("Dbpos", "BOOLEAN", ...), "" when unknown.
using TypeFunc = std::function<std::string(const std::string& ied_id, const std::string& ref)>;
// The writes of one test action on a node; row names the relay row of a RELAY. Throws kind 1.
std::vector<TestWrite> ButtonWrites(const pyjson::Object& data, const pyjson::Value& action,
                                    const pyjson::Value& value, const pyjson::Value& row,
                                    const TypeFunc& type_of);

}  // namespace runtime::plant
