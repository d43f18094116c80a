// The rules of two-way buttons that the command path and the simulated feedback share, and the
// refusal of a command to an IED that is not simulated.
#include "runtime/controls/equipment.h"
#include "runtime/pyval/pyval.h"
#include "runtime/values/ied_model.h"

namespace runtime {

using pyval::Str;

bool FilledObject(const pyjson::Value* value) {
  const pyjson::Object* o = value ? value->GetObject() : nullptr;
  return o && o->Len() > 0;
}

bool IsUnboundDoubleButton(const pyjson::Object& data) {
  if (Str(&data, "kind") != "DOUBLE_BUTTON") return false;
  for (std::string_view key : {"control_binding", "off_control", "on_control"}) {
    if (FilledObject(data.Find(key))) return false;
  }
  return true;
}

std::pair<pyjson::Value, bool> ButtonCommand(const pyjson::Object& data,
                                             const std::string& action) {
  if (Str(&data, "kind") != "DOUBLE_BUTTON" ||
      (!FilledObject(data.Find("off_control")) && !FilledObject(data.Find("on_control")))) {
    return {pyjson::Value(), false};
  }
  const pyjson::Value* half = data.Find(action == "on" ? "on_control" : "off_control");
  return {half ? *half : pyjson::Value(), true};
}

std::string HalfLabel(const pyjson::Object& data, const std::string& action) {
  const std::string& label = Str(&data, action == "on" ? "on_label" : "off_label");
  if (!label.empty()) return label;
  return action == "on" ? "On" : "Off";
}

PairAction PairActionOf(const pyjson::Object& data, const std::string& ied_id,
                        const std::string& ref, const pyjson::Value& ctl_value) {
  PairAction out;
  if (!ButtonCommand(data, "off").second) return out;
  out.paired = true;
  for (std::string_view action : {"off", "on"}) {
    const pyjson::Value* half = data.Find(action == "on" ? "on_control" : "off_control");
    if (!half) continue;
    const plant::Binding b = plant::BindingOf(*half);
    if (b.ied_id == ied_id && b.ref == ref) {
      out.action = std::string(action);
      out.value = ctl_value.IsBool() && ctl_value.AsBool();
      return out;
    }
  }
  return out;
}

std::string CommandRefusal(const pyjson::Object& ied) {
  const std::string role = RoleOf(ied);
  const std::string& name = Str(&ied, "name");
  if (role == "off") {
    return name + " is skipped in this project's run. Set it to 'Simulate' to operate it.";
  }
  if (role == "real") {
    return name +
           " is a real device, so nothing was sent from here. Real equipment is operated only "
           "from Tools (VOD Irivozez or the gateway), after a confirmation.";
  }
  return "";
}
}  // namespace runtime
