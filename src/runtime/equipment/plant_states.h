// The equipment state rows of a run: every diagram item or panel row whose state is read from
// IED data, evaluated from the current values of the running IEDs and published as
// "equipment_state" when it changes, with the energisation of the diagram and its switching
// hints published as "energization" when that changes, and operations observed against a
// switching hint reported as "interlock_hint_observed".
//
// Locks: the plant lock serialises all row work. Inside it a read takes the runtime's state lock
// briefly, an emission takes the emitter's lock and EquipmentStates takes the tap changers'
// lock; none of them is held when the plant lock is taken. Callers that hold the runtime's
// command lock (the equipment command path and the feedback consumer) may call in; the plant
// code never takes it. Observe emits after releasing the plant lock.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pyjson/value.h"
#include "runtime/plant/plant.h"
#include "runtime/values/items.h"

namespace runtime {

class Coordinator;

class PlantStates {
 public:
  // Adds one row (row id, state mapping); a row id seen before keeps its place and takes the
  // new mapping.
  using RowAdder = std::function<void(const std::string& row_id, const pyjson::Value& mapping)>;
  // Adds the rows of one node (node id, node data) through the adder.
  using NodeRows = std::function<void(const std::string& node_id, const pyjson::ObjectPtr& data,
                                      const RowAdder& add)>;

  // What the rows need of the runtime. Every member must be set, except those marked optional.
  struct Hooks {
    std::function<bool()> live;  // the run is "running" or "paused"
    // The current value of a point of a running IED; null when the IED is not running or the
    // table has no value.
    std::function<pyjson::Value(const std::string& ied_id, const std::string& ref)> read;
    std::function<void(const std::string& event, const pyjson::ObjectPtr& payload)> emit;
    std::function<double()> now;  // seconds on the runtime's clock
    // Optional: the tap changers' rows that EquipmentStates appends, taken under their lock.
    std::function<std::vector<pyjson::ObjectPtr>()> tap_rows;
    // Optional: the rows of POINT_PANEL and TAP_TRANSFORMER nodes.
    NodeRows point_panel_rows;
    NodeRows tap_changer_rows;
  };

  explicit PlantStates(Hooks hooks) : hooks_(std::move(hooks)) {}
  PlantStates(const PlantStates&) = delete;
  PlantStates& operator=(const PlantStates&) = delete;

  // Sets the optional row adders (the point panels' and tap changers' code calls this once,
  // before any run starts).
  void SetRowAdders(NodeRows point_panel_rows, NodeRows tap_changer_rows);

  // Rebuilds the rows for a new run from the diagram taken at run start (null: none); the
  // marks of MarkOwn stay.
  void Reset(const pyjson::ObjectPtr& diagram);
  // The current value of a point of a running IED.
  pyjson::Value Read(const std::string& ied_id, const std::string& ref) const;
  // Every row forced, then the energisation forced.
  void PublishAll();
  // The row forced and the energisation when changed; nothing for an unknown row.
  void PublishNode(const std::string& row_id);
  // The rows reading any of the points, each once, when their value changed; then the
  // energisation when changed, unless no row reads the points.
  void PublishChanged(const std::vector<PointKey>& points);
  // The energisation payload {nodes, edges, hints}; null unless the run is live with a diagram.
  pyjson::ObjectPtr Plan();
  // Marks the node's next observed operation within 20 s as the system's own.
  void MarkOwn(const std::string& node_id);
  // Reports the switching hints of the last published plan that an observed "open" or "close"
  // of the node went against, naming the origin ("An external client", ...).
  void Observe(const pyjson::Object& node, const std::string& action, const std::string& origin);
  // The rows {node_id, value} (none unless live) and the energisation payload (three empty
  // objects when there is none).
  std::pair<pyjson::ListPtr, pyjson::ObjectPtr> EquipmentStates();

  // For tests and the self-test: the row ids in order.
  std::vector<std::string> Rows();

 private:
  void AddRowLocked(const std::string& row_id, const pyjson::Value& mapping);
  pyjson::Value EvaluateLocked(const std::string& row_id) const;
  void PublishLocked(const std::string& row_id, bool force);
  pyjson::ObjectPtr PlanLocked();
  void EnergizeLocked(bool force);

  Hooks hooks_;
  std::mutex mu_;  // every field below
  std::vector<std::string> order_;
  std::unordered_map<std::string, pyjson::Value> mappings_;
  struct KeyHash {
    size_t operator()(const PointKey& k) const {
      return std::hash<std::string>()(k.first) * 31 + std::hash<std::string>()(k.second);
    }
  };
  std::unordered_map<PointKey, std::vector<std::string>, KeyHash> by_source_;
  std::unordered_map<std::string, pyjson::Value> last_;
  pyjson::ObjectPtr diagram_;
  pyjson::ObjectPtr last_plan_;
  std::unordered_map<std::string, double> own_;
};

// Rows bound to the Coordinator's run state, value tables, event emitter and clock.
PlantStates::Hooks PlantHooks(Coordinator& c);

}  // namespace runtime
