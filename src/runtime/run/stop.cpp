// Run stop and pause: the whole stop ends live mode and closes every IED simulator in parallel,
// marks every IED stopped, hands the lab addresses back, closes the run log and refills the
// spare pool; pause freezes the automation while the simulators keep serving MMS.
#include <future>

#include "apperr/error.h"
#include "memtrim/memtrim.h"
#include "runtime/coordinator.h"
#include "runtime/pyval/pyval.h"
#include "runtime/run/parts.h"

namespace runtime {

void Coordinator::Stop(const std::optional<std::vector<std::string>>& ids) {
  Release trim(memtrim::Hold());
  std::lock_guard life(life_mu_);
  if (ids) {
    const auto project = CurrentOf(opt_.project.get());
    for (const auto& id : *ids) {
      if (!FindIed(*project, id)) throw apperr::Coded("not_found", "Unknown IED");
    }
  }
  bool others = false;
  {
    std::lock_guard lock(mu_);
    const bool active = state_ == "running" || state_ == "paused";
    if (ids && active) {
      const std::set<std::string> given(ids->begin(), ids->end());
      for (const auto& id : active_) others = others || !given.count(id);
    }
  }
  if (others) return RemoveIeds(std::set<std::string>(ids->begin(), ids->end()));
  StopAll();
}

void Coordinator::StopAll() {
  Runs runs;
  {
    std::lock_guard lock(mu_);
    SetStateLocked("stopping");
    for (const auto& [id, run] : runs_) runs.push_back({id, run});
  }
  // After the state has left "running": a pulse being written meanwhile sees the stop when it
  // registers, and every pulse registered before is cancelled here.
  CancelPulses("", std::nullopt, "Simulation stopped");
  auto live = std::async(std::launch::async, [this] {
    try {
      opt_.live->Stop();
    } catch (const std::exception&) {
      // live mode reports its own troubles; the stop goes on
    }
  });
  ClearFeedback();
  std::vector<std::string> ids;
  for (const auto& r : runs) ids.push_back(r.ied_id);
  ControlsStopped(ids, true);
  StopScenarios();
  CloseWorkers(runs);
  live.wait();
  for (const auto& r : runs) {
    if (r.running->model->role() == "simulated") MarkStopped(r.ied_id);
  }
  MarkAllStopped(*CurrentOf(opt_.project.get()));
  {
    std::lock_guard lock(mu_);
    SetStateLocked("stopped");
    SetRunLocked({});
  }
  opt_.lab_release();
  auto stopped = pyjson::NewObject();
  stopped->Set("state", "stopped");
  Emit("runtime", stopped);
  if (auto log = SetLog(nullptr)) log->Close();
  PrepareSpares();
}

void Coordinator::Pause() {
  std::lock_guard life(life_mu_);
  std::string state;
  {
    std::lock_guard lock(mu_);
    if (state_ != "running" && state_ != "paused") {
      throw apperr::ValueError("Start the simulation before pausing automation");
    }
    const double t = Now();
    if (state_ == "running") {
      elapsed_ += t - last_automation_;
      elapsed_float_ = true;
    }
    last_automation_ = t;
    cadence_.deadline = t + Cadence::kPeriod;
    state = state_ == "running" ? "paused" : "running";
    SetStateLocked(state);
  }
  auto payload = pyjson::NewObject();
  payload->Set("state", state);
  Emit("runtime", payload);
}

}  // namespace runtime
