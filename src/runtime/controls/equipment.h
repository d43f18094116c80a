// Diagram equipment operated through the IEDs' controls: the call-outs into the plant states,
// the sample writer and the pulses that the equipment code uses (set by those areas; until then
// the least form), and the rules of two-way buttons that the command path and the simulated
// feedback share.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pyjson/value.h"
#include "runtime/plant/plant.h"
#include "runtime/values/value_table.h"

namespace runtime {

struct EquipmentHooks {
  // Plant states: the node was commanded by the engine (mutes the interlock hint of its
  // feedback for 20 s); re-evaluate and publish the node's row; emit the interlock hints of an
  // action observed on the node from origin; the current value of a point (nullopt when
  // unknown); the changed points.
  std::function<void(const std::string& node_id)> mark_commanded;
  std::function<void(const std::string& node_id)> publish_node;
  std::function<void(const pyjson::Object& node, const std::string& action,
                     const std::string& origin)>
      observe;
  std::function<std::optional<pyjson::Value>(const std::string& ied_id, const std::string& ref)>
      read;
  std::function<void(const std::vector<std::pair<std::string, std::string>>& points)>
      publish_changed;
  // Test modes: re-derive and write the IED's behaviour; throws its failure.
  std::function<void(const std::string& ied_id)> sync_behaviour;
  // The sample writer: writes with the source kind; the value each written reference holds.
  std::function<pyjson::ObjectPtr(const std::string& ied_id, const std::vector<RefValue>& writes,
                                  const std::string& source)>
      apply;
  // Timed pulses: the pulse's answer (with "value").
  std::function<pyjson::ObjectPtr(const std::string& ied_id, const std::string& ref,
                                  const pyjson::Value& value, const pyjson::Value& ms)>
      pulse;
  // Tap changers: the operate of a TAP_TRANSFORMER node with the action.
  std::function<pyjson::ObjectPtr(const pyjson::ObjectPtr& node, const std::string& action)>
      tap_operate;
};

// A DOUBLE_BUTTON with none of "control_binding", "off_control", "on_control" set.
bool IsUnboundDoubleButton(const pyjson::Object& data);
// The half binding of a two-way button with a bound half (null when that half has none) and
// true; (null, false) for every other node.
std::pair<pyjson::Value, bool> ButtonCommand(const pyjson::Object& data, const std::string& action);
// "on_label" for "on" (else "On"), "off_label" for any other action (else "Off").
std::string HalfLabel(const pyjson::Object& data, const std::string& action);
struct PairAction {
  std::string action;
  bool value = false;
  bool paired = false;
};
// Which half of a two-way button a control applied on (ied_id, ref) belongs to; value is
// whether the control's value was the Boolean true.
PairAction PairActionOf(const pyjson::Object& data, const std::string& ied_id,
                        const std::string& ref, const pyjson::Value& ctl_value);
// Why the engine sends nothing to this IED ("" when it may).
std::string CommandRefusal(const pyjson::Object& ied);
// The value is a non-empty object.
bool FilledObject(const pyjson::Value* value);

}  // namespace runtime

namespace runtime {

// A new object of the pairs in order (event payloads and answers).
inline pyjson::ObjectPtr Payload(
    std::initializer_list<std::pair<std::string_view, pyjson::Value>> pairs) {
  auto o = pyjson::NewObjectSize(pairs.size());
  for (const auto& [k, v] : pairs) o->Set(k, v);
  return o;
}
// The text with its first letter in upper case ("close" -> "Close").
inline std::string Upper1(std::string text) {
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 32);
  return text;
}

// What one equipment command sends and writes.
struct CommandPlan {
  pyjson::ObjectPtr node;
  pyjson::ObjectPtr data;
  pyjson::ObjectPtr ied;
  pyjson::ObjectPtr control;
  std::string ied_id;
  std::string ref;  // control object reference
  std::string action;
  bool value = false;
  std::vector<plant::Target> targets;
};

}  // namespace runtime
