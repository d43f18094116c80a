// A two-way button without commands: its On and Off halves latch its state points directly.
#include "runtime/coordinator.h"
#include "runtime/pyval/pyval.h"

namespace runtime {

// Reached from OperateWith when the button has no control binding at all. No command is sent: the
// mapped points are written through ApplyFeedback, and the position is stored only after those
// writes succeed.
pyjson::ObjectPtr Coordinator::LatchDouble(const pyjson::ObjectPtr& node,
                                           const std::string& action) {
  if (action != "on" && action != "off") {
    throw apperr::ValueError("Choose On or Off for this two-way button");
  }
  pyjson::ObjectPtr data = pyval::Map(node, "data");
  const std::string& node_id = pyval::Str(node, "id");
  const pyjson::Value* mapping = data->Find("state_mapping");
  if (!FilledObject(mapping)) {
    throw apperr::ValueError(
        "Assign a state point or a DPC command before using this two-way button");
  }
  std::vector<plant::Target> targets = plant::FeedbackTargets(*data, *mapping, action);
  // Every target is checked before the first write, so one refused point leaves all of them
  // untouched. The worker test comes first to give a clearer message than ValidateTarget would for
  // an IED that is not running.
  for (const auto& t : targets) {
    auto run = RunningOf(t.binding.ied_id);
    if (!run || !run->worker) {
      throw apperr::ValueError(
          "This two-way button's state point is on an IED that is not simulated in this run, so "
          "it can only show the value the IED reports");
    }
    ValidateTarget(t.binding.ied_id, t.binding.ref);
  }
  auto [entries, changed] = ApplyFeedback(targets);
  // The position uses switch words while the event and answer keep the button's action: "on" is
  // stored as "closed".
  const std::string position = action == "on" ? "closed" : "open";
  auto stored = pyjson::NewObject();
  stored->Set("initial_position", position);
  opt_.project->NodeData(node_id, stored);
  auto event = pyjson::NewObject();
  event->Set("node_id", node_id).Set("action", action).Set("value", position);
  Emit("equipment_button_applied", event);
  equipment_hooks().publish_node(node_id);
  auto result = pyjson::NewObject();
  // The wire value is null because nothing was sent over MMS.
  result->Set("node_id", node_id)
      .Set("action", action)
      .Set("wire_value", pyjson::Value())
      .Set("feedback", entries);
  return result;
}

}  // namespace runtime
