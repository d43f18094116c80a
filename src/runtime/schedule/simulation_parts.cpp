// The Coordinator's timed pulses, scenario runner, test modes and behaviour: their creation with
// the Coordinator, the run's calls into them and the operations other areas use.
#include <algorithm>

#include "apperr/error.h"
#include "base/random.h"
#include "runtime/coordinator.h"
#include "runtime/equipment/plant_states.h"
#include "runtime/pyval/pyval.h"
#include "runtime/schedule/pulses.h"
#include "runtime/schedule/scenarios.h"
#include "runtime/schedule/test_modes.h"

namespace runtime {

using pyjson::ObjectPtr;
using pyjson::Value;

namespace {

bool EndsWith(std::string_view s, std::string_view tail) {
  // The size test must come first: for a shorter s the unsigned subtraction would wrap round.
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

// Must run before the operations below that use the pulses or the runner, as they follow these
// pointers without a null check. The hooks capture this and look up state when called, so the
// Coordinator has to outlive their use.
void Coordinator::InitSimulation() {
  seams_.pulses.timers = std::make_shared<base::TimerQueue>(opt_.clock);
  Pulses::Hooks p;
  p.live = [this] { return IsLive(); };
  p.simulated = [this](const std::string& id) { return SimulatedRun(id) != nullptr; };
  p.kind_of = [this](const std::string& id, const std::string& ref) {
    return std::string(SignalInfo(id, ref).kind);
  };
  // Looks the run up again on each call, so a hook acts on the IED's present run and throws once
  // there is none. The job, read_versioned and write hooks each hold a copy of it.
  auto run_of = [this](const std::string& id) {
    auto run = SimulatedRun(id);
    if (!run) throw apperr::ValueError("IED is not running");
    return run;
  };
  p.job = [run_of](const std::string& id, const std::function<void()>& fn) {
    run_of(id)->actor.Do(fn);
  };
  p.read_versioned = [run_of](const std::string& id, const std::string& ref) {
    return run_of(id)->worker->ReadVersioned(ref);
  };
  p.write = [this, run_of](const std::string& id, const std::string& ref, const Value& value,
                           const std::string& kind, const ObjectPtr& guard) {
    return WriteSample(*run_of(id), {{ref, value, Value()}}, kind, guard).reply;
  };
  p.emit = [this](const std::string& event, const ObjectPtr& payload) { Emit(event, payload); };
  p.new_id = [] { return base::NewUUID(); };
  // Pulses gets a plain pointer to the queue, while seams_ keeps the ownership; the queue must
  // stay alive as long as the pulses use it.
  seams_.pulses.pulses = std::make_shared<Pulses>(std::move(p), seams_.pulses.timers.get());

  ScenarioRunner::Hooks s;
  s.live_elapsed = [this]() -> std::optional<double> {
    // One lock covers both reads, so the state and the elapsed time belong together.
    std::lock_guard lock(mu_);
    if (state_ != "running" && state_ != "paused") return std::nullopt;
    return elapsed_;
  };
  s.scenarios = [this]() -> pyjson::ListPtr {
    auto project = opt_.project ? opt_.project->Current() : nullptr;
    const Value* list = project ? project->Find("scenarios") : nullptr;
    // A project that is absent or has no such list gives null, which the runner reports as
    // "Unknown scenario".
    return list && list->IsList() ? list->AsList() : nullptr;
  };
  s.update = [this](const std::string& id, const std::string& ref, const Value& value) {
    return Update(id, ref, value, Value(), "scenario");
  };
  s.read = [this](const std::string& id, const std::string& ref) {
    // A read without a value becomes null, so an assertion on a float then fails with a type
    // message instead of comparing.
    return ReadNative(id, ref).value_or(Value());
  };
  s.emit = [this](const std::string& event, const ObjectPtr& payload) { Emit(event, payload); };
  seams_.scenarios.runner = std::make_shared<ScenarioRunner>(std::move(s));

  // Set last: the pulse hook below ends in the Pulses object, which exists by now.
  equipment_hooks().sync_behaviour = [this](const std::string& id) { SyncBehaviour(id); };
  equipment_hooks().pulse = [this](const std::string& id, const std::string& ref,
                                   const Value& value,
                                   const Value& ms) { return Pulse(id, ref, value, ms); };
}

void Coordinator::CloseSimulation() {
  // Makes the call harmless when InitSimulation never ran.
  if (!seams_.pulses.pulses) return;
  // Pulses are cancelled before their timer queue is closed, while the queue they point to is
  // still open.
  seams_.pulses.pulses->Cancel("", "", false, "Simulation stopped");
  seams_.pulses.timers->Close();
}

ObjectPtr Coordinator::Pulse(const std::string& ied_id, const std::string& ref, const Value& active,
                             const Value& duration_ms) {
  return seams_.pulses.pulses->Start(ied_id, ref, active, duration_ms);
}

void Coordinator::CancelPulses(const std::string& ied_id, const std::optional<std::string>& ref,
                               const std::string& reason) {
  // The flag tells a missing ref from an empty one, since both arrive as an empty string.
  seams_.pulses.pulses->Cancel(ied_id, ref.value_or(""), ref.has_value(), reason);
}

int64_t Coordinator::PendingPulses() {
  return static_cast<int64_t>(seams_.pulses.pulses->Pending());
}

void Coordinator::StartScenario(const std::string& scenario_id) {
  seams_.scenarios.runner->StartScenario(scenario_id);
}

pyjson::ListPtr Coordinator::ScenarioRuns() { return seams_.scenarios.runner->Runs(); }

int64_t Coordinator::RunningSequences() { return seams_.scenarios.runner->Running(); }

void Coordinator::ResetScenarios(const pyjson::List& scenarios) {
  seams_.scenarios.runner->Reset(scenarios);
}

void Coordinator::StopScenarios() { seams_.scenarios.runner->Stop(); }

void Coordinator::PublishAll() { plant().PublishAll(); }

// Writes the IED's stored test mode to its running simulation and returns the number of items
// handed to Apply, including those whose value is already in place.
int64_t Coordinator::WriteTestMode(const pyjson::Object& ied) {
  const std::string& id = pyval::Str(&ied, "id");
  auto run = SimulatedRun(id);
  // Both must hold: a simulated run exists now, and the given project entry still has the role
  // "simulated".
  if (!run || RoleOf(ied) != "simulated") return 0;
  auto mode = pyval::Map(&ied, "test_mode");
  // A missing or empty test mode is treated as no devices and simulation off, so the simulation
  // flags are written false and no device mode is touched.
  if (!mode || mode->Len() == 0)
    mode = pyval::Obj({"devices", pyjson::NewObject(), "simulation", false});
  const ValueTable& table = *run->table;
  auto items =
      ModeWrites(*run->model, *mode, [&table](const std::string& ref) -> std::optional<Value> {
        // ModeWrites takes the missing value as mode 1.
        if (!EndsWith(ref, ".Mod.stVal")) return std::nullopt;
        return table.Get(ref);
      });
  if (!items.empty()) Apply(id, items, "test_mode");
  return static_cast<int64_t>(items.size());
}

// Brings the behaviours in line with the modes now in the table. With no pending writes to
// consider, the table alone is the source, and behaviours that already match are left out.
void Coordinator::SyncBehaviour(const std::string& ied_id) {
  auto run = SimulatedRun(ied_id);
  if (!run) return;
  const ValueTable& table = *run->table;
  auto items = BehaviourWrites(
      *run->model, [&table](const std::string& ref) { return table.Get(ref); }, nullptr, nullptr,
      true);
  if (!items.empty()) Apply(ied_id, items, "behaviour");
}

// For each IED the order matters: imported values first, then the stored test mode, then the
// behaviours that follow from both. A null filter means every IED of the project.
void Coordinator::ApplyTestModes(const pyjson::Object& project,
                                 const std::set<std::string>* filter) {
  for (const auto& ied : ProjectIeds(project)) {
    const std::string& id = pyval::Str(ied, "id");
    if (filter && !filter->count(id)) continue;
    if (auto run = SimulatedRun(id)) {
      // The modes and behaviours go back to their imported values, without a write.
      const auto& signals = run->model->signals();
      for (size_t i = 0; i < signals.size(); ++i) {
        const std::string_view ref = signals[i].ref;
        if (EndsWith(ref, ".Mod.stVal") || EndsWith(ref, ".Beh.stVal")) {
          // Without this reset, a device no longer named in the test mode would keep its earlier
          // mode, since WriteTestMode touches named devices only.
          run->table->Set(ref, run->model->SignalKey(i, "value"));
        }
      }
    }
    auto mode = pyval::Map(ied, "test_mode");
    if (mode) {
      const Value devices = mode->Get("devices").value_or(Value());
      const Value simulation = mode->Get("simulation").value_or(Value());
      // With no devices and simulation off there is nothing to switch on, so the write is skipped.
      if (pyval::Truthy(devices) || pyval::Truthy(simulation)) WriteTestMode(*ied);
    }
    // Runs even without a test mode, because the imported modes and behaviours may disagree. It
    // returns at once for an IED with no simulated run.
    SyncBehaviour(id);
  }
}

// Returns 0 when the run is not live or when the project or the IED is not found.
int64_t Coordinator::ApplyTestMode(const std::string& ied_id) {
  if (!IsLive() || !opt_.project) return 0;
  auto project = opt_.project->Current();
  auto ied = project ? FindIed(*project, ied_id) : nullptr;
  return ied ? WriteTestMode(*ied) : 0;
}

std::vector<SampleItem> Coordinator::WithBehaviour(const runtime::Running& run,
                                                   std::vector<SampleItem> items) {
  if (!run.model || !run.table) return items;
  // The qualifier picks the free function; the bare name would find this member instead.
  return runtime::WithBehaviour(*run.model, *run.table, std::move(items));
}

}  // namespace runtime
