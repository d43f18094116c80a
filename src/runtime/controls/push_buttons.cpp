// Push buttons without a command (latching and self-resetting).
#include "runtime/coordinator.h"
#include "runtime/pyval/pyval.h"

namespace runtime {
namespace {

using pyval::Str;

// The event and answer of a pressed push button whose point now holds value.
pyjson::ObjectPtr Pressed(Coordinator& c, const std::string& node_id, const std::string& ied_id,
                          const std::string& ref, const pyjson::Value& value) {
  c.Emit("equipment_button_applied",
         Payload({{"node_id", node_id}, {"action", "press"}, {"value", value}}));
  auto feedback = pyjson::NewList();
  feedback->push_back(Payload({{"ied_id", ied_id}, {"ref", ref}, {"value", value}}));
  // The wire value is null because a press writes a state point and sends no control.
  return Payload({{"node_id", node_id},
                  {"action", "press"},
                  {"wire_value", pyjson::Value()},
                  {"feedback", feedback}});
}

}  // namespace

// Shared check of both button kinds: finds the one state point behind the button and returns it
// with its present value, which Toggle inverts. The message is the caller's wording for a point
// that is not a usable Boolean.
Coordinator::ButtonTarget Coordinator::ButtonPoint(const pyjson::Object& data,
                                                   const std::string& action,
                                                   const std::string& message) {
  // An empty action counts as a press.
  if (!action.empty() && action != "press") {
    throw apperr::ValueError("Action is incompatible with this equipment");
  }
  const pyjson::Value* mapping = data.Find("state_mapping");
  // Only a direct mapping is accepted, since a press needs a single source point to write.
  if (!FilledObject(mapping) || Str(mapping->GetObject(), "mode") != "direct") {
    throw apperr::ValueError("Assign a Boolean state point before pressing this button");
  }
  const pyjson::Value* source = mapping->GetObject()->Find("source");
  const plant::Binding b = plant::BindingOf(source ? *source : pyjson::Value());
  auto run = ValidateTarget(b.ied_id, b.ref);
  auto [signal, found] = run->model->Lookup(b.ref);
  std::optional<pyjson::Value> current = run->table->Get(b.ref);
  // The model must declare the point Boolean and the table must hold a Boolean for it now; without
  // a current value there would be nothing to invert.
  if (!found || signal.kind != "BOOLEAN" || !current || !current->IsBool()) {
    throw apperr::ValueError(message);
  }
  return {b.ied_id, b.ref, current->AsBool()};
}

// Writes the opposite of the point's present value. A point at false is written true and the node
// is saved as "closed"; the next press writes false and saves "open".
pyjson::ObjectPtr Coordinator::Toggle(const pyjson::ObjectPtr& node, const std::string& action) {
  pyjson::ObjectPtr data = pyval::Map(node, "data");
  const std::string& node_id = Str(node, "id");
  ButtonTarget point =
      ButtonPoint(*data, action, "Latching push button requires a Boolean state point");
  const bool next = !point.value;
  pyjson::ObjectPtr written = ApplyFrom(point.ied_id, {{point.ref, next}}, "equipment_button");
  const pyjson::Value* v = written ? written->Find(point.ref) : nullptr;
  // A result without the ref counts as a failed press and throws before the saved position is
  // changed.
  if (!v) throw apperr::KeyError(point.ref);
  const pyjson::Value value = *v;
  opt_.project->NodeData(node_id, Payload({{"initial_position", next ? "closed" : "open"}}));
  return Pressed(*this, node_id, point.ied_id, point.ref, value);
}

// Pulses the point to the opposite of its rest value. With neither push setting present, rest is
// false and the delay 1000, so the point is pulsed to true.
pyjson::ObjectPtr Coordinator::Momentary(const pyjson::ObjectPtr& node, const std::string& action) {
  pyjson::ObjectPtr data = pyval::Map(node, "data");
  const std::string& node_id = Str(node, "id");
  ButtonTarget point =
      ButtonPoint(*data, action, "Self-resetting push button requires a Boolean state point");
  const pyjson::Value* rest_value = data->Find("push_rest_value");
  const bool rest = rest_value && pyval::Truthy(*rest_value);
  const pyjson::Value* reset = data->Find("push_reset_ms");
  const pyjson::Value ms = reset ? *reset : pyjson::Value(int64_t{1000});
  // A delay that is present but no integer is refused, not replaced by the default, and this
  // happens before the point is touched.
  if (!ms.IsInteger()) {
    throw apperr::ValueError("Self-resetting push button requires a reset delay in milliseconds");
  }
  pyjson::ObjectPtr pulse = equipment_hooks().pulse(point.ied_id, point.ref, !rest, ms);
  // Saves the rest position, not the pressed one, because the press is only momentary.
  opt_.project->NodeData(node_id, Payload({{"initial_position", rest ? "closed" : "open"}}));
  // Unlike in Toggle, a missing value is no error here; the event and answer then carry null.
  const pyjson::Value* pv = pulse ? pulse->Find("value") : nullptr;
  const pyjson::Value value = pv ? *pv : pyjson::Value();
  return Pressed(*this, node_id, point.ied_id, point.ref, value);
}

}  // namespace runtime
