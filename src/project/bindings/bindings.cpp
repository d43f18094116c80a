#include "project/bindings/bindings.h"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include "apperr/error.h"
#include "goosemsg/goosemsg.h"
#include "project/bindings/internal.h"
#include "project/scenarios.h"
#include "scl/cache.h"

namespace project {

namespace bindings_detail {

void Refuse(std::string message) { throw apperr::New(std::move(message)); }

const Object* ObjectAt(const Object* o, std::string_view key) {
  if (o == nullptr) return nullptr;
  const Value* v = o->Find(key);
  return v ? v->GetObject() : nullptr;
}

bool TruthyAt(const Object& o, std::string_view key) {
  const Value* v = o.Find(key);
  return v != nullptr && pyjson::Truthy(*v);
}

double NumberAt(const Object& o, std::string_view key) {
  const Value* v = o.Find(key);
  if (v == nullptr) return 0;
  if (const int64_t* i = v->GetInt()) return static_cast<double>(*i);
  if (const double* f = v->GetFloat()) return *f;
  return 0;
}

std::shared_ptr<const Object> ControlOrExtended(const Object& ied, std::string_view ref,
                                                const Lookup& lookup, bool* extended) {
  if (extended != nullptr) *extended = false;
  if (const Value* controls = ied.Find("controls")) {
    // Not owned: the entry lives as long as the IED.
    if (const Object* c = lookup.Entry(*controls, ref)) return {std::shared_ptr<void>(), c};
  }
  ListPtr more = ExtendedControlsOf(ied);
  if (more == nullptr) return nullptr;
  for (const Value& v : *more) {
    const Object* c = v.GetObject();
    if (c != nullptr && Text(*c, "ref") == ref) {
      if (extended != nullptr) *extended = true;
      return v.AsObject();
    }
  }
  return nullptr;
}

}  // namespace bindings_detail

using bindings_detail::ObjectAt;
using bindings_detail::Refuse;
using bindings_detail::TruthyAt;

namespace {

bool OneOf(std::string_view s, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

// "A junction" / "An infeed" for the drawing points, else the empty text.
std::string_view ShortKindName(std::string_view kind) {
  for (const KindText& k : kShortKindNames) {
    if (k.kind == kind) return k.text;
  }
  return {};
}

const Value kNull;

const Value& At(const Object& o, std::string_view key) {
  const Value* v = o.Find(key);
  return v ? *v : kNull;
}

// The control of a binding as `controls` of its IED hold it, or "Equipment references an
// unknown control".
const Object& KnownControl(const Object* binding, const Lookup& lookup) {
  const Object* ied = lookup.IED(Text(binding, "ied_id"));
  const Object* control = ied ? lookup.Entry(At(*ied, "controls"), Text(binding, "ref")) : nullptr;
  if (control == nullptr) Refuse("Equipment references an unknown control");
  return *control;
}

ExtendedControlsSource& ExtendedSource() {
  static ExtendedControlsSource source;
  return source;
}

ListPtr StandardExtendedControls(const Object& ied) {
  try {
    return scl::CachedExtendedControls(ied);
  } catch (const std::exception&) {
    // An unreadable source has no extended controls; callers report the control as missing.
    return nullptr;
  }
}

}  // namespace

bool IsNumberKind(std::string_view kind) { return goosemsg::IsNumberKind(kind); }

bool IsWholeNumberKind(std::string_view kind) {
  return IsNumberKind(kind) && kind != "INT128" && kind.starts_with("INT");
}

Object* BindingSignal(const Object* binding, const Lookup& lookup) {
  const Object* ied = lookup.IED(Text(binding, "ied_id"));
  if (ied == nullptr) Refuse("A signal binding references an unknown IED");
  const std::string& ref = Text(binding, "ref");
  Object* signal = lookup.Entry(At(*ied, "signals"), ref);
  if (signal == nullptr) Refuse("A signal binding references an unknown signal");
  if (binding != nullptr && TruthyAt(*binding, "report_ref"))
    ValidateMapping(*ied, ref, At(*binding, "report_ref"));
  return signal;
}

Object* ValidateSignalBinding(const Object* binding, const Lookup& lookup,
                              std::string_view wanted) {
  Object* signal = BindingSignal(binding, lookup);
  if (!wanted.empty() && Text(signal, "kind") != wanted) {
    Refuse("State mapping requires a " + std::string(wanted) + " signal");
  }
  if (!TruthyAt(*signal, "writable") || Text(signal, "fc") == "CF") {
    Refuse("State mapping requires a runtime-editable status signal");
  }
  return signal;
}

void ValidateState(const Object& data, std::string_view kind, const Lookup& lookup) {
  if (!TruthyAt(data, "state_mapping")) return;
  const Object* mapping = ObjectAt(&data, "state_mapping");
  const std::string& mode = Text(mapping, "mode");
  const Object* source = ObjectAt(mapping, "source");
  if (std::string_view name = ShortKindName(kind); !name.empty()) {
    Refuse(std::string(name) + " is a drawing point and does not accept a state mapping");
  }
  if (kind == "RELAY")
    Refuse("A relay uses named status entries instead of a single state mapping");
  if (kind == "MEASUREMENT_LIST") {
    Refuse("A measurement list uses its own measurement rows instead of a single state mapping");
  }
  if (OneOf(kind, {"CB", "DS", "ES", "DOUBLE_BUTTON"})) {
    if (mode == "direct") {
      ValidateSignalBinding(source, lookup, "Dbpos");
    } else if (mode == "single_to_dbpos") {
      ValidateSignalBinding(source, lookup, "BOOLEAN");
    } else if (mode == "contacts_to_dbpos") {
      const Object* open = ObjectAt(mapping, "open");
      const Object* closed = ObjectAt(mapping, "closed");
      if (Text(open, "ied_id") == Text(closed, "ied_id") &&
          Text(open, "ref") == Text(closed, "ref")) {
        Refuse("Open and closed contacts must be different signals");
      }
      ValidateSignalBinding(open, lookup, "BOOLEAN");
      ValidateSignalBinding(closed, lookup, "BOOLEAN");
    }
    return;
  }
  if (kind == "TRIP_RELAY") {
    if (mode != "direct") Refuse("Trip relay state requires one Boolean signal");
    ValidateSignalBinding(source, lookup, "BOOLEAN");
    return;
  }
  if (kind == "PUSH_BUTTON") {
    const std::string& push = Text(data, "push_mode");
    if ((push == "latching_status" || push == "self_resetting") && mode == "direct") {
      ValidateSignalBinding(source, lookup, "BOOLEAN");
      return;
    }
    Refuse("Only a latching or self-resetting push button accepts one Boolean state signal");
  }
  if (kind == "SOURCE") {
    if (mode == "direct") {
      const Object* signal = ValidateSignalBinding(source, lookup, "");
      if (Text(signal, "fc") == "MX" && IsNumberKind(Text(signal, "kind"))) return;
    }
    Refuse("Analog source requires one numeric MX signal");
  }
  if (mode != "direct") {
    Refuse("Constructed double-point state is only valid for CB, DS or ES equipment");
  }
  ValidateSignalBinding(source, lookup, "");
}

void ValidateControl(const Object& data, std::string_view kind, const Lookup& lookup) {
  if (!TruthyAt(data, "control_binding")) return;
  const Object* binding = ObjectAt(&data, "control_binding");
  if (std::string_view name = ShortKindName(kind); !name.empty()) {
    Refuse(std::string(name) + " is a drawing point and does not accept a control binding");
  }
  if (!OneOf(kind, {"CB", "DS", "ES", "DOUBLE_BUTTON", "TRIP_RELAY", "PUSH_BUTTON"})) {
    Refuse("This equipment type does not accept a control binding");
  }
  if (kind == "PUSH_BUTTON" && Text(data, "push_mode") != "spc_momentary") {
    Refuse("Only a momentary command push button accepts a command binding");
  }
  const Object& control = KnownControl(binding, lookup);
  std::string_view expected = OneOf(kind, {"TRIP_RELAY", "PUSH_BUTTON"}) ? "SPC" : "DPC";
  const Value* cdc = control.Find("cdc");
  if (cdc != nullptr && cdc->IsString() && cdc->AsString() == expected) return;
  if (kind == "DOUBLE_BUTTON") Refuse("A two-way button's double command requires a DPC control");
  Refuse(std::string(kind) + " equipment requires a " + std::string(expected) + " control");
}

void CheckCommandOptions(const Object& data, std::string_view kind) {
  const Value* options = data.Find("command_options");
  if (options != nullptr && !options->IsNull() && !OneOf(kind, {"CB", "DS", "ES"})) {
    Refuse("Only a breaker, disconnector or earth switch remembers command options");
  }
}

void CheckDoubleButton(const Object& data, std::string_view kind) {
  if (kind == "DOUBLE_BUTTON") return;
  if (data.Has("off_label") || data.Has("on_label")) {
    Refuse("Only a two-way button has Off and On labels");
  }
  if (data.Has("off_control") || data.Has("on_control")) {
    Refuse("Only a two-way button has an Off and an On command");
  }
}

void ValidateButtonCommands(const Object& data, std::string_view kind, const Lookup& lookup) {
  if (kind != "DOUBLE_BUTTON") return;
  bool any_half = false;
  for (std::string_view key : {"off_control", "on_control"}) {
    const Object* half = ObjectAt(&data, key);
    if (half == nullptr) continue;
    any_half = true;
    if (Text(KnownControl(half, lookup), "cdc") != "SPC") {
      Refuse("Each half of a two-way button sends a single command (SPC)");
    }
  }
  if (any_half && TruthyAt(data, "control_binding")) {
    Refuse("A two-way button sends one double command or two single commands, not both");
  }
}

ListPtr ExtendedControlsOf(const Object& ied) {
  const ExtendedControlsSource& source = ExtendedSource();
  if (!source) return StandardExtendedControls(ied);
  try {
    return source(ied);
  } catch (const std::exception&) {
    return nullptr;
  }
}

ExtendedControlsSource SetExtendedControlsOf(ExtendedControlsSource source) {
  return std::exchange(ExtendedSource(), std::move(source));
}

}  // namespace project
