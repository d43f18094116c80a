// A point panel's requests and its set and send: the request's checks and events, the writes
// of status, double and value points through the sample writer, and the commands of command
// points through a held selection or the command path.
#include <cmath>
#include <limits>

#include "apperr/error.h"
#include "runtime/controls/equipment.h"
#include "runtime/controls/typed_command.h"
#include "runtime/equipment/point_panel.h"
#include "runtime/pyval/pyval.h"
#include "runtime/values/fixed_tables.h"
#include "runtime/values/ied_model.h"

namespace runtime {

using pyjson::Object;
using pyjson::ObjectPtr;
using pyjson::Value;
using pyval::Str;

namespace {

// The rounded integer as a JSON value: 64 bits where it fits, a big integer beyond.
Value IntegerOf(double rounded) {
  // The limit converts to double exactly, while the largest int64_t, 2^63 - 1, would round up to
  // 2^63. That is why the upper test is strict: 9223372036854775808.0 itself must take the big
  // integer path, since casting it to int64_t is undefined.
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (rounded >= -kLimit && rounded < kLimit) return Value(static_cast<int64_t>(rounded));
  return Value::FromBigInt(pyjson::BigInt(rounded));
}

}  // namespace

// The point's kind picks the rule, and signal_kind matters only for value points. Each unsuitable
// value throws here, before PointSet hands anything to the sample writer.
Value PointWireValue(const std::string& signal_kind, const Value& value, const PanelPoint& point) {
  if (point.kind == "double") {
    // A whole float passes as well as an integer, but a Boolean does not, so true is refused
    // rather than read as 1 (open).
    auto n = WholeNumber(value);
    if (!n || *n < 0 || *n > 3) {
      throw apperr::New(point.label +
                        " is a double point: set it to 0 (intermediate), 1 (open), 2 (closed) "
                        "or 3 (bad).");
    }
    // Returns the integer that was read, not the request's own value, so 2.0 is written as 2.
    return Value(*n);
  }
  if (point.kind == "status") {
    // Numbers are refused even when they are 0 or 1, so a status signal receives a Boolean and
    // nothing else.
    if (!value.IsBool()) {
      throw apperr::New(point.label + " is a status point: set it ON or OFF (true or false).");
    }
    return value;
  }
  // What remains is a value point. Each numeric form is brought to a double for the checks below,
  // and text, null and Booleans end in the error.
  double x = 0;
  if (const int64_t* i = value.GetInt()) {
    x = static_cast<double>(*i);
  } else if (const double* f = value.GetFloat()) {
    x = *f;
  } else if (value.IsBigInt()) {
    x = value.AsBigInt().convert_to<double>();
  } else {
    throw apperr::New(point.label + " is a value point: enter a number.");
  }
  // Must come before the rounding: NaN or an infinity has no whole number to round to and would
  // not be a usable reading for a float signal either.
  if (!std::isfinite(x)) throw apperr::New(point.label + " is a value point: enter a number.");
  if (signal_kind.starts_with("INT")) {
    // An integer goes through untouched instead of by way of x, because a double holds whole
    // numbers exactly only up to 2^53: 9007199254740993 would come back as 9007199254740992.
    if (value.IsInteger()) return value;
    const double rounded = std::round(x);
    // The tolerance is 1e-6 up to magnitude 1 and grows with the value beyond it, to absorb
    // scaling errors. 2.9999999 is 1e-7 off and becomes 3, while 2.5 is refused. At 250000.2 the
    // tolerance is 0.25, so 250000 is written, and from 500000 upward it reaches 0.5 and any
    // fraction is rounded.
    if (std::abs(x - rounded) <= 1e-6 * std::max(1.0, std::abs(x))) return IntegerOf(rounded);
    throw apperr::New(point.label + " holds whole numbers, but " + pyval::Repr(value) +
                      " is not whole. Check the scale of the point.");
  }
  // Integers are widened here, so a request of 5 reaches a non-integer signal as the float 5.0.
  return Value(x);
}

// Wording for messages, used by SendPoint to name the value a selection is held for. Strings get
// quotes so that the text "1" can be told from the number 1.
std::string ValueWords(const Value& value) {
  if (const bool* b = value.GetBool()) return *b ? "true (on / close)" : "false (off / open)";
  if (const double* f = value.GetFloat()) {
    if (std::isnan(*f)) return "NaN";
    if (std::isinf(*f)) return *f > 0 ? "+Inf" : "-Inf";
    return GeneralNumber(*f);
  }
  if (const std::string* s = value.GetString()) return "\"" + *s + "\"";
  return pyval::Repr(value);
}

namespace {

// PanelTarget replaces the {name} placeholder, so the text must keep exactly one in this spelling.
const char kRealDevice[] =
    "{name} is a real device. A point panel only changes IEDs that Trevalinor simulates; operate "
    "real equipment from Tools.";

// The text of the value under key; "" for any other kind.
std::string TextOf(const Value& v) {
  const std::string* s = v.GetString();
  return s ? *s : std::string();
}

// The IED's typed control of the point, kept only for a class the panel commands.
ObjectPtr PointControl(const Object& ied, const PanelPoint& point) {
  // A control whose class is not in kControlCDCs is treated like a missing one, so PointSend needs
  // only one null check for both cases.
  ObjectPtr control = TypedControlOf(ied, point.ref);
  if (control && !Contains(kControlCDCs, Str(control, "cdc"))) return nullptr;
  return control;
}

// The command of a command point, by the selection held for it.
ObjectPtr SendPoint(const PanelHooks& hooks, const std::string& node_id, const Object& ied,
                    const Object& control, const Value& value, const PanelHooks::Endpoint& at,
                    const PanelPoint& point) {
  const std::string& ied_id = Str(&ied, "id");
  // The selection is only looked at here. The refusal for a different value throws before the
  // Drop, so the user can still operate or cancel what was selected.
  auto [held, state] = hooks.selections->Peek(node_id, point.id);
  if (state == SelectionStore::State::kHeld) {
    // Compares against the converted value that PointSend passes in, not the raw request. A point
    // selected for true refuses a send of false.
    if (!pyval::Equal(held->value, value)) {
      const std::string words = ValueWords(held->value);
      throw apperr::New(point.label + " is selected for " + words + ". Operate sends " + words +
                        "; Cancel first to send another value.");
    }
    // Dropped before the operate, so the selection is used up even when the command throws, and a
    // second send cannot reuse it.
    hooks.selections->Drop(node_id, point.id);
    return hooks.operate_typed({ied_id, point.ref, value, {}});
  }
  // A selection that ran out stops the send here. Falling through would operate the point
  // directly, without the selection the user relied on.
  if (state == SelectionStore::State::kRunOut) {
    throw apperr::New(RanOutText(point.label, held->window_ms));
  }
  const std::string& cdc = Str(&control, "cdc");
  // With no selection, a Boolean for a single or double control goes through the plain operate on
  // the endpoint already obtained. Every other class or value takes the typed path, which finds
  // the IED by its id.
  if (value.IsBool() && (cdc == "SPC" || cdc == "DPC")) {
    return hooks.operate(ied, at, point.ref, value);
  }
  return hooks.operate_typed({ied_id, point.ref, value, {}});
}

}  // namespace

// Gate for writes, called by PointSet. Role is tested before the running state, so a skipped or
// real IED gets its own explanation instead of being told to run. Commands do not pass here:
// PointSend asks CommandRefusal.
void PanelTarget(const PanelHooks& hooks, const Object& ied) {
  const std::string role = RoleOf(ied);
  const std::string& name = Str(&ied, "name");
  if (role == "off") {
    throw apperr::New(name +
                      " is skipped in this project's run. Set it to 'Simulate' to change its "
                      "points.");
  }
  if (role == "real") {
    std::string text = kRealDevice;
    text.replace(text.find("{name}"), 6, name);
    throw apperr::New(text);
  }
  if (!hooks.running(Str(&ied, "id"))) {
    throw apperr::New(name + " is not running. Run this IED first.");
  }
}

SampleItem PointWrite(const PanelHooks& hooks, const std::string& ied_id, const Value& value,
                      const PanelPoint& point) {
  std::optional<signal::Signal> s = hooks.signal(ied_id, point.ref);
  if (!s) throw apperr::New(point.label + " uses a signal this IED does not have: " + point.ref);
  // Signals under CF are refused even when the model marks them writable.
  if (!s->writable || s->fc == "CF") {
    throw apperr::New(point.label +
                      " cannot be changed from here: its signal is read-only in the simulated "
                      "IED.");
  }
  return {point.ref, PointWireValue(std::string(s->kind), value, point), Value()};
}

// Checks the target, converts the value, then writes that single item. Nothing is written if
// either of the first two steps throws.
ObjectPtr PointSet(const PanelHooks& hooks, const Object& ied, const Value& value,
                   const PanelPoint& point) {
  PanelTarget(hooks, ied);
  const std::string& ied_id = Str(&ied, "id");
  SampleItem item = PointWrite(hooks, ied_id, value, point);
  ObjectPtr written = hooks.apply(ied_id, {item}, "equipment_button");
  // The reply carries the value the writer reports under the point's ref, which can differ in form
  // from the requested one. A missing entry counts as a failure.
  const Value* held = written ? written->Find(point.ref) : nullptr;
  if (!held) throw apperr::KeyError(point.ref);
  return pyval::Obj({"ref", point.ref, "value", *held});
}

// Refusals come in a fixed order: a non-Boolean for a missing control, then the IED's own refusal,
// then the missing control. A non-Boolean is let through when a control exists, because TypedValue
// judges it by the control's class.
ObjectPtr PointSend(const PanelHooks& hooks, const std::string& node_id, const Object& ied,
                    const Value& value, const PanelPoint& point) {
  ObjectPtr control = PointControl(ied, point);
  if (!control && !value.IsBool()) {
    throw apperr::New(point.label +
                      " is sent as true or false: on or off for a single command, close or open "
                      "for a double command.");
  }
  if (std::string refusal = CommandRefusal(ied); !refusal.empty()) {
    throw apperr::ValueError(refusal);
  }
  if (!control) {
    throw apperr::New(point.label + " uses a command this IED does not have: " + point.ref);
  }
  // Converted before the command starts, so an unsuitable value never reaches the IED. The same
  // converted value is compared with the selection, sent and returned.
  Value wire = TypedValue(*control, value, point.label);
  ObjectPtr command =
      hooks.command(Str(&ied, "id"), point.ref, [&](const PanelHooks::Endpoint& at) {
        return SendPoint(hooks, node_id, ied, *control, wire, at, point);
      });
  return pyval::Obj({"ref", point.ref, "value", wire, "command", command});
}

// Checks the run, the IED, the action and the point in that order. Refusals up to the requested
// event throw without any event; after it, either the failed or the applied event follows.
ObjectPtr PointPanelRequest(const PanelHooks& hooks, const std::string& node_id,
                            const ObjectPtr& node, const Value& action_value, const Value& value,
                            const Value& row_value) {
  if (!hooks.live()) throw apperr::New("Run the IEDs to change points. Press Run, then try again.");
  ObjectPtr data = pyval::Map(node, "data");
  if (!data) data = pyjson::NewObject();
  const std::string& ied_id = Str(data, "ied_id");
  if (ied_id.empty()) {
    throw apperr::New(
        "This point panel has no IED yet. Choose one in its properties while the IEDs are "
        "stopped.");
  }
  ObjectPtr project = hooks.project();
  ObjectPtr ied = project ? FindIed(*project, ied_id) : nullptr;
  if (!ied) throw apperr::Coded("not_found", "Unknown IED");
  const std::vector<PanelPoint> points = PanelPoints(*data);
  const std::string action = TextOf(action_value);
  // Answered before the row lookup, because it concerns all points of the panel and needs no row.
  if (action == "healthy") return PointPanelHealthy(hooks, node_id, *ied, points);
  if (action != "set" && action != "send" && action != "select" && action != "cancel") {
    throw apperr::New("Unknown point action. Use set, send, select, cancel or healthy.");
  }
  const std::string row = TextOf(row_value);
  const PanelPoint* point = nullptr;
  for (const PanelPoint& p : points) {
    // An empty row matches nothing, not even a point whose id is empty. With duplicate ids the
    // first one wins. The pointer refers into points, which must stay unchanged until the end.
    if (!row.empty() && p.id == row) {
      point = &p;
      break;
    }
  }
  if (!point) throw apperr::New("This panel has no such point. Choose a point of the panel.");
  const bool command = point->kind == "command";
  if (action == "select" || action == "cancel") {
    if (!command) {
      throw apperr::New(point->label + " is not a command: set its value, it cannot be selected.");
    }
    // Select and cancel leave here, before the events below are built.
    return PointSelection(hooks, node_id, *ied, action, value, *point);
  }
  if (action == "set" && command) {
    throw apperr::New(point->label + " is a command: send it, it cannot be set.");
  }
  if (action == "send" && !command) {
    throw apperr::New(point->label + " is not a command: set its value, it cannot be sent.");
  }

  // Base payload of the three events. They and the reply share one correlation_id, which lets a
  // listener pair a request with its outcome.
  const ObjectPtr requested = pyval::Obj({"node_id", node_id, "point_id", point->id, "ied_id",
                                          ied_id, "ref", point->ref, "point_type", point->kind,
                                          "value", value, "correlation_id", hooks.new_id(),
                                          "origin", "tavrin_api"});
  hooks.emit("point_panel_requested", requested);
  ObjectPtr outcome;
  try {
    outcome = action == "send" ? PointSend(hooks, node_id, *ied, value, *point)
                               : PointSet(hooks, *ied, value, *point);
  } catch (const std::exception& e) {
    hooks.emit("point_panel_failed",
               CopyWith(*requested, {{"message", point->label + ": " + e.what()}}));
    // Rethrown unchanged, so the caller still sees the original error type and code.
    throw;
  }
  const Value* done = outcome->Find("value");
  hooks.emit("point_panel_applied", CopyWith(*requested, {{"value", done ? *done : Value()},
                                                          {"message", point->label}}));
  return CopyWith(*outcome, {{"node_id", node_id},
                             {"action", action},
                             {"row", point->id},
                             {"type", point->kind},
                             {"ied_id", ied_id},
                             {"correlation_id", *requested->Find("correlation_id")}});
}

}  // namespace runtime
