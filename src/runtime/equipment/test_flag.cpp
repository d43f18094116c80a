// The Coordinator's side of test buttons and point panels: one test request of a diagram node,
// and the hooks through which the test buttons and the panels reach the current project, the
// run, the sample writer, the command client and the selection store.
#include "apperr/error.h"
#include "base/random.h"
#include "runtime/coordinator.h"
#include "runtime/equipment/point_panel.h"
#include "runtime/equipment/test_buttons.h"

namespace runtime {

using pyjson::ObjectPtr;
using pyjson::Value;

namespace {

ObjectPtr CurrentProject(Coordinator& c) {
  const auto& project = c.options().project;
  return project ? project->Current() : nullptr;
}

bool LiveRun(Coordinator& c) {
  const std::string state = c.State();
  return state == "running" || state == "paused";
}

// The running entry of a simulated IED of the run, or nullptr.
std::shared_ptr<Running> SimulatedEntry(Coordinator& c, const std::string& ied_id) {
  auto run = c.RunningOf(ied_id);
  if (!run || !run->model || run->model->role() != "simulated") return nullptr;
  return run;
}

}  // namespace

ObjectPtr Coordinator::EquipmentTest(const std::string& node_id, const Value& action,
                                     const Value& value, const Value& row) {
  return runtime::EquipmentTest(TestButtonHooks(*this), node_id, action, value, row);
}

TestHooks TestButtonHooks(Coordinator& c) {
  TestHooks h;
  h.project = [&c] { return CurrentProject(c); };
  h.live = [&c] { return LiveRun(c); };
  h.signal = [&c](const std::string& ied_id,
                  const std::string& ref) -> std::optional<signal::Signal> {
    auto run = SimulatedEntry(c, ied_id);
    if (!run) return std::nullopt;
    auto [s, found] = run->model->Lookup(ref);
    return found ? s.KeptBy(run->model) : signal::Signal{};
  };
  h.current = [&c](const std::string& ied_id, const std::string& ref) {
    auto run = c.RunningOf(ied_id);
    if (!run || !run->table) return Value();
    return run->table->Get(ref).value_or(Value());
  };
  h.apply = [&c](const std::string& ied_id, const std::vector<TestItem>& items,
                 const std::string& kind) {
    std::vector<SampleItem> samples;
    samples.reserve(items.size());
    for (const TestItem& i : items) samples.push_back({i.ref, i.value, i.quality});
    return c.Apply(ied_id, samples, kind);
  };
  h.emit = [&c](const std::string& event, const ObjectPtr& payload) { c.Emit(event, payload); };
  h.point_panel = [&c](const std::string& node_id, const ObjectPtr& node, const Value& action,
                       const Value& value, const Value& row) {
    return PointPanelRequest(PointPanelHooks(c), node_id, node, action, value, row);
  };
  return h;
}

PanelHooks PointPanelHooks(Coordinator& c) {
  PanelHooks h;
  h.project = [&c] { return CurrentProject(c); };
  h.live = [&c] { return LiveRun(c); };
  h.running = [&c](const std::string& ied_id) { return c.SampleRunning(ied_id); };
  h.signal = [&c](const std::string& ied_id,
                  const std::string& ref) -> std::optional<signal::Signal> {
    auto run = SimulatedEntry(c, ied_id);
    if (!run) return std::nullopt;
    auto [s, found] = run->model->Lookup(ref);
    if (!found) return std::nullopt;
    return s.KeptBy(run->model);
  };
  h.apply = [&c](const std::string& ied_id, const std::vector<SampleItem>& items,
                 const std::string& kind) { return c.Apply(ied_id, items, kind); };
  h.command = [&c](const std::string& ied_id, const std::string& ref,
                   const std::function<ObjectPtr(const PanelHooks::Endpoint&)>& send) {
    std::lock_guard command(c.CommandLock());
    c.access().MarkOwn(ied_id, ref);
    auto [run, state] = c.RunAndState(ied_id);
    if (!run || !run->worker) throw apperr::ValueError("IED is not running");
    return send({state, run->host, run->port});
  };
  h.operate = [&c](const pyjson::Object& ied, const PanelHooks::Endpoint& at,
                   const std::string& ref, const Value& value) {
    return c.commands().Operate(ied, at.state, ref, value, at.port, at.host);
  };
  h.select_typed = [&c](const TypedCommand& command) { return c.SelectTyped(command); };
  h.operate_typed = [&c](const TypedCommand& command) { return c.OperateTyped(command); };
  h.cancel_typed = [&c](const std::string& ied_id, const std::string& ref) {
    c.CancelTyped(ied_id, ref);
  };
  h.emit = [&c](const std::string& event, const ObjectPtr& payload) { c.Emit(event, payload); };
  h.new_id = [] { return base::NewUUID(); };
  h.selections = &c.selections();
  return h;
}

}  // namespace runtime
