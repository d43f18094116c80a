// Select and Cancel of diagram equipment with a select-before-operate control: the device's
// selection is made through the typed controls, and the engine holds its own record of it with
// a window a little shorter than the device's.
#include <fmt/format.h>

#include "runtime/coordinator.h"
#include "runtime/pyval/pyval.h"

namespace runtime {
namespace {

using pyval::Str;

}  // namespace

// Plans the command, has the device select it through SelectTyped, and only then records the
// selection under the node id and an empty second key. EquipmentCancel looks up that same pair.
// Because the device goes first, a refused select leaves nothing held here.
pyjson::ObjectPtr Coordinator::EquipmentSelect(const std::string& node_id,
                                               const std::string& action,
                                               const pyjson::Value* options) {
  if (!IsLive()) throw apperr::ValueError("Run the IEDs before operating equipment");
  pyjson::ObjectPtr node = FindNode(node_id);
  pyjson::ObjectPtr data = pyval::Map(node, "data");
  const std::string& kind = Str(data, "kind");
  if (kind != "CB" && kind != "DS" && kind != "ES" && kind != "DOUBLE_BUTTON") {
    throw apperr::ValueError(
        "Only a breaker, disconnector, earth switch or two-way button is selected before it "
        "operates");
  }
  CommandPlan plan = PlanCommand(node, std::nullopt, action);
  auto [opts, given] = CommandOptionsFrom(options);
  const std::string model = ControlModelName(*plan.control);
  const std::string& label = Str(plan.data, "label");
  // Only models whose name begins with "sbo-" have a select step. Any other model is refused
  // before the device is contacted, so no event is emitted for it.
  if (!model.starts_with("sbo-")) {
    throw apperr::ValueError(
        fmt::format("{} is operated directly ({}), so it needs no Select. Press {} to send the "
                    "command.",
                    label, model, Upper1(plan.action)));
  }
  SelectResult selected;
  // A failure is reported as an event and then thrown on to the caller. Neither the held record
  // nor the project has been touched yet.
  try {
    selected = SelectTyped({plan.ied_id, plan.ref, plan.value, opts});
  } catch (const std::exception& e) {
    Emit("equipment_select_failed", Payload({{"node_id", node_id},
                                             {"control_ref", plan.ref},
                                             {"action", plan.action},
                                             {"model", model},
                                             {"origin", "tavrin_api"},
                                             {"message", e.what()}}));
    throw;
  }
  // The record keeps the value and options the device was selected with, not just the ref and
  // action.
  Selection held;
  held.ied_id = plan.ied_id;
  held.ref = plan.ref;
  held.action = plan.action;
  held.value = plan.value;
  held.options = opts;
  held.model = selected.model;
  // The event and the answer carry this local window too, not the device's own expires_ms, so the
  // caller counts down the same time as the engine.
  held.window_ms = LocalWindow(selected.expires_ms);
  selections().Hold(node_id, "", held);
  // Options are saved to the node only after a successful select; a null result means there is
  // nothing to write.
  if (auto changes = OptionChanges(plan.data.get(), opts, given)) {
    opt_.project->NodeData(node_id, changes);
  }
  Emit("equipment_selected", Payload({{"node_id", node_id},
                                      {"control_ref", plan.ref},
                                      {"action", plan.action},
                                      {"model", model},
                                      {"origin", "tavrin_api"},
                                      {"expires_ms", held.window_ms}}));
  return Payload({{"node_id", node_id},
                  {"action", plan.action},
                  {"model", selected.model},
                  {"selected", true},
                  {"expires_ms", held.window_ms}});
}

// Cancelling when nothing is held is not an error: the answer says "cancelled" false, no event is
// emitted and the device is not contacted.
pyjson::ObjectPtr Coordinator::EquipmentCancel(const std::string& node_id) {
  FindNode(node_id);
  auto [held, state] = selections().Peek(node_id, "");
  if (state != SelectionStore::State::kHeld) {
    return Payload({{"node_id", node_id}, {"cancelled", false}});
  }
  // The device is cancelled before the local record is dropped, so if CancelTyped throws, the
  // record stays and still names the control.
  CancelTyped(held->ied_id, held->ref);
  selections().Drop(node_id, "");
  Emit("equipment_select_cancelled", Payload({{"node_id", node_id},
                                              {"control_ref", held->ref},
                                              {"action", held->action},
                                              {"origin", "tavrin_api"}}));
  return Payload({{"node_id", node_id}, {"cancelled", true}, {"action", held->action}});
}

}  // namespace runtime
