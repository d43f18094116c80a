// Run start: the checks of the project, the running entries, the run log, live mode beside the
// IED simulators, the state "running" and the start writes; any failure after the checks
// undoes the whole start and leaves the runtime "stopped".
#include <exception>
#include <filesystem>
#include <future>
#include <set>

#include "apperr/error.h"
#include "base/parallel.h"
#include "memtrim/memtrim.h"
#include "runtime/coordinator.h"
#include "runtime/pyval/pyval.h"
#include "runtime/run/endpoints.h"
#include "runtime/run/parts.h"

namespace runtime {

// A null project, or one without a current document, gives a new empty object, so callers
// dereference the result without a check.
pyjson::ObjectPtr CurrentOf(Project* project) {
  pyjson::ObjectPtr doc = project ? project->Current() : nullptr;
  return doc ? doc : pyjson::NewObject();
}

// With `wanted` null, `ids` is ignored and each IED whose role is not "off" is returned. Otherwise
// both must hold the same ids: `ids` is walked to reject an unknown or skipped IED, `wanted`
// filters. The result keeps the project's order and drops repeats: ids {B, A, B} on a project A,
// B, C give A, B.
std::vector<pyjson::ObjectPtr> Runnable(const pyjson::Object& project,
                                        const std::set<std::string>* wanted,
                                        const std::vector<std::string>& ids) {
  const auto all = ProjectIeds(project);
  std::vector<pyjson::ObjectPtr> on;
  for (const auto& ied : all) {
    if (RoleOf(*ied) != "off") on.push_back(ied);
  }
  if (!wanted) return on;
  for (const auto& id : ids) {
    pyjson::ObjectPtr ied = FindIed(project, id);
    if (!ied) throw apperr::ValueError("Unknown IED");
    if (RoleOf(*ied) == "off") {
      throw apperr::ValueError(pyval::Str(ied, "name") +
                               " is skipped. Choose 'Simulate' or 'Monitor real device' first.");
    }
  }
  std::vector<pyjson::ObjectPtr> out;
  for (const auto& ied : on) {
    if (wanted->count(pyval::Str(ied, "id"))) out.push_back(ied);
  }
  return out;
}

pyjson::ObjectPtr CopyIed(const pyjson::Object& ied) {
  return pyjson::Object::FromEntries(ied.entries());
}

Coordinator::Runs Coordinator::NewRuns(const std::vector<pyjson::ObjectPtr>& ieds) {
  // The first Run of a station makes the signal lists of all its IEDs: on every processor.
  std::vector<std::shared_ptr<const IedModel>> models(ieds.size());
  // Each task writes only its own slot of the two vectors, so no lock is needed. The failure of
  // the lowest index is rethrown, which makes the reported error independent of the thread timing.
  std::vector<std::exception_ptr> failures(ieds.size());
  base::EachInParallel(ieds.size(), [&](size_t i) {
    try {
      models[i] = tables_.ModelOf(ieds[i]);
    } catch (...) {
      failures[i] = std::current_exception();
    }
  });
  for (const auto& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
  // The tables are made one after another on the calling thread, in the order of `ieds`.
  Runs out;
  for (size_t i = 0; i < ieds.size(); ++i) {
    auto table = tables_.ForModel(models[i]);
    out.push_back(
        {models[i]->id(), std::make_shared<runtime::Running>(models[i], table, CopyIed(*ieds[i]))});
  }
  return out;
}

// While a run is active, a start only adds: the given ids, or without ids the runnable IEDs that
// are not active yet. With A and B runnable and A active, it adds B. If nothing is missing, the
// call falls through to StartStopped, which refuses because the state is not "stopped". life_mu_
// is held throughout, mu_ only for short looks.
void Coordinator::Start(const std::optional<std::vector<std::string>>& ids) {
  // Declared before the lock guard, so it is destroyed after life_mu_ has been released.
  Release trim(memtrim::Hold());
  std::lock_guard life(life_mu_);
  bool active = false;
  {
    std::lock_guard lock(mu_);
    active = state_ == "running" || state_ == "paused";
  }
  if (active && ids) return AddIeds(ids);
  if (active) {
    const auto project = CurrentOf(opt_.project.get());
    const auto ieds = Runnable(*project, nullptr, {});
    std::vector<std::string> missing;
    {
      std::lock_guard lock(mu_);
      for (const auto& ied : ieds) {
        const std::string& id = pyval::Str(ied, "id");
        if (!active_.count(id)) missing.push_back(id);
      }
    }
    if (!missing.empty()) return AddIeds(missing);
  }
  StartStopped(ids);
}

// Everything up to and including NewRuns may throw without an undo, because the state, the run and
// the sources are still untouched. From "starting" on, a failure of StartRun has to pass through
// the catch block below.
void Coordinator::StartStopped(const std::optional<std::vector<std::string>>& ids) {
  const auto project = CurrentOf(opt_.project.get());
  {
    std::lock_guard lock(mu_);
    if (state_ != "stopped") throw apperr::ValueError("Stop the current simulation first");
  }
  std::set<std::string> wanted;
  if (ids) wanted.insert(ids->begin(), ids->end());
  const auto ieds =
      Runnable(*project, ids ? &wanted : nullptr, ids ? *ids : std::vector<std::string>{});
  // Reached with an empty project only when no id was asked for, since Runnable has already
  // refused an unknown one. An empty id list on a filled project selects nothing and ends at the
  // next check.
  if (ProjectIeds(*project).empty()) throw apperr::ValueError("Import or create an IED before Run");
  if (ieds.empty()) {
    throw apperr::ValueError(
        "Set at least one IED to 'Simulate' or 'Monitor real device' before Run");
  }
  const pyjson::ObjectPtr network = pyval::Map(project, "network");
  const auto conflicts = EndpointConflicts(ieds, network.get());
  if (!conflicts.empty()) throw apperr::ValueError(conflicts.front());

  const Runs runs = NewRuns(ieds);
  // Only these get workers and loaded sources; the other runs, of monitored devices, are still
  // part of the run.
  Runs simulated;
  std::set<std::string> simulated_ids;
  for (const auto& r : runs) {
    if (r.running->model->role() == "simulated") {
      simulated.push_back(r);
      simulated_ids.insert(r.ied_id);
    }
  }
  const pyjson::ObjectPtr diagram = pyval::Map(project, "diagram");
  {
    // State, run, sources and elapsed time change under one lock, so no other holder of mu_ sees
    // the new run with the old sources.
    std::lock_guard lock(mu_);
    SetStateLocked("starting");
    SetRunLocked({});
    ReindexLocked(runs);
    SetRunLocked(runs);
    srcs_.clear();
    src_order_.clear();
    ++src_generation_;
    LoadSourcesLocked(*project, simulated_ids, pyjson::Value(int64_t{0}));
    elapsed_ = 0;
    elapsed_float_ = false;
  }
  access_.Reset();
  ResetControls(diagram);

  try {
    StartRun(project, runs, simulated);
    return;
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    try {
      // StartRun has collected its live task before it throws, so this stop cannot overtake a live
      // start still in progress. It is also called when the run log failed to open and live mode
      // was not started.
      opt_.live->Stop();
    } catch (const std::exception&) {
      // the start's own failure is the one reported
    }
    ClearFeedback();
    StopScenarios();
    StopWorkers(simulated);
    MarkAllStopped(*project);
    {
      // The state becomes "stopped" only after the workers have been stopped, so a new start is
      // refused until then.
      std::lock_guard lock(mu_);
      SetStateLocked("stopped");
      SetRunLocked({});
    }
    opt_.lab_release();
    std::string message;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      message = e.what();
    } catch (...) {
      message = "internal error: unknown exception";
    }
    auto stopped = pyjson::NewObject();
    stopped->Set("state", "stopped").Set("message", message);
    Emit("runtime", stopped);
    // The log is detached after the "stopped" event has been emitted; there is none if opening it
    // was what failed.
    if (auto log = SetLog(nullptr)) log->Close();
    PrepareSpares();
    // Rethrows the original exception with its type, not one rebuilt from the message.
    std::rethrow_exception(failure);
  }
}

void Coordinator::StartRun(const pyjson::ObjectPtr& project, const Runs& /*runs*/,
                           const Runs& simulated) {
  std::unique_ptr<RunLog> log;
  try {
    // Removals for the logs' disk budget reach the user on the bus; they are in the manifest.
    auto notice = [this](pyjson::ObjectPtr payload) {
      Publish(std::string(kRunLogTrimmedEvent), payload);
    };
    log = RunLog::Open((std::filesystem::path(opt_.data_dir) / "logs").string(), opt_.version,
                       *opt_.clock, notice);
  } catch (const std::exception& e) {
    throw apperr::RuntimeError(e.what());
  }
  SetLog(std::move(log));
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mu_);
    ids.assign(active_.begin(), active_.end());
  }
  // Project and ids are captured by value, so the task does not depend on this function's
  // variables. A future's get() may be called only once: each path below reaches either drop_live
  // or the final get(), not both.
  auto live =
      std::async(std::launch::async, [this, project, ids] { opt_.live->Start(project, ids); });
  // The live start's outcome is always collected before this returns; on an earlier failure
  // its own is dropped.
  auto drop_live = [&live] {
    try {
      live.get();
    } catch (...) {
    }
  };
  try {
    if (!simulated.empty()) {
      ControlsRunStarting();
      AddWorkers(simulated, pyval::Map(project, "network"), {});
    }
    ResetScenarios(pyval::ListOf(project, "scenarios"));
  } catch (...) {
    drop_live();
    throw;
  }
  {
    // The state turns "running" before the live start is known to have succeeded. If that fails
    // later, listeners see a "running" event followed by "stopped".
    std::lock_guard lock(mu_);
    SetStateLocked("running");
    last_automation_ = Now();
  }
  auto running = pyjson::NewObject();
  auto list = pyjson::NewList();
  for (const auto& id : ids) list->push_back(id);
  running->Set("state", "running").Set("running", list);
  Emit("runtime", running);
  try {
    StartValues(*project);
  } catch (...) {
    drop_live();
    throw;
  }
  // Rethrows a failure of the live start, which makes StartStopped undo the whole start.
  live.get();
  std::lock_guard lock(mu_);
  // The clock is read again so that the time spent on the start writes and on waiting for live
  // mode is not counted as automation time; the first deadline lies one period from here.
  const double t = Now();
  last_automation_ = t;
  cadence_.deadline = t + Cadence::kPeriod;
}

// The order matters: the snapshots are read and published before the initial positions are
// written. The null filter means every simulated IED of the run.
void Coordinator::StartValues(const pyjson::Object& project) {
  PublishBindings(project, nullptr);
  ApplyInitialStates(project, nullptr);
  ApplyTestModes(project, nullptr);
}

// Goes over the project's IEDs, including those that were not part of the failed run.
void Coordinator::MarkAllStopped(const pyjson::Object& project) {
  for (const auto& ied : ProjectIeds(project)) MarkStopped(pyval::Str(ied, "id"));
}

// Moves a timestamp only if it is empty or still holds the previous start time. With previous 1000
// and started_at 5000, a 0 and a 1000 become 5000, while 3000, set by something else, stays.
void Coordinator::StampStartTimes(runtime::Running& run, const pyjson::Value& started_at) {
  if (!started_at.IsInteger()) return;
  const pyjson::Value previous = run.table->Started();
  for (const auto& sig : run.model->signals()) {
    if (sig.kind != "Timestamp" || !sig.ref.ends_with(".t")) continue;
    const std::optional<pyjson::Value> value = run.table->Get(sig.ref);
    if (!value || !pyval::Truthy(*value)) {
      run.table->Set(sig.ref, started_at);
    } else if (!previous.IsNull() && pyval::Equal(*value, previous)) {
      run.table->Set(sig.ref, started_at);
    }
  }
  // Stored last, because the loop compares with the previous start; the next call uses this value
  // to recognise untouched stamps.
  run.table->SetStarted(started_at);
}

}  // namespace runtime
