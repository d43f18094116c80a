// Auto and Manual of a tap changer: read from its status signal or kept by the run, switched by
// the IED's Auto/Manual control or, without one, by the simulated regulator itself.
#include "apperr/error.h"
#include "runtime/controls/equipment.h"
#include "runtime/equipment/tap_changer.h"
#include "runtime/pyval/pyval.h"
#include "runtime/values/ied_model.h"

namespace runtime {

using pyjson::ObjectPtr;
using pyjson::Value;

// A bound status signal decides alone, and the flag kept by the run is then ignored. Without one
// the answer is always known, and a node that has no run counts as Manual.
std::pair<bool, bool> TapChangers::AutoMode(const TapNode& node) {
  if (node.mode.Set()) {
    // Read before mu_ is taken, since that lock must not be held across a hook.
    return AutoFromStatus(hooks_.read(node.mode.ied_id, node.mode.ref), node.auto_value);
  }
  std::lock_guard lock(mu_);
  auto it = runs_.find(node.id);
  return {it != runs_.end() && it->second.auto_mode, true};
}

// The form follows the status signal, not the control. Only a simulated BOOLEAN signal gets true
// or false; any other kind, or an IED that is not simulated, gets the node's code, by default 1
// for Auto and 0 for Manual.
Value TapChangers::ModeWire(bool auto_mode, const TapNode& node) {
  if (hooks_.simulated(node.mode.ied_id, node.mode.ref) == std::optional<std::string>("BOOLEAN")) {
    return auto_mode;
  }
  return auto_mode ? node.auto_value : node.manual_value;
}

// Takes one of three ways: operate the bound control, refuse when only a status signal is bound,
// or switch the run's own flag. Events of the first way share the correlation_id that the reply
// returns.
ObjectPtr TapChangers::Mode(bool auto_mode, const TapNode& node) {
  const std::string action = auto_mode ? "auto" : "manual";
  const std::string correlation_id = hooks_.new_id();
  if (node.mode_ctrl.Set()) {
    const auto& [ied_id, ref] = node.mode_ctrl;
    ObjectPtr ied = Ied(ied_id);
    if (!ied) throw apperr::Coded("not_found", "Unknown IED");
    auto requested = Payload({{"node_id", node.id},
                              {"ied_id", ied_id},
                              {"ref", ref},
                              {"action", action},
                              {"correlation_id", correlation_id},
                              {"origin", "tavrin_api"}});
    hooks_.emit("tap_command_requested", requested);
    auto failed = [&](const std::string& text) {
      hooks_.emit("tap_command_failed",
                  CopyWith(*requested, {{"message", node.label + ": " + text}}));
    };
    ObjectPtr control = TypedControlOf(*ied, ref);
    Value wire;
    ObjectPtr result;
    try {
      // An ENC control takes the integer code through the typed path. Everything else, a missing
      // control included, goes to SendSpc, which refuses what is not an SPC.
      if (pyval::Str(control, "cdc") == "ENC") {
        wire = auto_mode ? node.auto_value : node.manual_value;
        // Needed on this branch only, because SendSpc makes the same check itself.
        if (std::string refusal = CommandRefusal(*ied); !refusal.empty()) {
          throw apperr::ValueError(refusal);
        }
        result = hooks_.operate_typed({ied_id, ref, wire, typedcmd::Options{}});
      } else {
        wire = auto_mode;
        result = SendSpc(ied, ref, auto_mode);
      }
    } catch (const std::exception& e) {
      failed(e.what());
      throw;
    }
    // True when the status signal belongs to the control just operated. It is then left to that
    // control, and only a separate simulated signal is written below.
    const bool own_status =
        node.mode.ied_id == ied_id && node.mode.ref == pyval::Str(control, "status");
    // Tests whether the IED is a running simulated one, not whether the signal was found: an empty
    // kind still counts, and the write then reports its own failure.
    if (node.mode.Set() && !own_status && hooks_.simulated(node.mode.ied_id, node.mode.ref)) {
      try {
        // The status can need another form than the command: an SPC gets true while an integer
        // status gets auto_value.
        hooks_.apply(node.mode.ied_id, node.mode.ref, ModeWire(auto_mode, node),
                     "control_feedback");
      } catch (const std::exception& e) {
        // The event names the write's own failure; the answer keeps it as its cause.
        failed(e.what());
        // The command is not undone at this point, so the message says it was sent. This block
        // lies outside the first try, which keeps it to one failed event.
        throw apperr::RuntimeError(
            "The command was sent, but the simulated Auto/Manual status could not be written")
            .WithCause(std::current_exception());
      }
    }
    hooks_.emit("tap_command_applied",
                CopyWith(*requested, {{"message", node.label}, {"wire_value", wire}}));
    return Payload({{"node_id", node.id},
                    {"action", action},
                    {"wire_value", wire},
                    {"command", result ? Value(result) : Value()},
                    {"correlation_id", correlation_id}});
  }
  // The run's flag cannot help here: AutoMode would go on reading the signal and ignore it.
  if (node.mode.Set()) {
    throw apperr::New("Auto/Manual of " + node.label +
                      " comes from its IED, and no Auto/Manual command is chosen. Choose the "
                      "command in the properties while the IEDs are stopped.");
  }
  // Manual stays allowed without a regulator; only Auto has nothing to carry it out.
  if (auto_mode && !node.settings.enabled) {
    throw apperr::New(
        "Auto needs a voltage regulator. Turn on the simulated voltage regulator in the "
        "properties while the IEDs are stopped, or choose an Auto/Manual command of the IED.");
  }
  SetAuto(auto_mode, correlation_id, node);
  return Payload({{"node_id", node.id},
                  {"action", action},
                  {"wire_value", Value()},
                  {"correlation_id", correlation_id}});
}

// Stores the flag, reports the switch, then runs a pass at once so the new mode shows without
// waiting for the next tick. Do not call it with cycle_ or mu_ held, as the pass takes the cycle
// lock.
void TapChangers::SetAuto(bool auto_mode, const std::string& correlation_id, const TapNode& node) {
  {
    // The inner block releases mu_ before the event and the pass.
    std::lock_guard lock(mu_);
    if (auto it = runs_.find(node.id); it != runs_.end()) it->second.auto_mode = auto_mode;
  }
  hooks_.emit("avr_decision", Payload({{"node_id", node.id},
                                       {"ied_id", node.CommandIED()},
                                       {"event", auto_mode ? "mode_auto" : "mode_manual"},
                                       {"correlation_id", correlation_id},
                                       {"origin", "tavrin_api"},
                                       {"message", node.label}}));
  // While the run is paused, running is false and the pass only publishes the status.
  auto [now, running] = hooks_.clock();
  Advance(now, running);
}

}  // namespace runtime
