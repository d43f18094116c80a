/*
 * Turns point values into diagram row states and an energisation plan, and emits events for both.
 * Reset builds the ordered rows and an index from each point to the rows reading it;
 * PublishChanged follows that index, evaluates the rows through the read hook and emits those that
 * differ from the value last sent. The plan is then recomputed from all rows and sent if it
 * differs from the last one, which Observe later searches for hints. One non-recursive mutex
 * guards this, so the Locked helpers need it held and must not call the public methods that take
 * it.
 */
#include "runtime/equipment/plant_states.h"

#include <algorithm>

#include "runtime/pyval/pyval.h"

namespace runtime {

using pyjson::ObjectPtr;
using pyjson::Value;

namespace {

// How long a node's next observed operation counts as the system's own after MarkOwn.
constexpr double kOwnSeconds = 20.0;

ObjectPtr EmptyPlan() {
  auto out = pyjson::NewObjectSize(3);
  out->Set("nodes", pyjson::NewObject())
      .Set("edges", pyjson::NewObject())
      .Set("hints", pyjson::NewObject());
  return out;
}

}  // namespace

// The adders run inside Reset, so rows already built do not change until the next Reset.
void PlantStates::SetRowAdders(NodeRows point_panel_rows, NodeRows tap_changer_rows) {
  std::lock_guard lock(mu_);
  hooks_.point_panel_rows = std::move(point_panel_rows);
  hooks_.tap_changer_rows = std::move(tap_changer_rows);
}

void PlantStates::AddRowLocked(const std::string& row_id, const Value& mapping) {
  auto [it, added] = mappings_.try_emplace(row_id, mapping);
  if (added) {
    order_.push_back(row_id);
  } else {
    // try_emplace leaves an existing mapping alone, so the replacement is explicit. order_ is not
    // touched, which keeps it free of duplicates.
    it->second = mapping;
  }
}

void PlantStates::Reset(const ObjectPtr& diagram) {
  std::lock_guard lock(mu_);
  order_.clear();
  mappings_.clear();
  by_source_.clear();
  // With last_ and last_plan_ emptied, nothing from the previous run can suppress an event or
  // supply a hint.
  last_.clear();
  diagram_ = diagram;
  last_plan_ = nullptr;
  if (!diagram_) return;
  const auto& nodes = pyval::ListOf(diagram_, "nodes");
  for (const Value& v : nodes) {
    const pyjson::Object* node = v.GetObject();
    if (!node) continue;
    auto data = pyval::Map(node, "data");
    const Value* mapping = data ? data->Find("state_mapping") : nullptr;
    if (mapping && pyval::Truthy(*mapping)) AddRowLocked(pyval::Str(node, "id"), *mapping);
  }
  const RowAdder add = [this](const std::string& row_id, const Value& mapping) {
    AddRowLocked(row_id, mapping);
  };
  // A second pass, so the nodes' own rows precede the list and panel rows whatever the node order.
  for (const Value& v : nodes) {
    const pyjson::Object* node = v.GetObject();
    if (!node) continue;
    auto data = pyval::Map(node, "data");
    if (!data) continue;
    const std::string& id = pyval::Str(node, "id");
    const std::string& kind = pyval::Str(data, "kind");
    const char* list_key = kind == "RELAY"              ? "relay_statuses"
                           : kind == "MEASUREMENT_LIST" ? "measurements"
                                                        : nullptr;
    if (list_key) {
      for (const Value& r : pyval::ListOf(data, list_key)) {
        const pyjson::Object* row = r.GetObject();
        if (!row) continue;
        const Value source = row->Get("source").value_or(Value());
        // Entry "trip" of node "rel" becomes row "rel:trip". An entry without a source still gets
        // its row, with a null source.
        AddRowLocked(id + ":" + pyval::Str(row, "id"),
                     Value(pyval::Obj({"mode", "direct", "source", source})));
      }
    } else if (kind == "POINT_PANEL" && hooks_.point_panel_rows) {
      // The adder runs with mu_ held, so it must add rows through add; calling a locking method
      // from it would deadlock.
      hooks_.point_panel_rows(id, data, add);
    } else if (kind == "TAP_TRANSFORMER" && hooks_.tap_changer_rows) {
      hooks_.tap_changer_rows(id, data, add);
    }
  }
  // Indexed only once all rows are in, because a repeated id may have replaced an earlier mapping
  // whose points no longer matter. The search before the push keeps a row single when its mapping
  // names a point twice.
  for (const std::string& row_id : order_) {
    for (auto& b : plant::BindingKeys(mappings_[row_id])) {
      auto& rows = by_source_[PointKey(std::move(b.ied_id), std::move(b.ref))];
      if (std::find(rows.begin(), rows.end(), row_id) == rows.end()) rows.push_back(row_id);
    }
  }
}

// Takes no lock, which lets EvaluateLocked call it while mu_ is held.
Value PlantStates::Read(const std::string& ied_id, const std::string& ref) const {
  return hooks_.read(ied_id, ref);
}

Value PlantStates::EvaluateLocked(const std::string& row_id) const {
  auto it = mappings_.find(row_id);
  if (it == mappings_.end()) return Value();
  return plant::EvaluateState(it->second, [this](const std::string& ied, const std::string& ref) {
    return Read(ied, ref);
  });
}

void PlantStates::PublishLocked(const std::string& row_id, bool force) {
  Value value = EvaluateLocked(row_id);
  if (!force) {
    auto it = last_.find(row_id);
    // A row never sent compares as null, so a first null stays silent unless forced. Equality is
    // numeric: 2.0 after 2 emits nothing.
    if (pyval::Equal(value, it == last_.end() ? Value() : it->second)) return;
  }
  last_[row_id] = value;
  hooks_.emit("equipment_state", pyval::Obj({"node_id", row_id, "value", value}));
}

void PlantStates::PublishAll() {
  std::lock_guard lock(mu_);
  for (const auto& row_id : order_) PublishLocked(row_id, true);
  // When the run is not live the rows above still go out, but no plan follows.
  EnergizeLocked(true);
}

void PlantStates::PublishNode(const std::string& row_id) {
  std::lock_guard lock(mu_);
  if (!mappings_.count(row_id)) return;
  PublishLocked(row_id, true);
  EnergizeLocked(false);
}

void PlantStates::PublishChanged(const std::vector<PointKey>& points) {
  std::lock_guard lock(mu_);
  if (by_source_.empty()) return;
  std::vector<const std::string*> rows;
  for (const auto& p : points) {
    auto it = by_source_.find(p);
    if (it == by_source_.end()) continue;
    for (const auto& row_id : it->second) {
      // Compares text, not pointers: a row reading two changed points has a separate string under
      // each. The collected pointers stay valid because by_source_ does not change while mu_ is
      // held.
      if (std::find_if(rows.begin(), rows.end(), [&](auto* r) { return *r == row_id; }) ==
          rows.end()) {
        rows.push_back(&row_id);
      }
    }
  }
  for (const auto* row_id : rows) PublishLocked(*row_id, false);
  if (!rows.empty()) EnergizeLocked(false);
}

ObjectPtr PlantStates::PlanLocked() {
  if (!hooks_.live()) return nullptr;
  if (!diagram_ || diagram_->Len() == 0) return nullptr;
  plant::RowValues values;
  values.reserve(order_.size());
  // Evaluates afresh instead of using last_, so the plan can reflect a point change that no row
  // event has reported yet.
  for (const auto& row_id : order_) values[row_id] = EvaluateLocked(row_id);
  auto sections = plant::NewSections(*diagram_, values);
  return plant::Energization(sections);
}

ObjectPtr PlantStates::Plan() {
  std::lock_guard lock(mu_);
  return PlanLocked();
}

void PlantStates::EnergizeLocked(bool force) {
  auto plan = PlanLocked();
  // Having no plan leaves last_plan_ in place, so Observe can still find its hints after the run
  // stops.
  if (!plan) return;
  if (!force && last_plan_ && pyval::Equal(Value(plan), Value(last_plan_))) return;
  last_plan_ = plan;
  hooks_.emit("energization", plan);
}

void PlantStates::MarkOwn(const std::string& node_id) {
  std::lock_guard lock(mu_);
  // Marked at 100, the deadline is 120: an observation at 119.5 is muted, one at 120 is not.
  // Marking again replaces the deadline and does not add a second mute.
  own_[node_id] = hooks_.now() + kOwnSeconds;
}

void PlantStates::Observe(const pyjson::Object& node, const std::string& action,
                          const std::string& origin) {
  const std::string& node_id = pyval::Str(&node, "id");
  Value hints;
  {
    std::lock_guard lock(mu_);
    auto it = own_.find(node_id);
    if (it != own_.end()) {
      const double until = it->second;
      // Erased before the deadline check, so one observation uses up even an expired mark.
      own_.erase(it);
      if (until > hooks_.now()) return;
    }
    if (last_plan_) {
      // Looks in the plan last emitted, since a fresh one would be computed from the point values
      // as they are now. An action without an entry, such as "press", leaves hints null and ends
      // below.
      auto by_node = pyval::Map(pyval::Map(last_plan_, "hints"), node_id);
      if (by_node) hints = by_node->Get(action).value_or(Value());
    }
  }
  const pyjson::List* list = hints.GetList();
  if (!list || list->empty()) return;
  const std::string verb = action == "close" ? "closed" : "opened";
  const std::string& label = pyval::Str(pyval::Map(&node, "data"), "label");
  for (const Value& h : *list) {
    const pyjson::Object* hint = h.GetObject();
    if (!hint) continue;
    hooks_.emit("interlock_hint_observed",
                pyval::Obj({"node_id", node_id, "action", action, "origin", origin, "code",
                            hint->Get("code").value_or(Value()), "message",
                            origin + " " + verb + " " + label + ". " + pyval::Str(hint, "text") +
                                " A real station's interlocking would usually stop this."}));
  }
}

// Leaves last_ and last_plan_ alone, so taking this snapshot cannot suppress a later change event.
std::pair<pyjson::ListPtr, ObjectPtr> PlantStates::EquipmentStates() {
  std::lock_guard lock(mu_);
  auto rows = pyjson::NewList();
  const bool live = hooks_.live();
  if (live) {
    for (const auto& row_id : order_) {
      rows->emplace_back(pyval::Obj({"node_id", row_id, "value", EvaluateLocked(row_id)}));
    }
    if (hooks_.tap_rows) {
      for (auto& r : hooks_.tap_rows()) rows->emplace_back(std::move(r));
    }
  }
  auto plan = PlanLocked();
  return {rows, plan ? plan : EmptyPlan()};
}

std::vector<std::string> PlantStates::Rows() {
  std::lock_guard lock(mu_);
  return order_;
}
}  // namespace runtime
