#include "runtime/equipment/test_buttons.h"

#include <algorithm>
#include <utility>

#include "apperr/error.h"
#include "runtime/plant/plant.h"
#include "runtime/pyval/pyval.h"
#include "runtime/values/ied_model.h"

namespace runtime {

using pyjson::Object;
using pyjson::ObjectPtr;
using pyjson::Value;

namespace {

const char kRealDevice[] =
    "{name} is a real device. Test buttons only change IEDs that Trevalinor simulates; operate "
    "real equipment with its command link.";

std::string RealDeviceText(const std::string& name) {
  std::string text = kRealDevice;
  text.replace(text.find("{name}"), 6, name);
  return text;
}

// The node's writes; the element's refusals become validation errors with the same text.
std::vector<plant::TestWrite> Writes(const TestHooks& hooks, const ObjectPtr& data,
                                     const Value& action, const Value& value, const Value& row) {
  plant::TypeFunc type_of = [&hooks](const std::string& ied_id, const std::string& ref) {
    auto s = hooks.signal(ied_id, ref);
    return s ? std::string(s->kind) : std::string();
  };
  try {
    return plant::ButtonWrites(data ? *data : *pyjson::NewObject(), action, value, row, type_of);
  } catch (const apperr::Error& e) {
    if (e.kind() == apperr::Kind::kInvalid) throw apperr::New(e.message());
    throw;
  }
}

}  // namespace

ObjectPtr EquipmentTest(const TestHooks& hooks, const std::string& node_id, const Value& action,
                        const Value& value, const Value& row) {
  ObjectPtr project = hooks.project();
  ObjectPtr node;
  if (project) {
    for (const ObjectPtr& n : DiagramNodes(*project)) {
      if (pyval::Str(n, "id") == node_id) {
        node = n;
        break;
      }
    }
  }
  if (!node) throw apperr::New("Unknown equipment");
  ObjectPtr data = pyval::Map(node, "data");
  if (pyval::Str(data, "kind") == "POINT_PANEL") {
    return hooks.point_panel(node_id, node, action, value, row);
  }
  if (!hooks.live()) throw apperr::New("Run the IED before using a test button");

  // Every write is checked before anything is written.
  std::vector<std::pair<std::string, std::vector<TestItem>>> groups;
  for (const plant::TestWrite& w : Writes(hooks, data, action, value, row)) {
    const std::string& ied_id = w.binding.ied_id;
    const std::string& ref = w.binding.ref;
    ObjectPtr ied = FindIed(*project, ied_id);
    if (!ied) throw apperr::Coded("not_found", "Unknown IED");
    if (RoleOf(*ied) != "simulated") throw apperr::New(RealDeviceText(pyval::Str(ied, "name")));
    std::optional<signal::Signal> s = hooks.signal(ied_id, ref);
    if (!s) throw apperr::New(pyval::Str(ied, "name") + " is not running. Run this IED first.");
    if (s->ref.empty()) throw apperr::KeyError("('" + ied_id + "', '" + ref + "')");
    TestItem item{ref, w.value.IsNull() ? hooks.current(ied_id, ref) : w.value, w.quality};
    if (!item.quality.IsNull() && s->quality_ref.empty()) {
      if (pyval::Truthy(item.quality)) {
        throw apperr::New(
            "This point has no quality attribute in its SCL, so its quality cannot be set");
      }
      item.quality = Value();
    }
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const auto& g) { return g.first == ied_id; });
    if (it == groups.end()) it = groups.insert(groups.end(), {ied_id, {}});
    it->second.push_back(std::move(item));
  }

  auto written = pyjson::NewObject();
  for (const auto& [ied_id, items] : groups) {
    ObjectPtr values = hooks.apply(ied_id, items, "equipment_test");
    written->Set(ied_id, values ? Value(values) : Value(pyjson::NewObject()));
  }
  hooks.emit("equipment_test", pyval::Obj({"node_id", node_id, "action", action}));
  return pyval::Obj({"node_id", node_id, "action", action, "written", written});
}

}  // namespace runtime
