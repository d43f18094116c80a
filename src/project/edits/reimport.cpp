#include "project/edits/reimport.h"

#include <algorithm>
#include <functional>
#include <unordered_map>

#include "apperr/error.h"
#include "project/bindings/bindings.h"
#include "project/diagram/diagram.h"
#include "project/edits/removal.h"
#include "project/lookup.h"
#include "project/netset/netset.h"
#include "project/pyval/pyval.h"
#include "project/scenarios.h"
#include "project/sources.h"

namespace project {
namespace {

namespace pv = project::pyval;

constexpr std::string_view kNotInNewFile = "not in the new file";
constexpr std::string_view kScenarioGone =
    "every step used a reference the new file does not have, so the scenario is removed";

Object* ObjectUnder(const Object& o, std::string_view key) {
  const Value* v = o.Find(key);
  return v == nullptr ? nullptr : v->GetObject();
}

// Runs a check; the text of its refusal, or the empty text when it passes. Refusals are the
// engine's errors and the value rules' errors; anything else is a fault and propagates.
template <typename F>
std::string Refusal(F&& check) {
  try {
    check();
    return "";
  } catch (const apperr::Error& e) {
    return e.what();
  } catch (const pv::Error& e) {
    return e.what();
  }
}

// The working state of one re-import.
class Pruner {
 public:
  Pruner(std::string id, std::string name, const Object& old_ied, const Object& new_ied,
         ListPtr ieds)
      : id_(std::move(id)),
        name_(std::move(name)),
        old_(old_ied),
        new_(new_ied),
        ieds_(ieds),
        lookup_(index_.For(std::move(ieds))),
        only_{id_} {}

  // Judges one binding of the re-imported IED and records it as kept or lost.
  bool Keep(const Value& value, const std::string& place, bool control, bool extended) {
    Object* binding = value.GetObject();
    if (binding == nullptr) return true;
    if (Text(*binding, "ied_id") != id_) return true;
    std::string why = control ? ControlWhy(*binding, extended) : SignalWhy(*binding);
    if (!why.empty()) {
      lost_.push_back({place, Text(*binding, "ref"), std::move(why)});
      return false;
    }
    ++kept_;
    return true;
  }

  std::string SignalWhy(Object& binding) {
    const std::string& ref = Text(binding, "ref");
    const Object* now = lookup_.Entry(pv::Field(new_, "signals"), ref);
    if (now == nullptr) return std::string(kNotInNewFile);
    if (const Object* before = lookup_.Entry(pv::Field(old_, "signals"), ref)) {
      const std::string& old_kind = Text(*before, "kind");
      const std::string& new_kind = Text(*now, "kind");
      if (old_kind != new_kind) return "its type changed from " + old_kind + " to " + new_kind;
    }
    const Value& report = pv::Field(binding, "report_ref");
    if (pv::Truthy(report) && !Refusal([&] { ValidateMapping(new_, ref, report); }).empty()) {
      // The report no longer carries the signal; the signal itself still fits.
      binding.Set("report_ref", Value());
    }
    return "";
  }

  std::string ControlWhy(const Object& binding, bool extended) {
    const std::string& ref = Text(binding, "ref");
    const Object* now = Control(new_, ref, extended);
    const Object* before = Control(old_, ref, extended);
    if (now == nullptr) return std::string(kNotInNewFile);
    if (before != nullptr) {
      const std::string& old_cdc = Text(*before, "cdc");
      const std::string& new_cdc = Text(*now, "cdc");
      if (old_cdc != new_cdc) return "its class changed from " + old_cdc + " to " + new_cdc;
    }
    return "";
  }

  const Object* Control(const Object& ied, std::string_view ref, bool extended) {
    if (const Object* c = lookup_.Entry(pv::Field(ied, "controls"), ref)) return c;
    if (!extended) return nullptr;
    auto [at, fresh] = extended_.try_emplace(&ied);
    if (fresh) at->second = ExtendedControlsOf(ied);
    return at->second ? FindByRef(*at->second, ref) : nullptr;
  }

  bool HasRef(std::string_view ref) {
    return lookup_.Entry(pv::Field(new_, "signals"), ref) != nullptr ||
           Control(new_, ref, true) != nullptr;
  }

  void Diagram(Object& diagram) {
    const List* nodes = pv::ListField(diagram, "nodes");
    if (nodes == nullptr) return;
    for (const Value& node : *nodes) {
      const Object* n = node.GetObject();
      Object* data = n ? ObjectUnder(*n, "data") : nullptr;
      if (data == nullptr || !UsesIED(*data, only_)) continue;
      std::string label = Text(*data, "label");
      if (label.empty()) label = Text(*n, "id");
      const std::string place = "SLD " + label;
      Node(*data, place);

      // The node alone, with the diagram's other keys; a copy, so the check's normalisation
      // stays out of the plan.
      ObjectPtr single = pv::CopyShallow(diagram);
      single->Set("nodes", Value(pyjson::NewList({pv::DeepCopy(node)})))
          .Set("edges", Value(pyjson::NewList()));
      std::string why = Refusal([&] { ValidateDiagramWith(Value(single), lookup_); });
      if (!why.empty()) {
        DropNodeLinks(*data, only_);
        lost_.push_back({place, "all links to " + name_, std::move(why)});
      }
    }
  }

  void Node(Object& data, const std::string& place) {
    if (const Object* mapping = ObjectUnder(data, "state_mapping")) {
      for (std::string_view key : {"source", "open", "closed"}) {
        if (!Keep(pv::Field(*mapping, key), place + " position", false, false)) {
          data.Set("state_mapping", Value());
          break;
        }
      }
    }
    if (!Keep(pv::Field(data, "control_binding"), place + " command", true, false)) {
      data.Set("control_binding", Value());
    }
    PruneButtonCommands(data, place);
    for (auto [key, where] :
         {std::pair{"relay_statuses", " status"}, std::pair{"measurements", " measurement"}}) {
      const Value* list = data.Find(key);
      if (list == nullptr || list->IsNull()) continue;
      data.Set(key, Value(Kept(*list, [&](const Value& item) {
                 return Keep(SourceOf(item), place + where, false, false);
               })));
    }
    if (Text(data, "kind") == "POINT_PANEL" && Text(data, "ied_id") == id_) {
      if (const Value* points = data.Find("points"); points && !points->IsNull()) {
        data.Set("points", Value(Kept(*points, [&](const Value& point) {
                   const Object* p = point.GetObject();
                   if (p != nullptr && ObjectUnder(*p, "control") != nullptr) {
                     return Keep(*p->Find("control"), place + " point", true, true);
                   }
                   return Keep(SourceOf(point), place + " point", false, false);
                 })));
      }
    }
    if (Object* tap = ObjectUnder(data, "tap_changer")) {
      for (std::string_view key : kTapBindingKeys) {
        const bool control = std::find(std::begin(kTapControlKeys), std::end(kTapControlKeys),
                                       key) != std::end(kTapControlKeys);
        if (!Keep(pv::Field(*tap, key), place + " tap changer", control, control)) {
          tap->Set(key, Value());
        }
      }
      SettleTapCommand(*tap);
    }
    if (const Object* link = ObjectUnder(data, "goose_link");
        link && Text(*link, "ied_id") == id_) {
      const std::string gocb = Text(*link, "gocb_ref");
      std::string why = Refusal([&] { CheckGooseLink(data, Text(data, "kind"), lookup_); });
      if (why.empty()) {
        ++kept_;
      } else {
        data.Delete("goose_link");
        lost_.push_back({place + " GOOSE", gocb, std::move(why)});
      }
    }
  }

  void PruneButtonCommands(Object& data, const std::string& place) {
    for (std::string_view key : kButtonCommandKeys) {
      if (!Keep(pv::Field(data, key), place + " command", true, false)) data.Set(key, Value());
    }
  }

  // The entries of the IED that pass their one-entry check, and every other entry.
  ListPtr Entries(const Value& entries, const std::string& place,
                  const std::function<void(const Value& entry)>& check) {
    ListPtr out = pyjson::NewList();
    const List* list = entries.GetList();
    if (list == nullptr) return out;
    for (const Value& entry : *list) {
      if (entry.IsObject() && Text(entry, "ied_id") == id_) {
        std::string why = Refusal([&] { check(entry); });
        if (!why.empty()) {
          lost_.push_back({place, Text(entry, "ref"), std::move(why)});
          continue;
        }
        ++kept_;
      }
      out->push_back(entry);
    }
    return out;
  }

  ListPtr Scenarios(const Value& scenarios) {
    ListPtr out = pyjson::NewList();
    const List* list = scenarios.GetList();
    if (list == nullptr) return out;
    for (const Value& scenario : *list) {
      Object* s = scenario.GetObject();
      if (s == nullptr) {
        out->push_back(scenario);
        continue;
      }
      const std::string place = "Scenario " + Text(*s, "name");
      const Value steps = pv::Field(*s, "steps");
      const size_t had = steps.IsList() ? steps.AsList()->size() : 0;
      ListPtr kept = Entries(steps, place, [&](const Value& step) {
        ObjectPtr alone = pv::CopyShallow(*s);
        alone->Set("steps", Value(pyjson::NewList({step})));
        ValidateScenarios(Value(pyjson::NewList({Value(alone)})), *ieds_);
      });
      if (kept->empty() && had > 0) {
        lost_.push_back({place, "", std::string(kScenarioGone)});
        continue;
      }
      s->Set("steps", Value(kept));
      out->push_back(scenario);
    }
    return out;
  }

  const std::string& name() const { return name_; }
  const ListPtr& ieds() const { return ieds_; }
  std::vector<ReimportLost>& lost() { return lost_; }
  int64_t kept() const { return kept_; }

 private:
  static const Value& SourceOf(const Value& item) {
    static const Value kNone;
    const Object* o = item.GetObject();
    return o ? pv::Field(*o, "source") : kNone;
  }

  // The items of a list value that stay; not a list: none.
  template <typename F>
  ListPtr Kept(const Value& list, F&& stays) {
    ListPtr out = pyjson::NewList();
    if (const List* l = list.GetList()) {
      for (const Value& item : *l) {
        if (stays(item)) out->push_back(item);
      }
    }
    return out;
  }

  std::string id_;
  std::string name_;
  const Object& old_;
  const Object& new_;
  ListPtr ieds_;
  Index index_;  // this call's own, so the shared cache is never touched
  Lookup lookup_;
  IDSet only_;
  std::unordered_map<const Object*, ListPtr> extended_;
  std::vector<ReimportLost> lost_;
  int64_t kept_ = 0;
};

// Runs one section check of the re-import; the caller words its refusal.
void FinalCheck(const Object& project, const ListPtr& ieds) {
  const Value* diagram = project.Find("diagram");
  ValidateDiagram(diagram ? *diagram : Value(pyjson::NewObject()), ieds);
  auto list = [&](std::string_view key) {
    const Value* v = project.Find(key);
    return v ? *v : Value(pyjson::NewList());
  };
  ValidateSources(list("sources"), *ieds);
  ValidateScenarios(list("scenarios"), *ieds);
  ValidatePanel(list("test_panel"), *ieds);
}

// The gateway points of the IED whose reference the new IED no longer has.
std::vector<std::string> GatewayGone(const Object& project, Pruner& pruner) {
  std::vector<std::string> gone;
  const Object* gateway = ObjectUnder(project, "gateway");
  const Object* points = gateway ? ObjectUnder(*gateway, "points") : nullptr;
  if (points == nullptr) return gone;
  for (const auto& protocol : points->entries()) {
    const List* list = protocol.value.GetList();
    if (list == nullptr) continue;
    for (const Value& point : *list) {
      const std::string& ref = Text(point, "ref");
      if (Text(point, "ied") == pruner.name() && !pruner.HasRef(ref)) {
        gone.push_back(protocol.key + ": " + ref);
      }
    }
  }
  return gone;
}

}  // namespace

ObjectPtr ReimportedIED(const Object& old_ied, const Object& new_ied) {
  ObjectPtr settings = netset::ValidateIEDSettings(old_ied);
  ObjectPtr ied = pv::CopyObject(new_ied);
  ied->Set("id", pv::Field(old_ied, "id"))
      .Set("ip", pv::FieldOr(old_ied, "ip", ""))
      .Set("port", pv::FieldOr(old_ied, "port", 102))
      .Set("state", pv::FieldOr(old_ied, "state", "stopped"));
  AppendAll(*ied, *settings);
  if (const Value* deadbands = old_ied.Find("scd_deadbands");
      deadbands && deadbands->IsBool() && deadbands->AsBool()) {
    ied->Set("scd_deadbands", true);
  }
  return ied;
}

ReimportPlan Reimport(const Object& project, std::string_view ied_id, const Object& new_ied) {
  ObjectPtr old_ied = FindIED(project, ied_id);
  const Value& old_name = pv::Field(*old_ied, "name");
  const Value& new_name = pv::Field(new_ied, "name");
  if (!old_name.IsString() || !new_name.IsString() || old_name.AsString() != new_name.AsString()) {
    throw apperr::New("The new file's IED is " + pv::TextOrRepr(new_name) + ", not " +
                      pv::TextOrRepr(old_name));
  }
  ObjectPtr reimported = ReimportedIED(*old_ied, new_ied);

  ObjectPtr next = pv::CopyShallow(project);
  ListPtr ieds = pyjson::NewList();
  const ListPtr old_ieds = ProjectIEDs(project);  // held: it may be a fresh empty list
  for (const Value& ied : *old_ieds) {
    ieds->push_back(ied.GetObject() == old_ied.get() ? Value(reimported) : ied);
  }
  next->Set("ieds", Value(ieds));
  for (std::string_view key : {"diagram", "sources", "test_panel", "scenarios"}) {
    if (const Value* v = project.Find(key)) next->Set(key, pv::DeepCopy(*v));
  }

  Pruner pruner(std::string(ied_id), old_name.AsString(), *old_ied, *reimported, ieds);
  if (Object* diagram = ObjectUnder(*next, "diagram")) pruner.Diagram(*diagram);
  auto section = [&](std::string_view key) {
    const Value* v = next->Find(key);
    return v ? *v : Value(pyjson::NewList());
  };
  next->Set("sources",
            Value(pruner.Entries(section("sources"), "Signal source", [&](const Value& source) {
              ValidateSources(Value(pyjson::NewList({source})), *ieds);
            })));
  next->Set("test_panel",
            Value(pruner.Entries(section("test_panel"), "Test panel", [&](const Value& control) {
              ValidatePanel(Value(pyjson::NewList({control})), *ieds);
            })));
  next->Set("scenarios", Value(pruner.Scenarios(section("scenarios"))));

  std::string why = Refusal([&] { FinalCheck(*next, ieds); });
  if (!why.empty()) {
    throw apperr::New("The new file cannot keep this project consistent (" + why +
                      "). Nothing was changed.");
  }
  ReimportPlan plan;
  plan.gateway = GatewayGone(*next, pruner);
  plan.project = next;
  plan.lost = std::move(pruner.lost());
  plan.kept = pruner.kept();
  return plan;
}

}  // namespace project
