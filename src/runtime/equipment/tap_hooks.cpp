// The Coordinator's tap changers, bound to its project, run and command path.
#include "apperr/error.h"
#include "base/random.h"
#include "runtime/coordinator.h"
#include "runtime/equipment/tap_changer.h"
#include "runtime/pyval/pyval.h"

namespace runtime {

using pyjson::ObjectPtr;
using pyjson::Value;

// The tap changers over the Coordinator's project, value tables, sample writer, command path,
// events and run time.
void Coordinator::InitTaps() {
  TapHooks h;
  h.project = [this]() -> ObjectPtr { return opt_.project ? opt_.project->Current() : nullptr; };
  h.read = [this](const std::string& ied_id, const std::string& ref) {
    return plant().Read(ied_id, ref);
  };
  h.simulated = [this](const std::string& ied_id,
                       const std::string& ref) -> std::optional<std::string> {
    auto run = SimulatedRun(ied_id);
    if (!run) return std::nullopt;
    auto [signal, found] = run->model->Lookup(ref);
    return found ? std::string(signal.kind) : std::string();
  };
  h.apply = [this](const std::string& ied_id, const std::string& ref, const Value& value,
                   const std::string& kind) {
    Apply(ied_id, std::vector<SampleItem>{{ref, value, Value()}}, kind);
  };
  h.operate_typed = [this](const TypedCommand& command) { return OperateTyped(command); };
  h.operate_spc = [this](const pyjson::Object& ied, const std::string& ref, bool value) {
    std::lock_guard command(command_mu_);
    const std::string& ied_id = pyval::Str(&ied, "id");
    access_.MarkOwn(ied_id, ref);
    auto [run, state] = RunAndState(ied_id);
    if (!run || !run->worker) throw apperr::ValueError("IED is not running");
    return commands().Operate(ied, state, ref, value, run->port, run->host);
  };
  h.emit = [this](const std::string& event, const ObjectPtr& payload) { Emit(event, payload); };
  h.clock = [this] {
    std::lock_guard lock(mu_);
    return std::pair<double, bool>(elapsed_, state_ == "running");
  };
  h.new_id = [] { return base::NewUUID(); };
  seams_.taps.changers = std::make_shared<TapChangers>(std::move(h));
}

}  // namespace runtime
