/*
 * Converts between the diagram's loosely typed JSON and the plain values the tap changer runtime
 * works with. Node data becomes a TapNode, signal readings become a tap position or an Auto flag
 * with a "known" mark, and a regulator decision becomes a status object. Missing or unsuitable
 * input does not throw in the checks made here: it turns into a default, a skipped entry or an
 * unknown reading. The functions share no state and can be called in any order.
 */
#include "runtime/equipment/tap_changer.h"

#include <cmath>
#include <optional>

#include "runtime/pyval/pyval.h"

namespace runtime {

using pyjson::Object;
using pyjson::ObjectPtr;
using pyjson::Value;

namespace {

// A null object, a missing key and a value that is not whole all give the fallback; 2.0 is
// accepted as 2.
int64_t Code(const Object* tc, const char* key, int64_t fallback) {
  const Value* v = tc ? tc->Find(key) : nullptr;
  if (!v) return fallback;
  return WholeNumber(*v).value_or(fallback);
}

}  // namespace

// Any mode other than "step", an empty one included, selects the raise control. The reference
// points into this node, so it must not outlive it.
const std::string& TapNode::CommandIED() const {
  return commands.mode == "step" ? commands.step.ied_id : commands.raise.ied_id;
}

tapchanger::Binding TapBinding(const Object* object, const std::string& key) {
  ObjectPtr b = pyval::Map(object, key);
  return {pyval::Str(b, "ied_id"), pyval::Str(b, "ref")};
}

TapNode ReadTapNode(const Object& node) {
  TapNode t;
  t.id = pyval::Str(&node, "id");
  ObjectPtr data = pyval::Map(&node, "data");
  t.label = pyval::Str(data, "label");
  // May be null for a node without tap changer data. The null is passed on to every reader below,
  // and the two codes then become 1 and 0.
  ObjectPtr tc = pyval::Map(data, "tap_changer");
  t.settings = tapchanger::Read(tc.get());
  t.commands.mode = pyval::Str(tc, "command_mode");
  t.commands.step = TapBinding(tc.get(), "step_control");
  t.commands.raise = TapBinding(tc.get(), "raise_control");
  t.commands.lower = TapBinding(tc.get(), "lower_control");
  t.tap = TapBinding(tc.get(), "tap_source");
  t.mode = TapBinding(tc.get(), "mode_source");
  t.voltage = TapBinding(tc.get(), "voltage_source");
  t.mode_ctrl = TapBinding(tc.get(), "mode_control");
  t.auto_value = Code(tc.get(), "auto_value", 1);
  t.manual_value = Code(tc.get(), "manual_value", 0);
  return t;
}

std::vector<TapNode> TapNodes(const Object& diagram) {
  std::vector<TapNode> out;
  for (const Value& entry : pyval::ListOf(&diagram, "nodes")) {
    const Object* node = entry.GetObject();
    if (!node) continue;
    if (pyval::Str(pyval::Map(node, "data"), "kind") != "TAP_TRANSFORMER") continue;
    out.push_back(ReadTapNode(*node));
  }
  return out;
}

void AddTapChangerRows(const std::string& node_id, const ObjectPtr& data,
                       const PlantStates::RowAdder& add) {
  ObjectPtr tc = pyval::Map(data, "tap_changer");
  for (auto [key, row] : {std::pair{"tap_source", ":tap"}, std::pair{"mode_source", ":mode"},
                          std::pair{"voltage_source", ":lv"}}) {
    ObjectPtr source = pyval::Map(tc, key);
    // An unset binding adds no row, rather than a row with an empty source.
    if (!source || source->Len() == 0) continue;
    add(node_id + row, Value(pyval::Obj({"mode", "direct", "source", source})));
  }
}

// The flag is what separates a real position 0 from an unreadable one.
std::pair<int64_t, bool> TapPosition(const Value& value) {
  if (auto n = WholeNumber(value)) return {*n, true};
  return {0, false};
}

// With auto_value 1, a reading of 1 is Auto, 3 is a known Manual, and 1.5 is unknown. A Boolean
// ignores auto_value.
std::pair<bool, bool> AutoFromStatus(const Value& value, int64_t auto_value) {
  if (const bool* b = value.GetBool()) return {*b, true};
  if (auto n = WholeNumber(value)) return {*n == auto_value, true};
  return {false, false};
}

ObjectPtr AvrStatus(bool auto_mode, const tapchanger::Settings& settings,
                    const std::string& blocked, const tapchanger::Decision& decision, bool known,
                    double lv) {
  auto status = pyval::Obj({"auto", auto_mode, "regulator", settings.enabled});
  // Without a regulator only "auto" and "regulator" are given, so readers must treat the other
  // fields as optional.
  if (!settings.enabled) return status;
  // A block takes precedence over the decision, whose numbers are then left out.
  if (!blocked.empty()) {
    status->Set("state", "blocked").Set("reason", blocked);
    return status;
  }
  status->Set("state", decision.state);
  if (decision.state == "sending") {
    status->Set("remaining_s", 0.0).Set("deviation_pct", 0.0);
  } else {
    // 2.1 seconds left shows as 3, so the countdown does not reach 0 early. A deviation of -1.26
    // becomes -12.6, rounds to -13 and shows as -1.3.
    status->Set("remaining_s", std::ceil(decision.remaining_s))
        .Set("deviation_pct", std::round(decision.deviation_pct * 10) / 10);
  }
  if (known) status->Set("lv_kv", lv);
  return status;
}

}  // namespace runtime
