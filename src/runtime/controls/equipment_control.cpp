// Operate of diagram equipment: the node's action becomes one MMS command on the control it is
// bound to, the node's mapped state points are written as the simulated plant's feedback, and
// the position and options used are stored in the node.
#include <fmt/format.h>

#include "runtime/coordinator.h"
#include "runtime/pyval/pyval.h"

namespace runtime {
namespace {

using pyval::Str;

// Decides two things that must agree: PlanCommand expects a DPC control for these kinds, and
// CommandNode stores "closed" for them after a close or on.
bool IsSwitchKind(const std::string& kind) {
  return kind == "CB" || kind == "DS" || kind == "ES" || kind == "DOUBLE_BUTTON";
}

}  // namespace

// Never returns null: a missing project and an unknown id both throw, so callers use the node
// without a test.
pyjson::ObjectPtr Coordinator::FindNode(const std::string& node_id) {
  auto project = opt_.project ? opt_.project->Current() : nullptr;
  if (project) {
    for (const auto& node : DiagramNodes(*project)) {
      if (Str(node, "id") == node_id) return node;
    }
  }
  throw apperr::Coded("not_found", "Unknown equipment");
}

pyjson::ObjectPtr Coordinator::Operate(const std::string& node_id,
                                       const std::optional<pyjson::Value>& value,
                                       const std::string& action) {
  return OperateWith(node_id, value, action, nullptr);
}

// Equipment that needs no command plan branches off first, since PlanCommand throws when no
// binding is filled in. Everything else is planned completely before CommandNode sends anything.
pyjson::ObjectPtr Coordinator::OperateWith(const std::string& node_id,
                                           const std::optional<pyjson::Value>& value,
                                           const std::string& action,
                                           const pyjson::Value* options) {
  if (!IsLive()) throw apperr::ValueError("Run the IEDs before operating equipment");
  pyjson::ObjectPtr node = FindNode(node_id);
  pyjson::ObjectPtr data = pyval::Map(node, "data");
  // A node without data is treated as one with empty data, so the kind reads below have an object
  // to work on.
  if (!data) data = pyjson::NewObject();
  const std::string& kind = Str(data, "kind");
  if (kind == "TAP_TRANSFORMER") return equipment_hooks().tap_operate(node, action);
  if (kind == "PUSH_BUTTON" && Str(data, "push_mode") == "latching_status") {
    return Toggle(node, action);
  }
  if (kind == "PUSH_BUTTON" && Str(data, "push_mode") == "self_resetting") {
    return Momentary(node, action);
  }
  if (IsUnboundDoubleButton(*data)) return LatchDouble(node, action);
  CommandPlan plan = PlanCommand(node, value, action);
  auto [opts, given] = CommandOptionsFrom(options);
  return CommandNode(node_id, opts, given, plan);
}

// Neither sends nor writes; it resolves and checks. A returned plan has a known IED, a control of
// the expected class and targets that passed ValidateTarget, and CommandNode relies on this
// without testing again.
CommandPlan Coordinator::PlanCommand(const pyjson::ObjectPtr& node,
                                     const std::optional<pyjson::Value>& value,
                                     const std::string& action) {
  CommandPlan plan;
  plan.node = node;
  plan.data = pyval::Map(node, "data");
  if (!plan.data) plan.data = pyjson::NewObject();
  const pyjson::Object& data = *plan.data;
  const std::string& kind = Str(plan.data, "kind");
  // The action may be settled from the value as well as the caller's word, so all later steps use
  // plan.action and not the action argument.
  plant::Command semantic = plant::SemanticCommand(data, action, value);
  plan.action = semantic.action;
  plan.value = semantic.value;

  // A two-way button with a bound half takes the binding of the half being pressed; every other
  // node uses its single control_binding.
  auto [half_binding, half] = ButtonCommand(data, plan.action);
  const pyjson::Value* binding = half ? &half_binding : data.Find("control_binding");
  if (!FilledObject(binding)) {
    if (half) {
      throw apperr::ValueError("No command is linked to the " + HalfLabel(data, plan.action) +
                               " half of this two-way button. Choose one in its Command section.");
    }
    throw apperr::ValueError("Equipment has no command mapping");
  }
  const plant::Binding b = plant::BindingOf(*binding);
  auto project = opt_.project ? opt_.project->Current() : nullptr;
  plan.ied = project ? FindIed(*project, b.ied_id) : nullptr;
  if (!plan.ied) throw apperr::Coded("not_found", "Unknown IED");
  if (std::string refusal = CommandRefusal(*plan.ied); !refusal.empty()) {
    throw apperr::ValueError(refusal);
  }
  plan.ied_id = b.ied_id;
  plan.ref = b.ref;
  plan.control = ControlOf(*plan.ied, b.ref);
  // The half test must come first, because DOUBLE_BUTTON is also a switch kind: by kind alone a
  // half would be held to DPC, though each half drives its own SPC. An unlisted kind without a
  // control leaves expected empty and ends at the incompatible mapping error.
  std::string expected;
  if (half) {
    expected = "SPC";
  } else if (IsSwitchKind(kind)) {
    expected = "DPC";
  } else if (kind == "TRIP_RELAY" || kind == "PUSH_BUTTON") {
    expected = "SPC";
  } else if (plan.control) {
    throw apperr::ValueError("This equipment type is not controllable");
  }
  if (!plan.control || Str(plan.control, "cdc") != expected) {
    throw apperr::ValueError("Equipment command mapping is incompatible");
  }
  // Which control is sent to carries the direction, so both halves send true. Pressing Off sends
  // true to the off control, not false to the on control.
  if (half) plan.value = true;
  const pyjson::Value* mapping = data.Find("state_mapping");
  std::vector<plant::Target> targets =
      plant::FeedbackTargets(data, mapping ? *mapping : pyjson::Value(), plan.action);
  const std::string& status = Str(plan.control, "status");
  // A target is dropped only if its IED, reference and value all match what the control will
  // report. With a command of true, a mapping of true on the control's status is skipped, while
  // false on that same point is kept and written.
  for (auto& t : targets) {
    if (t.binding.ied_id == plan.ied_id && t.binding.ref == status &&
        pyval::Equal(t.value, pyjson::Value(plan.value))) {
      continue;  // the IED's own control handler writes it
    }
    plan.targets.push_back(std::move(t));
  }
  // Done before sending, so a command does not go out when its feedback points are already known
  // to be unwritable.
  for (const auto& t : plan.targets) ValidateTarget(t.binding.ied_id, t.binding.ref);
  return plan;
}

// Looks up the run and its model under mu_. The point must exist, be writable and not have
// functional constraint CF; a missing worker gives the same error as a bad point.
std::shared_ptr<runtime::Running> Coordinator::ValidateTarget(const std::string& ied_id,
                                                              const std::string& ref) {
  std::lock_guard lock(mu_);
  auto it = runs_.find(ied_id);
  if (it != runs_.end() && it->second->worker) {
    auto [signal, found] = it->second->model->Lookup(ref);
    if (found && signal.writable && signal.fc != "CF") return it->second;
  }
  throw apperr::ValueError("Mapped equipment state point cannot be updated while running");
}

// The order is command, feedback, stored position, published row. A throw at one step skips the
// later ones, so the node never records a move whose command or feedback failed.
pyjson::ObjectPtr Coordinator::CommandNode(const std::string& node_id,
                                           const typedcmd::Options& options, bool given,
                                           const CommandPlan& plan) {
  // Held until return, so peeking at a selection, dropping it and sending cannot interleave with
  // another call of this method.
  std::lock_guard command(command_mu_);
  // Marked before sending, so feedback that arrives quickly is already known to come from the
  // engine's own command.
  equipment_hooks().mark_commanded(node_id);
  access_.MarkOwn(plan.ied_id, plan.ref);
  auto [run, state] = RunAndState(plan.ied_id);
  if (!run || !run->worker) throw apperr::ValueError("IED is not running");
  const std::string& label = Str(plan.data, "label");

  // The command itself, through a held selection where there is one.
  pyjson::ObjectPtr result;
  // Holds the options that really go out. A held selection replaces the caller's, and the test
  // check below must follow those.
  typedcmd::Options used = options;
  auto [held, held_state] = selections().Peek(node_id, "");
  if (held_state == SelectionStore::State::kHeld && held->action == plan.action) {
    // Dropped before the operate, so a selection serves one attempt even if that operate throws.
    // The value comes from the new plan, the options from the selection.
    selections().Drop(node_id, "");
    used = held->options;
    result = OperateTyped({plan.ied_id, plan.ref, plan.value, held->options});
  } else if (held_state == SelectionStore::State::kHeld) {
    // The selection stays held here, so the user can still operate or cancel it.
    throw apperr::ValueError(
        fmt::format("{} is selected to {}. Press Operate to {} it, or Cancel first.", label,
                    held->action, held->action));
  } else if (held_state == SelectionStore::State::kRunOut) {
    Emit("equipment_select_expired",
         Payload({{"node_id", node_id}, {"control_ref", held->ref}, {"action", held->action}}));
    // Adding 500 before dividing rounds to the nearest second: a window of 29600 ms reads as 30 s,
    // and 1400 ms as 1 s.
    throw apperr::ValueError(fmt::format(
        "The selection of {} ran out after {} s, so nothing was sent. Press {} again to select "
        "it.",
        label, (held->window_ms + 500) / 1000, Upper1(held->action)));
  } else if (SameOptions(options, typedcmd::Options{})) {
    // Default options take the plain client path to the run's host and port; any other option
    // needs OperateTyped.
    result = commands().Operate(*plan.ied, state, plan.ref, plan.value, run->port, run->host);
  } else {
    result = OperateTyped({plan.ied_id, plan.ref, plan.value, options});
  }
  // A test command leaves before the feedback, so no state point is written and no position is
  // stored.
  if (used.test) return TestCommandDone(node_id, result, given, plan, options);

  pyjson::ListPtr entries;
  int64_t changed = 0;
  try {
    std::tie(entries, changed) = ApplyFeedback(plan.targets);
  } catch (const std::exception& e) {
    // The command has already been carried out and is not undone, so the error text says so
    // instead of passing on the original exception, whose message goes into the event.
    Emit("equipment_feedback_failed",
         Payload({{"node_id", node_id}, {"control_ref", plan.ref}, {"message", e.what()}}));
    throw apperr::RuntimeError("MMS command was applied, but simulated equipment feedback failed");
  }
  Emit("equipment_feedback_applied",
       Payload({{"node_id", node_id},
                {"control_ref", plan.ref},
                {"target_count", static_cast<int64_t>(entries->size())},
                {"changed_count", changed},
                {"action", plan.action},
                {"wire_value", plan.value},
                {"origin", "tavrin_api"}}));
  const std::string& kind = Str(plan.data, "kind");
  // Both vocabularies count as closing: "close" for switches, "on" for two-way buttons. Other
  // kinds are stored as "open" whatever the action.
  const bool closes = IsSwitchKind(kind) && (plan.action == "close" || plan.action == "on");
  auto stored = Payload({{"initial_position", closes ? "closed" : "open"}});
  // OptionChanges may return null, and then only the position is stored.
  if (auto changes = OptionChanges(plan.data.get(), options, given)) {
    stored->Set("command_options", *changes->Find("command_options"));
  }
  opt_.project->NodeData(node_id, stored);
  equipment_hooks().publish_node(node_id);
  return Payload({{"command", result},
                  {"feedback", entries},
                  {"node_id", node_id},
                  {"action", plan.action},
                  {"wire_value", plan.value}});
}

// Answers in the same shape as CommandNode, with an empty feedback list and an added message, so
// callers can read both alike. Node data is written only when the options changed.
pyjson::ObjectPtr Coordinator::TestCommandDone(const std::string& node_id,
                                               const pyjson::ObjectPtr& result, bool given,
                                               const CommandPlan& plan,
                                               const typedcmd::Options& options) {
  const char* kMessage = "Test command accepted; equipment not moved";
  Emit("equipment_test_command", Payload({{"node_id", node_id},
                                          {"control_ref", plan.ref},
                                          {"action", plan.action},
                                          {"wire_value", plan.value},
                                          {"origin", "tavrin_api"},
                                          {"message", kMessage}}));
  if (auto changes = OptionChanges(plan.data.get(), options, given)) {
    opt_.project->NodeData(node_id, changes);
  }
  return Payload({{"command", result},
                  {"feedback", pyjson::NewList()},
                  {"node_id", node_id},
                  {"action", plan.action},
                  {"wire_value", plan.value},
                  {"message", kMessage}});
}

// Shared by commands and latching buttons. It returns one entry per target and the number of
// points whose value really changed.
std::pair<pyjson::ListPtr, int64_t> Coordinator::ApplyFeedback(
    const std::vector<plant::Target>& targets) {
  std::vector<std::string> order;
  std::map<std::string, std::vector<RefValue>> groups;
  std::map<plant::Binding, pyjson::Value> before;
  for (const auto& t : targets) {
    // All old values are read before the first write. An unknown point is kept as null, so it
    // counts as changed once it holds a value.
    std::optional<pyjson::Value> now = equipment_hooks().read(t.binding.ied_id, t.binding.ref);
    before[t.binding] = now ? *now : pyjson::Value();
    // The map sorts by IED, so a separate list keeps first-seen order. Targets on B, A, B give one
    // write to B with two points, then one to A.
    if (!groups.count(t.binding.ied_id)) order.push_back(t.binding.ied_id);
    groups[t.binding.ied_id].push_back({t.binding.ref, t.value});
  }
  auto entries = pyjson::NewList();
  int64_t changed = 0;
  for (const auto& ied_id : order) {
    const auto& writes = groups[ied_id];
    pyjson::ObjectPtr written = ApplyFrom(ied_id, writes, "control_feedback");
    for (const auto& w : writes) {
      const pyjson::Value* v = written ? written->Find(w.ref) : nullptr;
      // A reference absent from the writer's answer is an error, which CommandNode reports as
      // failed feedback. Groups written before it stay written.
      if (!v) throw apperr::KeyError(w.ref);
      entries->push_back(Payload({{"ied_id", ied_id}, {"ref", w.ref}, {"value", *v}}));
      // Compares with the value the point holds after the write, not the requested one. Writing
      // true over true still gives an entry but adds nothing to the count.
      if (!pyval::Equal(before[{ied_id, w.ref}], *v)) ++changed;
    }
  }
  return {entries, changed};
}

}  // namespace runtime
