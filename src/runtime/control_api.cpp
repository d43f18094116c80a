// The runtime's entry points for one IED control by reference, and the command client's place
// in the runtime's life: made with it, warmed at run start, closed with it.
#include <filesystem>

#include "runtime/coordinator.h"

namespace runtime {

void Coordinator::InitControls() {
  const std::string program =
      (std::filesystem::path(opt_.native_dir) / native::ControlProgram()).string();
  seams_.commands.client = std::make_shared<CommandClient>(program, opt_.command_keep, opt_.clock);
}

void Coordinator::CloseControls() {
  if (seams_.commands.client) seams_.commands.client->Close();
}

void Coordinator::ControlsRunStarting() {
  commands().selects().Clear();
  commands().Warm();
}

void Coordinator::ControlsStopped(const std::vector<std::string>& ied_ids) {
  for (const auto& id : ied_ids) commands().selects().ForgetIed(id);
}

std::pair<std::shared_ptr<Running>, std::string> Coordinator::RunAndState(
    const std::string& ied_id) {
  std::lock_guard lock(mu_);
  std::shared_ptr<runtime::Running> run;
  if (auto it = runs_.find(ied_id); it != runs_.end()) run = it->second;
  std::string state;
  if (auto it = ied_states_.find(ied_id); it != ied_states_.end()) state = it->second;
  return {run, state};
}

void Coordinator::KnownIed(const std::string& ied_id) {
  auto project = opt_.project ? opt_.project->Current() : nullptr;
  if (!project || !FindIed(*project, ied_id)) throw apperr::Coded("not_found", "Unknown IED");
}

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
