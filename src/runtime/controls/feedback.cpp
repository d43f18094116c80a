// Simulated feedback: a control applied on a simulated IED (by the engine or any other MMS
// client) moves the diagram nodes bound to it, as real plant would follow its breaker.
#include "runtime/controls/feedback.h"

#include "runtime/coordinator.h"
#include "runtime/pyval/pyval.h"

namespace runtime {
namespace {

using pyval::Str;

// A missing key becomes a null value, so the fields can go into payloads and comparisons without a
// test at each use.
pyjson::Value Member(const pyjson::Object& o, std::string_view key) {
  const pyjson::Value* v = o.Find(key);
  return v ? *v : pyjson::Value();
}

}  // namespace

// Only queues the event, so the caller waits neither for command_mu_ nor for the writes that
// follow.
void Coordinator::Feedback(const std::string& ied_id, const pyjson::ObjectPtr& event) {
  feedback_queue().Enqueue(ied_id, event);
}

// Handles one queued item under command_mu_. Nodes gives nullopt for an item of an older
// generation, while an empty list still goes on to publish the status change.
void Coordinator::ProcessFeedback(const FeedbackQueue::Item& item) {
  std::optional<std::vector<pyjson::ObjectPtr>> nodes = feedback_queue().Nodes(item);
  if (!nodes) return;
  std::lock_guard command(command_mu_);
  // The generation is tested again because Reset or Clear may have run while this call waited for
  // the lock. Without it, nodes of the former diagram could still be moved.
  if (!feedback_queue().Current(item.generation) || !IsLive()) return;
  // A control value that is no Boolean moves no node, but its status point is still published
  // below.
  if (!item.typed) {
    for (const auto& node : *nodes) ApplyNode(node, item);
  }
  const std::string& status = Str(item.event, "status_ref");
  equipment_hooks().publish_changed({{item.ied_id, status}});
  // A change of Mod, such as a ref ending in "LLN0.Mod.stVal", also changes the behaviour of the
  // IED. A failed sync becomes an event and does not end the item with an exception.
  if (status.ends_with(".Mod.stVal")) {
    try {
      equipment_hooks().sync_behaviour(item.ied_id);
    } catch (const std::exception& e) {
      auto payload = pyjson::NewObject();
      payload->Set("ied_id", item.ied_id).Set("ref", status).Set("message", e.what());
      Emit("behaviour_failed", payload);
    }
  }
}

// Turns the applied control into an action, works out which points should show it, drops those
// that already do and writes the rest. A failure in deriving the action, finding the targets or
// writing them is reported for this node and returns normally, so the next node still gets its
// turn.
void Coordinator::ApplyNode(const pyjson::ObjectPtr& node, const FeedbackQueue::Item& item) {
  const std::string& node_id = Str(node, "id");
  const pyjson::Object& event = *item.event;
  const pyjson::Value control_ref = Member(event, "ref");
  const std::string& ref = Str(item.event, "ref");
  const pyjson::Value ctl = Member(event, "ctl_value");
  // The destructor republishes the node on whichever path leaves the method, early returns
  // included. It swallows exceptions because one escaping a destructor would end the program.
  struct Republish {
    Coordinator* c;
    const std::string& id;
    ~Republish() {
      try {
        c->equipment_hooks().publish_node(id);
      } catch (...) {
      }
    }
  } republish{this, node_id};
  auto failed = [&](const std::string& message) {
    auto payload = pyjson::NewObject();
    payload->Set("node_id", node_id)
        .Set("control_ref", control_ref)
        .Set("origin", "native_control")
        .Set("message", message);
    Emit("equipment_feedback_failed", payload, RunLog::Source::kWorker);
  };
  pyjson::ObjectPtr data = pyval::Map(node, "data");
  if (!data) data = pyjson::NewObject();
  std::string action;
  bool value = false;
  try {
    // In a pair each action has its own control, so the control that was applied decides the
    // action. Otherwise the action and value are derived from ctl_value.
    PairAction pair = PairActionOf(*data, item.ied_id, ref, ctl);
    if (pair.paired) {
      if (pair.action.empty() || !pair.value) return;  // a false command, or neither half
      action = pair.action;
      value = true;
    } else {
      plant::Command semantic = plant::SemanticCommand(*data, "", ctl);
      action = semantic.action;
      value = semantic.value;
    }
  } catch (const std::exception& e) {
    failed(e.what());
    return;
  }
  equipment_hooks().observe(*node, action, "An external client");
  std::vector<plant::Target> targets;
  try {
    const pyjson::Value* mapping = data->Find("state_mapping");
    targets = plant::FeedbackTargets(*data, mapping ? *mapping : pyjson::Value(), action);
  } catch (const std::exception& e) {
    failed(e.what());
    return;
  }
  const std::string& status = Str(item.event, "status_ref");
  const pyjson::Value applied = Member(event, "value");
  std::vector<std::string> order;
  std::map<std::string, std::vector<RefValue>> groups;
  for (const auto& t : targets) {
    if (t.binding.ied_id == item.ied_id && t.binding.ref == status &&
        pyval::Equal(t.value, applied)) {
      continue;  // the IED shows it already
    }
    // A point that can't be read gives nullopt and is written anyway; only a value known to be
    // equal is skipped.
    std::optional<pyjson::Value> now = equipment_hooks().read(t.binding.ied_id, t.binding.ref);
    if (now && pyval::Equal(*now, t.value)) continue;
    // Keeps the IEDs in order of first appearance, which the map alone would lose. Targets on B,
    // A, B give the order B, A, with two writes in B's group and one ApplyFrom call for each IED.
    if (!groups.count(t.binding.ied_id)) order.push_back(t.binding.ied_id);
    groups[t.binding.ied_id].push_back({t.binding.ref, t.value});
  }
  int64_t changed = 0;
  // If a later IED fails, writes to earlier ones stay, and the failure event replaces the observed
  // one.
  try {
    for (const auto& ied_id : order) {
      pyjson::ObjectPtr written = ApplyFrom(ied_id, groups[ied_id], "control_feedback");
      for (const auto& w : groups[ied_id]) {
        // Counts only refs that ApplyFrom returned. With three targets, one of them already right,
        // target_count is 3 and changed_count is at most 2.
        if (written && written->Has(w.ref)) ++changed;
      }
    }
  } catch (const std::exception& e) {
    failed(e.what());
    return;
  }
  auto payload = pyjson::NewObject();
  payload->Set("node_id", node_id)
      .Set("control_ref", control_ref)
      .Set("target_count", static_cast<int64_t>(targets.size()))
      .Set("changed_count", changed)
      .Set("action", action)
      .Set("wire_value", value)
      .Set("origin", "native_control");
  // The feedback of a peer's control: logged as the peer's own events are.
  Emit("equipment_feedback_observed", payload, RunLog::Source::kWorker);
}

}  // namespace runtime
