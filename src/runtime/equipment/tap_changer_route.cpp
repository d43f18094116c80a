// Raise and lower of a tap changer: the request's entry, the route to the control that carries
// it out, the command and the simulated tap position written back.
#include "apperr/error.h"
#include "base/random.h"
#include "runtime/controls/equipment.h"
#include "runtime/equipment/tap_changer.h"
#include "runtime/pyval/pyval.h"
#include "runtime/values/ied_model.h"

namespace runtime {

using pyjson::ObjectPtr;
using pyjson::Value;

namespace {

// Keeps an unknown position apart from tap 0 in events and replies.
Value TapOrNull(int64_t tap, bool known) { return known ? Value(tap) : Value(); }

std::string ErrorText(const std::exception& e) { return e.what(); }

}  // namespace

// Entry for user requests. The node is parsed on each call, so the bindings are those of the node
// passed in, not those stored at the last Reset.
ObjectPtr TapChangers::Operate(const pyjson::Object& node_object, const std::string& action) {
  TapNode node = ReadTapNode(node_object);
  if (action == "raise" || action == "lower") {
    auto [auto_mode, known] = AutoMode(node);
    // Only a known Auto blocks the request. When the mode cannot be read, raise and lower still go
    // through.
    if (auto_mode && known) {
      throw apperr::New(node.label +
                        " is in Auto: the voltage regulator moves the tap itself. Switch to "
                        "Manual first, then raise or lower.");
    }
    // Step gets its own copy of the node, because it fills in step_cdc.
    return Step(action, "tavrin_api", hooks_.new_id(), std::move(node));
  }
  if (action == "auto" || action == "manual") return Mode(action == "auto", node);
  throw apperr::New("Unknown transformer action. Use raise, lower, auto or manual.");
}

// Null stands both for no project and for an unknown id, and callers report either as not_found.
ObjectPtr TapChangers::Ied(const std::string& ied_id) {
  ObjectPtr project = hooks_.project();
  return project ? FindIed(*project, ied_id) : nullptr;
}

TapChangers::Position TapChangers::ReadTap(const TapNode& node) {
  // Without a binding the position is unknown and nothing is read.
  if (!node.tap.Set()) return {};
  auto [tap, known] = TapPosition(hooks_.read(node.tap.ied_id, node.tap.ref));
  return {tap, known};
}

// Finds the control's class, reads the tap, chooses the route, sends the command and, where
// needed, writes the new position itself. The caller supplies origin and correlation_id, which
// every event repeats. Errors before the requested event leave no event behind; later ones produce
// a failed event and are rethrown.
ObjectPtr TapChangers::Step(const std::string& action, const std::string& origin,
                            const std::string& correlation_id, TapNode node) {
  const std::string& command_ied = node.CommandIED();
  // With no command IED the lookup is skipped, step_cdc stays empty and Route judges the
  // incomplete commands.
  if (!command_ied.empty()) {
    ObjectPtr ied = Ied(command_ied);
    if (!ied) throw apperr::Coded("not_found", "Unknown IED");
    if (ObjectPtr control = TypedControlOf(*ied, node.commands.step.ref)) {
      node.commands.step_cdc = pyval::Str(control, "cdc");
    }
  }
  // Read before the command, because Route works out next_tap from this position. A reading taken
  // later could already include the move.
  const Position before = ReadTap(node);
  tapchanger::Routed route;
  try {
    route = tapchanger::Route(node.settings, node.commands, action, before.tap, before.known);
  } catch (const tapchanger::RouteError& e) {
    // Translates the routing error into the application's error type, so callers handle a single
    // family of errors.
    throw apperr::New(e.what());
  }
  auto requested = Payload({{"node_id", node.id},
                            {"ied_id", route.binding.ied_id},
                            {"ref", route.binding.ref},
                            {"action", action},
                            {"tap", TapOrNull(before.tap, before.known)},
                            {"correlation_id", correlation_id},
                            {"origin", origin}});
  hooks_.emit("tap_command_requested", requested);
  ObjectPtr result;
  bool feedback = false;
  try {
    ObjectPtr ied = Ied(route.binding.ied_id);
    // A typed route sends route.value and must check the IED and its refusal here. The other route
    // sends true to the chosen control through SendSpc, which does both checks.
    if (route.typed) {
      if (!ied) throw apperr::Coded("not_found", "Unknown IED");
      if (std::string refusal = CommandRefusal(*ied); !refusal.empty()) {
        throw apperr::ValueError(refusal);
      }
      result = hooks_.operate_typed(
          {route.binding.ied_id, route.binding.ref, route.value, typedcmd::Options{}});
    } else {
      result = SendSpc(ied, route.binding.ref, true);
    }
    // An unknown starting position rules out the write, since next_tap would rest on a made-up 0.
    if (before.known && ied && NeedsFeedback(*ied, node)) {
      try {
        hooks_.apply(node.tap.ied_id, node.tap.ref, Value(route.next_tap), "control_feedback");
      } catch (const std::exception& e) {
        // The tap command has already gone out, so the message says so. The outer handler then
        // emits the single failed event with this text.
        throw apperr::RuntimeError(
            "The command was sent, but the simulated tap position could not be written: " +
            ErrorText(e));
      }
      feedback = true;
    }
  } catch (const std::exception& e) {
    hooks_.emit("tap_command_failed",
                CopyWith(*requested, {{"message", node.label + ": " + ErrorText(e)}}));
    throw;
  }
  // Read again without waiting, so it reports what the value table holds now. That can still be
  // the old position if the IED has not updated it.
  const Position after = ReadTap(node);
  const Value tap_after = TapOrNull(after.tap, after.known);
  hooks_.emit("tap_command_applied", CopyWith(*requested, {{"message", node.label},
                                                           {"tap_after", tap_after},
                                                           {"feedback", feedback}}));
  return Payload({{"node_id", node.id},
                  {"action", action},
                  {"wire_value", true},
                  {"command", result ? Value(result) : Value()},
                  {"tap", tap_after},
                  {"feedback", feedback},
                  {"correlation_id", correlation_id}});
}

// Decides whether the runtime must write the new position because the operated control does not
// hold it. Only a running simulated IED is ever written to.
bool TapChangers::NeedsFeedback(const pyjson::Object& ied, const TapNode& node) {
  if (!hooks_.simulated(node.tap.ied_id, node.tap.ref)) return false;
  const auto& step = node.commands.step;
  // Separate raise and lower controls, or a tap signal in another IED, have no link to the step
  // control's status, so the write is needed.
  if (node.commands.mode != "step" || node.tap.ied_id != step.ied_id) return true;
  ObjectPtr control = TypedControlOf(ied, step.ref);
  const std::string& status = pyval::Str(control, "status");
  if (status.empty()) return true;
  const std::string& ref = node.tap.ref;
  // The tap signal is the control's own when it equals the status or lies beneath it. For status
  // "A.Pos", "A.Pos.x" is its own, but "A.Pos2" is not: the dot test keeps a longer name from
  // matching.
  const bool own = ref == status || (ref.size() > status.size() && ref.starts_with(status) &&
                                     ref[status.size()] == '.');
  return !own;
}

// Common path for Boolean commands: Step sends true, while Mode sends true for Auto and false for
// Manual. Checks run from missing IED to refusal to class, and nothing is sent until all pass.
ObjectPtr TapChangers::SendSpc(const ObjectPtr& ied, const std::string& ref, bool value) {
  if (!ied) throw apperr::Coded("not_found", "Unknown IED");
  if (std::string refusal = CommandRefusal(*ied); !refusal.empty()) {
    throw apperr::ValueError(refusal);
  }
  ObjectPtr control = ControlOf(*ied, ref);
  // The class is checked on every send, since the binding stores just a reference and the IED's
  // control there may be missing or of another class.
  if (!control || pyval::Str(control, "cdc") != "SPC") {
    throw apperr::New("This IED has no single command (SPC) " + ref +
                      ". Choose the command again.");
  }
  return hooks_.operate_spc(*ied, ref, value);
}

}  // namespace runtime
