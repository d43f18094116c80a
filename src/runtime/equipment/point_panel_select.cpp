// Select and Cancel of a point panel's command points: the device's selection is made through
// the typed controls, and the panel holds its own record of it under (node id, point id) with a
// window a little shorter than the device's, which a later send of the same value uses.
#include "apperr/error.h"
#include "runtime/controls/equipment.h"
#include "runtime/equipment/point_panel.h"
#include "runtime/pyval/pyval.h"
#include "runtime/values/fixed_tables.h"

namespace runtime {

using pyjson::Object;
using pyjson::ObjectPtr;
using pyjson::Value;
using pyval::Str;

ObjectPtr PointSelection(const PanelHooks& hooks, const std::string& node_id, const Object& ied,
                         const std::string& action, const Value& value, const PanelPoint& point) {
  const std::string& ied_id = Str(&ied, "id");
  // The id is drawn once, so the event and the answer of one request carry the same correlation
  // id.
  const ObjectPtr base =
      pyval::Obj({"node_id", node_id, "point_id", point.id, "ied_id", ied_id, "ref", point.ref,
                  "point_type", point.kind, "correlation_id", hooks.new_id(), "origin",
                  "tavrin_api"});

  // Any other action runs on as a select, so the caller must have checked the name. Cancel skips
  // the refusal and control checks below.
  if (action == "cancel") {
    auto [held, state] = hooks.selections->Peek(node_id, point.id);
    const bool live = state == SelectionStore::State::kHeld;
    if (live) {
      // Uses the IED and ref recorded at the select, not the point's present ones. If the device
      // call throws, the record stays held and no event goes out.
      hooks.cancel_typed(held->ied_id, held->ref);
      hooks.selections->Drop(node_id, point.id);
      hooks.emit("point_panel_select_cancelled", CopyWith(*base, {}));
    }
    return CopyWith(*base, {{"action", action}, {"row", point.id}, {"cancelled", live}});
  }

  if (std::string refusal = CommandRefusal(ied); !refusal.empty()) {
    throw apperr::ValueError(refusal);
  }
  ObjectPtr control = TypedControlOf(ied, point.ref);
  if (!control || !Contains(kControlCDCs, Str(control, "cdc"))) {
    throw apperr::New(point.label + " uses a command this IED does not have: " + point.ref);
  }
  // Converted before the model is checked and before the device is asked, so a value of the wrong
  // form is refused first, even for a control that needs no Select.
  Value wire = TypedValue(*control, value, point.label);
  const std::string model = ControlModelName(*control);
  if (!model.starts_with("sbo-")) {
    throw apperr::New(point.label + " is operated directly (" + model +
                      "), so it needs no Select: send it.");
  }
  SelectResult selected;
  try {
    selected = hooks.select_typed({ied_id, point.ref, wire, {}});
  } catch (const std::exception& e) {
    // Only a failure of the device's select is reported as an event; the refusals above just
    // throw. The rethrow keeps the error's type and code.
    hooks.emit("point_panel_failed", CopyWith(*base, {{"value", wire},
                                                      {"message", point.label + ": " + e.what()}}));
    throw;
  }
  Selection held;
  held.ied_id = ied_id;
  held.ref = point.ref;
  held.action = action;
  held.value = wire;
  held.model = selected.model;
  // For a device window of 5000 ms the panel holds 4500, so its record lapses before the device's
  // selection does.
  held.window_ms = SelectWindow(selected.expires_ms);
  // Reached only after the device accepted, so a failed select stores nothing.
  hooks.selections->Hold(node_id, point.id, held);
  hooks.emit("point_panel_selected",
             CopyWith(*base, {{"value", wire}, {"expires_ms", held.window_ms}}));
  return CopyWith(*base, {{"action", action},
                          {"row", point.id},
                          {"value", wire},
                          {"model", selected.model},
                          {"selected", true},
                          {"expires_ms", held.window_ms}});
}

}  // namespace runtime
