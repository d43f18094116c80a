// The runtime's entry points for one IED control by reference, and the command client's place
// in the runtime's life: made with it, warmed at run start, closed with it.
#include <filesystem>

#include "runtime/coordinator.h"
#include "runtime/equipment/plant_states.h"
#include "runtime/equipment/tap_changer.h"
#include "runtime/pyval/pyval.h"

namespace runtime {

// The call-outs capture this, so they may run only while the coordinator is alive. They look up
// plant() and taps() when called, not here, so it does not matter that InitTaps runs after the
// hooks are built.
void Coordinator::InitControls() {
  const std::string program =
      (std::filesystem::path(opt_.native_dir) / native::ControlProgram()).string();
  seams_.commands.client = std::make_shared<CommandClient>(program, opt_.command_keep, opt_.clock);
  seams_.selections.store = std::make_shared<SelectionStore>(opt_.clock);
  // The neighbours' call-outs: the plant states' rows, the sample writer, pulses and the
  // behaviour of test modes, and the tap changers.
  auto hooks = std::make_shared<EquipmentHooks>();
  hooks->mark_commanded = [this](const std::string& node_id) { plant().MarkOwn(node_id); };
  hooks->publish_node = [this](const std::string& node_id) { plant().PublishNode(node_id); };
  hooks->observe = [this](const pyjson::Object& node, const std::string& action,
                          const std::string& origin) { plant().Observe(node, action, origin); };
  hooks->publish_changed = [this](const std::vector<PointKey>& points) { PublishChanged(points); };
  hooks->sync_behaviour = [this](const std::string& ied_id) { SyncBehaviour(ied_id); };
  // Turns a null value into nullopt, so a caller cannot tell a point that holds null from one that
  // plant() has no value for.
  hooks->read = [this](const std::string& ied_id,
                       const std::string& ref) -> std::optional<pyjson::Value> {
    pyjson::Value v = plant().Read(ied_id, ref);
    if (v.IsNull()) return std::nullopt;
    return v;
  };
  // Converts each reference and value to a sample item whose third field stays null, then hands
  // the whole list to Apply in one call. Its result must be keyed by reference, because
  // ApplyFeedback looks up every written reference in it.
  hooks->apply = [this](const std::string& ied_id, const std::vector<RefValue>& writes,
                        const std::string& source) {
    std::vector<SampleItem> items;
    items.reserve(writes.size());
    for (const auto& w : writes) items.push_back({w.ref, w.value, pyjson::Value()});
    return Apply(ied_id, items, source);
  };
  hooks->pulse = [this](const std::string& ied_id, const std::string& ref,
                        const pyjson::Value& value,
                        const pyjson::Value& ms) { return Pulse(ied_id, ref, value, ms); };
  hooks->tap_operate = [this](const pyjson::ObjectPtr& node, const std::string& action) {
    return taps().Operate(*node, action);
  };
  seams_.commands.hooks = hooks;
  InitTaps();
  seams_.feedback.queue = std::make_shared<FeedbackQueue>(
      [this](const FeedbackQueue::Item& item) { ProcessFeedback(item); },
      // What a peer's control sets off is logged as the peer's worker events are.
      [this](const std::string& kind, const pyjson::ObjectPtr& payload) {
        Emit(kind, payload, RunLog::Source::kWorker);
      });
}

// Each pointer is tested, so this also works when InitControls has not run. The queue is closed
// before the client.
void Coordinator::CloseControls() {
  if (seams_.feedback.queue) seams_.feedback.queue->Close();
  if (seams_.commands.client) seams_.commands.client->Close();
}

// Drops the selects left from an earlier run before anything new can be commanded. The feedback
// queue is reset only when the project has a diagram; without one it keeps its present content.
// Warming the client comes last.
void Coordinator::ControlsRunStarting(const pyjson::ObjectPtr& project) {
  commands().selects().Clear();
  if (auto diagram = project ? pyval::Map(project, "diagram") : nullptr) {
    feedback_queue().Reset(*diagram);
  }
  commands().Warm();
}

void Coordinator::ControlsRunFailed() { feedback_queue().Clear(); }

void Coordinator::ClearFeedback() { feedback_queue().Clear(); }

// Flattens each target's nested binding into a plain IED, reference and value triple. The values
// can be moved out because the target list is a temporary of this call.
std::vector<FeedbackWrite> Coordinator::FeedbackTargets(const pyjson::Object& data,
                                                        const pyjson::Value& mapping,
                                                        const std::string& action) {
  std::vector<FeedbackWrite> out;
  for (auto& t : plant::FeedbackTargets(data, mapping, action)) {
    out.push_back({t.binding.ied_id, t.binding.ref, std::move(t.value)});
  }
  return out;
}

// Stopping some IEDs forgets just their own selects. The feedback queue and the equipment
// selections are not split by IED here, so they are kept until the whole run stops.
void Coordinator::ControlsStopped(const std::vector<std::string>& ied_ids, bool whole_run) {
  for (const auto& id : ied_ids) commands().selects().ForgetIed(id);
  if (whole_run) {
    feedback_queue().Clear();
    selections().Clear();
  }
}

// A paused run counts as live, so equipment can still be operated then. The answer is a snapshot:
// the state may change as soon as the lock is released, which is why the command path checks the
// worker again later.
bool Coordinator::IsLive() {
  std::lock_guard lock(mu_);
  return state_ == "running" || state_ == "paused";
}

// Goes through the apply hook rather than calling Apply, so feedback writes follow whatever writer
// is set in the hooks.
pyjson::ObjectPtr Coordinator::ApplyFrom(const std::string& ied_id,
                                         const std::vector<RefValue>& writes,
                                         const std::string& source) {
  return equipment_hooks().apply(ied_id, writes, source);
}

// Reads both maps under one lock so that the run and the state belong to the same moment. An
// unknown IED gives a null run and an empty state, and callers must test the run. The shared
// pointer keeps the run object alive after the lock is gone, even if the map drops it.
std::pair<std::shared_ptr<Running>, std::string> Coordinator::RunAndState(
    const std::string& ied_id) {
  std::lock_guard lock(mu_);
  std::shared_ptr<runtime::Running> run;
  if (auto it = runs_.find(ied_id); it != runs_.end()) run = it->second;
  std::string state;
  if (auto it = ied_states_.find(ied_id); it != ied_states_.end()) state = it->second;
  return {run, state};
}

// Throws for an unknown IED and also when no project is loaded; returning normally is the only
// sign of success.
void Coordinator::KnownIed(const std::string& ied_id) {
  auto project = opt_.project ? opt_.project->Current() : nullptr;
  if (!project || !FindIed(*project, ied_id)) throw apperr::Coded("not_found", "Unknown IED");
}

// Sends to a control by reference alone, with no diagram node involved: unlike CommandNode it
// writes no feedback and stores no position. The reference is marked as the engine's own before
// the command goes out.
pyjson::ObjectPtr Coordinator::OperateControl(const std::string& ied_id, const std::string& ref,
                                              const pyjson::Value& value) {
  auto project = opt_.project ? opt_.project->Current() : nullptr;
  pyjson::ObjectPtr ied = project ? FindIed(*project, ied_id) : nullptr;
  if (!ied) throw apperr::Coded("not_found", "Unknown IED");
  access_.MarkOwn(ied_id, ref);
  auto [run, state] = RunAndState(ied_id);
  if (!run || !run->worker) throw apperr::ValueError("IED is not running");
  return commands().Operate(*ied, state, ref, value, run->port, run->host);
}

}  // namespace runtime
