#include "project/scenarios.h"

#include <algorithm>
#include <optional>
#include <unordered_map>

#include "apperr/error.h"
#include "project/pyval/pyval.h"
#include "scl/value/value.h"

namespace project {
namespace {

namespace pv = project::pyval;
using pv::Field;
using pv::FieldOr;
using pv::ListField;

[[noreturn]] void Invalid(std::string message) { throw apperr::ValueError(std::move(message)); }
[[noreturn]] void Refuse(std::string message) { throw apperr::New(std::move(message)); }

// The text trimmed when it holds 1 to 100 characters after trimming.
std::optional<std::string_view> ShortText(const Value& v) {
  const std::string* s = v.GetString();
  if (s == nullptr) return std::nullopt;
  std::string_view t = pv::TrimSpace(*s);
  size_t n = pv::CharCount(t);
  if (n < 1 || n > 100) return std::nullopt;
  return t;
}

bool Writable(const Object& signal) {
  return pv::Truthy(Field(signal, "writable")) && Text(signal, "fc") != "CF";
}

}  // namespace

SignalKeys StepKeys(const List& scenarios) {
  SignalKeys keys;
  for (const Value& s : scenarios) {
    const Object* scenario = s.GetObject();
    const List* steps = scenario ? ListField(*scenario, "steps") : nullptr;
    if (steps == nullptr) continue;
    for (const Value& st : *steps) {
      const Object* step = st.GetObject();
      if (step == nullptr) continue;
      const std::string* ied = Field(*step, "ied_id").GetString();
      const std::string* ref = Field(*step, "ref").GetString();
      if (ied != nullptr && ref != nullptr) keys.insert({*ied, *ref});
    }
  }
  return keys;
}

ListPtr ValidateScenarios(const Value& value, const List& ieds) {
  const List* list = value.GetList();
  if (list == nullptr || list->size() > kMaxScenarios) Invalid("Expected at most 100 scenarios");
  SignalIndex signals = SignalIndexOf(ieds, StepKeys(*list));
  std::unordered_set<std::string> ids;
  ListPtr out = pyjson::NewList();
  out->reserve(list->size());
  for (const Value& v : *list) {
    const Object* scenario = v.GetObject();
    if (scenario == nullptr) Invalid("Invalid scenario definition");
    const Value& id = Field(*scenario, "id");
    if (!IsIdentifier(id) || !ids.insert(id.AsString()).second) {
      Invalid("Scenario identifiers must be valid and unique");
    }
    auto name = ShortText(Field(*scenario, "name"));
    if (!name) Invalid("Scenario name must contain 1 to 100 characters");
    const Value enabled = FieldOr(*scenario, "enabled", false);
    if (!enabled.IsBool()) Invalid("Scenario enabled must be true or false");
    const List* steps = ListField(*scenario, "steps");
    if (steps == nullptr || steps->empty() || steps->size() > kMaxSteps) {
      Invalid("Each scenario needs 1 to 1000 steps");
    }
    ListPtr clean_steps = ValidateSteps(*steps, signals);
    ObjectPtr clean = pyjson::NewObjectSize(4);
    clean->Set("id", id)
        .Set("name", *name)
        .Set("enabled", enabled)
        .Set("steps", Value(std::move(clean_steps)));
    out->push_back(Value(std::move(clean)));
  }
  return out;
}

ListPtr ValidateSteps(const List& steps, const SignalIndex& signals) {
  std::unordered_set<std::string> ids;
  struct Step {
    double at;
    ObjectPtr object;
  };
  std::vector<Step> out;
  out.reserve(steps.size());
  for (const Value& v : steps) {
    const Object* step = v.GetObject();
    if (step == nullptr) Invalid("Invalid scenario step");
    const Value id = FieldOr(*step, "id", "");
    if (!IsIdentifier(id) || !ids.insert(id.AsString()).second) {
      Invalid("Step identifiers must be valid and unique");
    }
    const Value& at = Field(*step, "at");
    if (!(at.IsInteger() || at.IsFloat())) Invalid("Step time must be 0 to 86400 seconds");
    if (!pv::IsFinite(at) || !pv::Between(at, 0, 86400)) {
      Invalid("Step time must be 0 to 86400 seconds");
    }
    const Value& ied_id = Field(*step, "ied_id");
    const Value& ref = Field(*step, "ref");
    if (!ied_id.IsString() || !ref.IsString()) Invalid("Choose a signal for each scenario step");
    auto found = signals.find(SignalKey{ied_id.AsString(), ref.AsString()});
    const Object* signal = found == signals.end() ? nullptr : found->second.get();
    const Value action = FieldOr(*step, "action", "set");
    if (signal == nullptr) Invalid("Unknown scenario signal or action");
    if (!pv::InStrings(action, {"set", "assert"})) Invalid("Unknown scenario signal or action");
    if (action.AsString() == "set" && !Writable(*signal)) {
      Invalid("Scenario cannot write this signal");
    }
    Value checked = scl::value::Validate(*signal, Field(*step, "value"));
    const double seconds = pv::AsFloat(at);
    ObjectPtr clean = pyjson::NewObjectSize(6);
    clean->Set("id", id)
        .Set("at", seconds)
        .Set("ied_id", ied_id)
        .Set("ref", ref)
        .Set("action", action)
        .Set("value", std::move(checked));
    out.push_back({seconds, std::move(clean)});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Step& a, const Step& b) { return a.at < b.at; });
  ListPtr sorted = pyjson::NewList();
  sorted->reserve(out.size());
  for (auto& s : out) sorted->push_back(Value(std::move(s.object)));
  return sorted;
}

ListPtr ValidatePanel(const Value& value, const List& ieds, const SignalValueCheck& check_value) {
  const List* list = value.GetList();
  if (list == nullptr || list->size() > kMaxSavedControls) {
    Refuse("Signal Test supports at most 500 saved controls");
  }
  std::unordered_map<std::string_view, const Object*> by_id;
  for (const Value& v : ieds) {
    // Only IEDs with a text id are found; a later one with the same id replaces an earlier one.
    const Object* ied = v.GetObject();
    const Value* id = ied ? ied->Find("id") : nullptr;
    if (id != nullptr && id->IsString()) by_id[id->AsString()] = ied;
  }
  std::unordered_set<std::string> ids;
  ListPtr out = pyjson::NewList();
  out->reserve(list->size());
  for (const Value& v : *list) {
    const Object* entry = v.GetObject();
    if (entry == nullptr) Refuse("Invalid saved signal control");
    const Value& id = Field(*entry, "id");
    if (!IsIdentifier(id) || ids.contains(id.AsString())) {
      Refuse("Saved control IDs must be valid and unique");
    }
    auto label = ShortText(Field(*entry, "label"));
    if (!label) Refuse("Saved control label must contain 1 to 100 characters");
    const Value& ied_id = Field(*entry, "ied_id");
    const Value& ref = Field(*entry, "ref");
    if (!ied_id.IsString() || !ref.IsString()) {
      Refuse("Saved control needs an IED and exact signal reference");
    }
    auto ied = by_id.find(ied_id.AsString());
    const ObjectPtr found =
        ied == by_id.end() ? nullptr : EntryByRef(Field(*ied->second, "signals"), ref.AsString());
    const Object* signal = found.get();
    if (signal == nullptr || !Writable(*signal)) {
      Refuse("Choose a supported runtime-editable signal");
    }
    if (check_value) {
      check_value(*signal, Field(*signal, "value"));
    } else {
      scl::value::Validate(*signal, Field(*signal, "value"));
    }
    const Value& report = Field(*entry, "report_ref");
    ValidateMapping(*ied->second, Text(signal, "ref"), report);
    const Value duration = FieldOr(*entry, "duration_ms", 1000);
    if (!duration.IsInt() || duration.AsInt() < 100 || duration.AsInt() > 60000) {
      Refuse("Pulse duration must be 100 to 60000 milliseconds");
    }
    const Value active = FieldOr(*entry, "active_value", true);
    if (!active.IsBool()) Refuse("Pulse active value must be Boolean");
    ObjectPtr clean = pyjson::NewObjectSize(7);
    clean->Set("id", id)
        .Set("label", *label)
        .Set("ied_id", Field(*ied->second, "id"))
        .Set("ref", Field(*signal, "ref"))
        .Set("report_ref", pv::Truthy(report) ? report : Value())
        .Set("duration_ms", duration)
        .Set("active_value", active);
    out->push_back(Value(std::move(clean)));
    ids.insert(id.AsString());
  }
  return out;
}

void ValidateMapping(const Object& ied, std::string_view signal_ref, const Value& report) {
  if (!report.IsNull() && !report.IsString()) Refuse("Report reference must be text or null");
  if (report.IsNull() || report.AsString().empty()) return;
  if (!ReportMembers(ied, report.AsString()).contains(std::string(signal_ref))) {
    Refuse("Selected signal is not a member of the chosen report");
  }
}

std::unordered_set<std::string> ReportMembers(const Object& ied, std::string_view report_ref) {
  const Object* report = FindByRef(Field(ied, "reports"), report_ref);
  if (report == nullptr) Refuse("Unknown report reference");
  const Value& dataset_ref = Field(*report, "dataset_ref");
  std::unordered_set<std::string> members;
  const List* datasets = ListField(ied, "datasets");
  if (datasets == nullptr) return members;
  for (const Value& d : *datasets) {
    const Object* dataset = d.GetObject();
    if (dataset == nullptr || !pv::Equal(Field(*dataset, "ref"), dataset_ref)) continue;
    if (const List* refs = ListField(*dataset, "signal_refs")) {
      for (const Value& r : *refs) members.insert(pv::TextOrRepr(r));
    }
    break;
  }
  return members;
}

}  // namespace project
