// IEDs joining and leaving a running (or paused) simulation without a stop of the others. A
// failed join is taken back whole; the run state never changes here.
#include "apperr/error.h"
#include "runtime/coordinator.h"
#include "runtime/pyval/pyval.h"
#include "runtime/run/endpoints.h"
#include "runtime/run/parts.h"

namespace runtime {

namespace {

// Sends one event per entry. It reads the role from the entry's own shared run, so it still works
// after Forget has taken the IED out of the maps.
void EmitIedRuntime(Coordinator& c, const std::vector<Coordinator::Entry>& entries,
                    const std::string& state) {
  for (const auto& e : entries) {
    auto payload = pyjson::NewObject();
    payload->Set("ied_id", e.ied_id).Set("state", state).Set("role", e.running->model->role());
    c.Emit("ied_runtime", payload);
  }
}

}  // namespace

// Checks first, then registers the runs, then starts them; a throw before registration leaves
// nothing to undo.
void Coordinator::AddIeds(const std::optional<std::vector<std::string>>& ids) {
  const auto project = CurrentOf(opt_.project.get());
  std::set<std::string> wanted;
  if (ids) wanted.insert(ids->begin(), ids->end());
  const auto ieds =
      Runnable(*project, ids ? &wanted : nullptr, ids ? *ids : std::vector<std::string>{});
  std::vector<pyjson::ObjectPtr> joining;
  Runs staying;
  {
    std::lock_guard lock(mu_);
    for (const auto& ied : ieds) {
      // IEDs that already run are dropped quietly: a request for A and B while A runs adds just B.
      // It is an error only when nobody is left to join.
      if (!active_.count(pyval::Str(ied, "id"))) joining.push_back(ied);
    }
    for (const auto& ied : ProjectIeds(*project)) {
      const std::string& id = pyval::Str(ied, "id");
      auto it = runs_.find(id);
      if (active_.count(id) && it != runs_.end()) staying.push_back({id, it->second});
    }
  }
  if (joining.empty()) throw apperr::ValueError("This IED is already running");
  std::vector<pyjson::ObjectPtr> all;
  for (const auto& s : staying) all.push_back(s.running->ied);
  // The joining IEDs go last because a conflict sentence names the later IED first, so the
  // newcomer leads it.
  all.insert(all.end(), joining.begin(), joining.end());
  const pyjson::ObjectPtr network = pyval::Map(project, "network");
  const auto conflicts = EndpointConflicts(all, network.get());
  if (!conflicts.empty()) throw apperr::ValueError(conflicts.front());

  const Runs added = NewRuns(joining);
  std::set<std::string> added_ids;
  Runs simulated;
  std::vector<pyjson::ObjectPtr> real;
  {
    // The runs are registered before their workers start, since events and lookups by id may come
    // as soon as a worker is up.
    std::lock_guard lock(mu_);
    std::set<std::string> simulated_ids;
    for (const auto& e : added) {
      added_ids.insert(e.ied_id);
      runs_[e.ied_id] = e.running;
      active_.insert(e.ied_id);
      index_[e.ied_id] = e.running->table;
      hub_.Notify(e.ied_id, "");
      const std::string& role = e.running->model->role();
      if (role == "simulated") {
        simulated.push_back(e);
        simulated_ids.insert(e.ied_id);
      } else if (role == "real") {
        real.push_back(e.running->ied);
      }
    }
    // New sources start from the simulation's present elapsed time, or from integer 0 when
    // elapsed_float_ is not set.
    const pyjson::Value start =
        elapsed_float_ ? pyjson::Value(elapsed_) : pyjson::Value(int64_t{0});
    LoadSourcesLocked(*project, simulated_ids, start);
  }
  // mu_ has to be free by now: AddWorkers waits for launch threads that take it themselves, and
  // holding it here would lock up.
  try {
    if (!simulated.empty()) {
      // AddWorkers needs the running simulated IEDs so that no address of theirs is handed out
      // again. An empty list also makes it open the GOOSE bus alongside the network checks, as at
      // a run start.
      Runs others;
      for (const auto& s : staying) {
        if (s.running->model->role() == "simulated") others.push_back(s);
      }
      AddWorkers(simulated, network, others);
    }
    opt_.live->Connect(project, real);
    PublishBindings(*project, &added_ids);
    ApplyInitialStates(*project, &added_ids);
    ApplyTestModes(*project, &added_ids);
  } catch (...) {
    // This also suits a join that stopped halfway: an IED without a worker yet is just marked
    // stopped.
    Forget(added);
    throw;
  }
  PublishAll();
  EmitIedRuntime(*this, added, "started");
  EmitRuntime();
}

// Ids that are not running are skipped as long as at least one is.
void Coordinator::RemoveIeds(const std::set<std::string>& ids) {
  const auto project = CurrentOf(opt_.project.get());
  Runs leaving;
  {
    std::lock_guard lock(mu_);
    for (const auto& ied : ProjectIeds(*project)) {
      const std::string& id = pyval::Str(ied, "id");
      auto it = runs_.find(id);
      if (ids.count(id) && active_.count(id) && it != runs_.end())
        leaving.push_back({id, it->second});
    }
  }
  if (leaving.empty()) throw apperr::ValueError("This IED is not running");
  // Pulses are cancelled before Forget closes the workers and drops the runs.
  for (const auto& e : leaving) CancelPulses(e.ied_id, std::nullopt, "IED stopped");
  Forget(leaving);
  PublishAll();
  EmitIedRuntime(*this, leaving, "stopped");
  EmitRuntime();
}

// Shared by a removal and by a failed join, so it accepts runs at any stage of starting.
void Coordinator::Forget(const Runs& entries) {
  Runs simulated;
  for (const auto& e : entries) {
    if (e.running->model->role() == "simulated") simulated.push_back(e);
  }
  // Returns once the workers are closed. It locks mu_ itself, so it has to stay outside the locked
  // block below.
  StopWorkers(simulated);
  std::set<std::string> gone;
  for (const auto& e : entries) {
    gone.insert(e.ied_id);
    if (e.running->model->role() == "real") opt_.live->Disconnect(e.ied_id);
  }
  {
    std::lock_guard lock(mu_);
    for (const auto& id : gone) {
      active_.erase(id);
      runs_.erase(id);
      index_.erase(id);
      hub_.Notify(id, "");
    }
    // The first part of a source key is the IED id. erase returns the next iterator, which keeps
    // the walk valid.
    for (auto it = srcs_.begin(); it != srcs_.end();) {
      it = gone.count(it->first.first) ? srcs_.erase(it) : std::next(it);
    }
    // src_order_ must lose the same keys as srcs_, or it would name sources that are gone.
    std::erase_if(src_order_, [&](const SourceKey& k) { return gone.count(k.first) > 0; });
    ++src_generation_;
  }
  // Keeps the order of the entries, which the sorted set gone has lost.
  std::vector<std::string> order;
  for (const auto& e : entries) order.push_back(e.ied_id);
  ControlsStopped(order);
  access_.Forget(order);
  opt_.lab_release();
}

void Coordinator::EmitRuntime() {
  auto payload = pyjson::NewObject();
  {
    // State and running ids are copied under one lock so that they match; the event goes out after
    // the lock is released.
    std::lock_guard lock(mu_);
    auto list = pyjson::NewList();
    for (const auto& id : active_) list->push_back(id);
    payload->Set("state", state_).Set("running", list);
  }
  Emit("runtime", payload);
}

}  // namespace runtime
