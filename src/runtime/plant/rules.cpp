// Bindings, state evaluation, command values, feedback writes and equipment test actions.
#include <algorithm>

#include "apperr/error.h"
#include "project/edits/removal.h"
#include "runtime/plant/plant.h"
#include "runtime/pyval/pyval.h"

namespace runtime::plant {

using pyjson::Object;
using pyjson::Value;

namespace {

// A DOUBLE_BUTTON is treated as a switch, with off standing for open and on for closed, so
// feedback and test writes can share one branch for both.
bool IsTwoPosition(std::string_view kind) { return IsSwitch(kind) || kind == "DOUBLE_BUTTON"; }

// True when the key holds the given text, or is absent and the text is the default.
bool TextIs(const Object& data, std::string_view key, std::string_view text, bool absent) {
  const Value* v = data.Find(key);
  if (!v) return absent;
  return v->IsString() && v->AsString() == text;
}

// A missing key, a value that is not text and any other text all give false. The result is the
// Boolean sent for operate, so a trip relay without this key operates with false and resets with
// true.
bool TripCommandPolarity(const Object& data) {
  return TextIs(data, "trip_command_polarity", "operate_true", false);
}

// The default is the reverse of the command polarity: a missing key gives true. A key that is
// present but holds anything other than operated_true, such as a number, gives false.
bool TripStatePolarity(const Object& data) {
  return TextIs(data, "trip_state_polarity", "operated_true", true);
}

const Value* Member(const Value& mapping, std::string_view key) {
  const Object* o = mapping.GetObject();
  return o ? o->Find(key) : nullptr;
}

// A mapping that is not an object or lacks the key gives an empty binding instead of an error, and
// callers pass that on as it is.
Binding BindingAt(const Value& mapping, std::string_view key) {
  const Value* v = Member(mapping, key);
  return v ? BindingOf(*v) : Binding{};
}

// The returned view does not own its text, so the mapping must outlive it.
std::string_view ModeOf(const Value& mapping) {
  const Object* o = mapping.GetObject();
  return o ? std::string_view(pyval::Str(o, "mode")) : std::string_view();
}

// The double-point value of a switch position text.
int64_t DoublePoint(std::string_view position) {
  if (position == "open") return 1;
  if (position == "closed") return 2;
  if (position == "bad") return 3;
  return 0;  // moving
}

}  // namespace

// Input that is not an object gives two empty strings, and a member that is not text gives one: an
// ied_id of 5 with ref "R" becomes {"", "R"}.
Binding BindingOf(const Value& binding) {
  const Object* o = binding.GetObject();
  return {pyval::Str(o, "ied_id"), pyval::Str(o, "ref")};
}

std::vector<Binding> BindingKeys(const Value& state_mapping) {
  std::vector<Binding> out;
  for (auto& [ied, ref] : project::BindingKeys(state_mapping)) {
    out.push_back({std::move(ied), std::move(ref)});
  }
  return out;
}

// Points are read through the callback, one for direct and single_to_dbpos and two for
// contacts_to_dbpos. Null means that no state could be formed, which callers must keep apart from
// 0, the value for moving.
Value EvaluateState(const Value& mapping, const ReadFunc& read) {
  const std::string_view mode = ModeOf(mapping);
  auto read_at = [&](std::string_view key) {
    const Binding b = BindingAt(mapping, key);
    return read(b.ied_id, b.ref);
  };
  if (mode == "direct") return read_at("source");
  if (mode == "single_to_dbpos") {
    const Value v = read_at("source");
    // Only a real Boolean is converted. An integer 1 gives null here, although direct mode would
    // pass it through unchanged.
    if (!v.IsBool()) return Value();
    return Value(v.AsBool() ? 2 : 1);
  }
  if (mode == "contacts_to_dbpos") {
    const Value open = read_at("open");
    const Value closed = read_at("closed");
    if (!open.IsBool() || !closed.IsBool()) return Value();
    const bool o = open.AsBool(), c = closed.AsBool();
    if (o && !c) return Value(1);
    if (!o && c) return Value(2);
    // Both contacts agree at this point: both true contradict each other and give 3, both false
    // give 0.
    return Value(o ? 3 : 0);
  }
  return Value();
}

Command SemanticCommand(const Object& data, std::string_view action,
                        const std::optional<Value>& value) {
  // A JSON null counts as no value, so an action sent along with null is accepted, while false is
  // a value and conflicts with an action.
  const bool has_value = value && !value->IsNull();
  if (!action.empty() && has_value) {
    throw apperr::ValueError("Send an equipment action or a raw value, not both");
  }
  const std::string& kind = pyval::Str(&data, "kind");
  const bool polarity = TripCommandPolarity(data);
  if (!action.empty()) {
    const std::string a(action);
    if (IsSwitch(kind) && (action == "open" || action == "close")) return {a, action == "close"};
    if (kind == "TRIP_RELAY" && (action == "operate" || action == "reset")) {
      // Operate sends the polarity itself and reset its inverse. With the default polarity of
      // false, operate sends false and reset sends true.
      return {a, action == "operate" ? polarity : !polarity};
    }
    if (kind == "DOUBLE_BUTTON" && (action == "on" || action == "off")) return {a, action == "on"};
    if (kind == "PUSH_BUTTON" && action == "press") {
      const Value* mode = data.Find("push_mode");
      const std::string* m = mode ? mode->GetString() : nullptr;
      if (m && *m == "spc_momentary") {
        const Value* v = data.Find("push_value");
        // A momentary press sends the configured value by its truthiness, so 0 sends false, and a
        // missing value sends true.
        return {a, v ? pyval::Truthy(*v) : true};
      }
      if (m && *m == "self_resetting") {
        const Value* v = data.Find("push_rest_value");
        // A self-resetting press sends the opposite of the rest value. A missing rest value counts
        // as false, so the press sends true.
        return {a, !(v && pyval::Truthy(*v))};
      }
    }
    throw apperr::ValueError("Action is incompatible with this equipment");
  }
  if (!has_value || !value->IsBool()) throw apperr::ValueError("Control value must be boolean");
  const bool b = value->AsBool();
  if (IsSwitch(kind)) return {b ? "close" : "open", b};
  // This inverts the action branch above: the raw value is named by comparing it with the
  // polarity. With the default of false, a raw true is a reset.
  if (kind == "TRIP_RELAY") return {b == polarity ? "operate" : "reset", b};
  if (kind == "PUSH_BUTTON") return {"press", b};
  if (kind == "DOUBLE_BUTTON") return {b ? "on" : "off", b};
  throw apperr::ValueError("This equipment type is not controllable");
}

std::vector<Target> FeedbackTargets(const Object& data, const Value& mapping,
                                    std::string_view action) {
  // This comes before the checks of kind and action, so equipment without a mapping has no
  // feedback and raises no error, even if its kind is not controllable.
  if (!pyval::Truthy(mapping)) return {};
  const std::string& kind = pyval::Str(&data, "kind");
  const std::string_view mode = ModeOf(mapping);
  if (kind == "TRIP_RELAY") {
    if (mode != "direct") {
      throw apperr::ValueError("Trip relay feedback requires one Boolean state point");
    }
    if (action != "operate" && action != "reset") {
      throw apperr::ValueError("Trip relay feedback requires an Operate or Reset action");
    }
    const bool polarity = TripStatePolarity(data);
    return {{BindingAt(mapping, "source"), Value(action == "operate" ? polarity : !polarity)}};
  }
  if (IsTwoPosition(kind)) {
    if (kind == "DOUBLE_BUTTON") {
      // The names are translated to those of a switch so that the rest of the branch needs one
      // vocabulary. A DOUBLE_BUTTON that already gets open or close passes unchanged.
      if (action == "off") action = "open";
      if (action == "on") action = "close";
    }
    if (action != "open" && action != "close") {
      throw apperr::ValueError("Switch feedback requires an Open or Close action");
    }
    const bool closing = action == "close";
    if (mode == "direct") return {{BindingAt(mapping, "source"), Value(closing ? 2 : 1)}};
    if (mode == "single_to_dbpos") return {{BindingAt(mapping, "source"), Value(closing)}};
    if (mode == "contacts_to_dbpos") {
      // Both contacts are written with opposite values, so EvaluateState reads the pair back as 1
      // or 2. Writing one alone could leave them equal, which reads as moving or bad.
      return {{BindingAt(mapping, "open"), Value(!closing)},
              {BindingAt(mapping, "closed"), Value(closing)}};
    }
    throw apperr::ValueError("Unsupported equipment state mapping");
  }
  throw apperr::ValueError("This equipment type is not controllable");
}

std::vector<std::string> ButtonActions(const Object& data) {
  const std::string& kind = pyval::Str(&data, "kind");
  if (kind == "RELAY") {
    // A RELAY takes its points from its rows, so its state_mapping plays no part here or in
    // ButtonWrites.
    if (!pyval::ListOf(&data, "relay_statuses").empty()) return {"on", "off"};
    return {};
  }
  const Value* mapping = data.Find("state_mapping");
  if (!mapping || !pyval::Truthy(*mapping)) return {};
  // One Boolean can express two positions, so moving and bad are offered only for the other modes.
  const bool single = ModeOf(*mapping) == "single_to_dbpos";
  if (kind == "DOUBLE_BUTTON") {
    if (single) return {"off", "on"};
    return {"off", "on", "moving", "bad"};
  }
  if (IsSwitch(kind)) {
    if (single) return {"open", "closed"};
    return {"open", "closed", "moving", "bad"};
  }
  if (kind == "TRIP_RELAY") return {"trip", "reset"};
  if (kind == "CT" || kind == "VT") return {"set", "bad_quality"};
  if (kind == "SOURCE" || kind == "INFEED") return {"live", "dead"};
  return {};
}

std::vector<TestWrite> ButtonWrites(const Object& data, const Value& action_value,
                                    const Value& value, const Value& row, const TypeFunc& type_of) {
  // The same list decides what is offered and what is accepted. The branches below rely on this
  // check: for example, the last one can take any action other than live as dead.
  const auto actions = ButtonActions(data);
  const std::string* given = action_value.GetString();
  if (!given || std::find(actions.begin(), actions.end(), *given) == actions.end()) {
    throw apperr::ValueError("This test action does not fit this equipment");
  }
  const std::string& action = *given;
  const std::string& kind = pyval::Str(&data, "kind");
  if (kind == "RELAY") {
    for (const Value& v : pyval::ListOf(&data, "relay_statuses")) {
      const Object* r = v.GetObject();
      if (!r) continue;
      const Value* id = r->Find("id");
      // The first row with an equal id wins, and the comparison is by value, so a row given as 2.0
      // finds the id 2.
      if (!pyval::Equal(id ? *id : Value(), row)) continue;
      const Value* source = r->Find("source");
      return {{source ? BindingOf(*source) : Binding{}, Value(action == "on"), Value()}};
    }
    throw apperr::ValueError("Choose a relay panel row");
  }
  const Value mapping = data.Get("state_mapping").value_or(Value());
  const std::string_view mode = ModeOf(mapping);
  if (IsTwoPosition(kind)) {
    std::string position = action;
    if (kind == "DOUBLE_BUTTON") {
      if (position == "off") position = "open";
      if (position == "on") position = "closed";
    }
    if (mode == "direct") {
      return {{BindingAt(mapping, "source"), Value(DoublePoint(position)), Value()}};
    }
    if (mode == "single_to_dbpos") {
      return {{BindingAt(mapping, "source"), Value(position == "closed"), Value()}};
    }
    // Bad sets both contacts and moving clears both, the same pairs that EvaluateState turns into
    // 3 and 0.
    const bool open_contact = position == "open" || position == "bad";
    const bool closed_contact = position == "closed" || position == "bad";
    return {{BindingAt(mapping, "open"), Value(open_contact), Value()},
            {BindingAt(mapping, "closed"), Value(closed_contact), Value()}};
  }
  const Binding source = BindingAt(mapping, "source");
  if (kind == "TRIP_RELAY") {
    const bool polarity = TripStatePolarity(data);
    return {{source, Value(action == "trip" ? polarity : !polarity), Value()}};
  }
  if (kind == "CT" || kind == "VT") {
    // The number passed in is ignored here: the value stays null and just the quality is set. A
    // normal set writes the number together with quality 0.
    if (action == "bad_quality") return {{source, Value(), Value(2)}};
    if (!value.IsNumber()) throw apperr::ValueError("Enter a number");
    return {{source, value, Value(0)}};
  }
  // SOURCE and INFEED.
  const bool live = action == "live";
  // The type of the point decides the encoding: live is 2 for a Dbpos and true otherwise. An empty
  // type_of is allowed and leads to the Boolean form.
  if (type_of && type_of(source.ied_id, source.ref) == "Dbpos") {
    return {{source, Value(live ? 2 : 1), Value()}};
  }
  return {{source, Value(live), Value()}};
}

}  // namespace runtime::plant
