/*
 * Builds the runtime, drives its periodic automation and closes it again. The constructor fills
 * missing options with defaults, wires the worker event sinks and the areas behind the seams, and
 * then starts the thread that runs Tick, which waits for the cadence deadline and calls Cycle.
 * Cycle holds the life lock throughout but gives up the state lock before it does the automation
 * work or emits events. Methods ending in Locked expect the caller to hold the state lock, and a
 * separate lock keeps bus and run log in the same order.
 */
#include "runtime/coordinator.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <filesystem>

#include "runtime/equipment/plant_states.h"
#include "runtime/equipment/point_panel.h"
#include "runtime/equipment/tap_changer.h"

namespace runtime {

namespace {

bool RealWait(double seconds, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate is always false, so a spurious wake-up does not shorten the wait; the timeout or
  // a stop request ends it.
  cv.wait_for(lock, stop, std::chrono::duration<double>(seconds), [] { return false; });
  return !stop.stop_requested();
}

// The text of a failure that escaped a cycle's work.
std::string InternalText(std::exception_ptr failure) {
  try {
    // Rethrowing is the way to reach the exception's type and text; the pointer must not be null.
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return std::string("internal error: ") + e.what();
  } catch (...) {
    return "internal error: unknown exception";
  }
}

}  // namespace

Coordinator::Coordinator(Options options)
    : opt_(std::move(options)),
      access_([this] { return Now(); },
              [this](std::string_view name, const pyjson::ObjectPtr& payload) {
                if (opt_.bus) opt_.bus->Publish(std::string(name), payload);
              }),
      spares_((std::filesystem::path(opt_.native_dir) / "tavrin_ied").string()) {
  // Now() reads both the clock and epoch_, so they are set before its first use below and before
  // access_ is reset.
  if (!opt_.clock) opt_.clock = &base::SystemClock();
  epoch_ = opt_.clock->Monotonic();
  if (!opt_.live) opt_.live = std::make_shared<NoLive>();
  if (!opt_.lab_addresses)
    opt_.lab_addresses = [](auto&, auto&) { return std::vector<std::string>{}; };
  if (!opt_.lab_release) opt_.lab_release = [] {};
  if (!opt_.wait) opt_.wait = RealWait;
  {
    std::lock_guard lock(mu_);
    const double t = Now();
    cadence_.Reset(t);
    last_automation_ = t;
  }
  access_.Reset();
  sinks_.access = &access_;
  sinks_.run_table = [this](const std::string& id) -> std::shared_ptr<ValueTable> {
    auto run = RunningOf(id);
    return run ? run->table : nullptr;
  };
  sinks_.cancel_pulses = [this](const std::string& id, const std::optional<std::string>& ref,
                                const std::string& reason) { CancelPulses(id, ref, reason); };
  sinks_.mark_failed = [this](const std::string& id, const std::string& error) {
    // State and error text change under one lock, so a reader holding it never sees "failed"
    // without its reason.
    std::lock_guard lock(mu_);
    ied_states_[id] = "failed";
    ied_failures_[id] = error;
    hub_.Notify(id, "");
  };
  sinks_.emit = [this](const std::string& name, const pyjson::ObjectPtr& payload) {
    Emit(name, payload, RunLog::Source::kWorker);
  };
  sinks_.feedback = [this](const std::string& id, const pyjson::ObjectPtr& event) {
    Feedback(id, event);
  };
  seams_.plant.states = std::make_shared<PlantStates>(PlantHooks(*this));
  seams_.plant.states->SetRowAdders(AddPointPanelRows, AddTapChangerRows);
  InitControls();
  InitSimulation();
  // Started last, because the first cycle may use anything set up above.
  ticker_ = std::jthread([this](std::stop_token stop) { Tick(stop); });
}

Coordinator::~Coordinator() { Close(); }

void Coordinator::Close() {
  // The exchange lets one caller through; a second returns at once, even while the first is still
  // closing.
  if (closed_.exchange(true)) return;
  ticker_.request_stop();
  // The cadence ends before the run is stopped, so no cycle works on IEDs that are being taken
  // down. Close must not be called from the cadence thread, which cannot join itself.
  if (ticker_.joinable()) ticker_.join();
  spares_.Close();
  try {
    Stop();
  } catch (const std::exception&) {
    // a whole stop has no failure of its own; nothing is left to undo
  }
  CloseSeams();
}

double Coordinator::Now() const {
  const auto d = opt_.clock->Monotonic() - epoch_;
  // Whole seconds and the remainder are converted separately: 90.25 s becomes 90 plus 250000000 /
  // 1e9.
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto rest = std::chrono::duration_cast<std::chrono::nanoseconds>(d - whole);
  return static_cast<double>(whole.count()) + static_cast<double>(rest.count()) / 1e9;
}

std::string Coordinator::State() {
  std::lock_guard lock(mu_);
  return state_;
}

std::vector<std::string> Coordinator::Running() {
  std::lock_guard lock(mu_);
  return {active_.begin(), active_.end()};
}

std::pair<std::string, std::optional<pyjson::Value>> Coordinator::IedState(
    const std::string& ied_id) {
  std::lock_guard lock(mu_);
  std::pair<std::string, std::optional<pyjson::Value>> out;
  if (auto it = ied_states_.find(ied_id); it != ied_states_.end()) out.first = it->second;
  if (auto it = goose_states_.find(ied_id); it != goose_states_.end()) out.second = it->second;
  return out;
}

void Coordinator::ResetValues(const std::string& ied_id) { tables_.Reset(ied_id); }

void Coordinator::SetStateLocked(const std::string& state) {
  state_ = state;
  hub_.Notify("", "");
  // Runs with mu_ held. The mutex is not recursive, so a callback that asked for State() would
  // block forever.
  if (opt_.on_state) opt_.on_state(state);
}

void Coordinator::ForceState(const std::string& state) {
  std::lock_guard lock(mu_);
  SetStateLocked(state);
}

// Every old id is announced and then every new one, so an IED in both runs is announced twice.
// Each entry needs a non-null running record.
void Coordinator::ReindexLocked(const std::vector<Entry>& entries) {
  auto old = std::move(index_);
  index_.clear();
  for (const auto& [id, table] : old) hub_.Notify(id, "");
  for (const auto& e : entries) {
    index_[e.ied_id] = e.running->table;
    hub_.Notify(e.ied_id, "");
  }
}

void Coordinator::SetRunLocked(const std::vector<Entry>& entries) {
  active_.clear();
  runs_.clear();
  for (const auto& e : entries) {
    active_.insert(e.ied_id);
    runs_[e.ied_id] = e.running;
  }
}

std::shared_ptr<ValueTable> Coordinator::IndexTable(const std::string& ied_id) {
  std::lock_guard lock(mu_);
  auto it = index_.find(ied_id);
  return it == index_.end() ? nullptr : it->second;
}

// The shared pointer keeps the record alive for the caller even if the run drops it once the lock
// is released.
std::shared_ptr<Running> Coordinator::RunningOf(const std::string& ied_id) {
  std::lock_guard lock(mu_);
  auto it = runs_.find(ied_id);
  return it == runs_.end() ? nullptr : it->second;
}

pyjson::ObjectPtr Coordinator::Emit(const std::string& kind, const pyjson::ObjectPtr& payload,
                                    RunLog::Source source) {
  std::lock_guard lock(emit_mu_);
  auto record = opt_.bus ? opt_.bus->Publish(kind, payload) : nullptr;
  // A record the bus did not return is not logged, so the log holds nothing that was not
  // published.
  if (log_ && record) log_->Write(record, source);
  return record;
}

void Coordinator::EmitAll(const std::string& kind, const std::vector<pyjson::ObjectPtr>& payloads) {
  std::lock_guard lock(emit_mu_);
  for (const auto& payload : payloads) {
    auto record = opt_.bus ? opt_.bus->Publish(kind, payload) : nullptr;
    if (log_ && record) log_->Write(record);
  }
}

std::unique_ptr<RunLog> Coordinator::SetLog(std::unique_ptr<RunLog> log) {
  std::lock_guard lock(emit_mu_);
  // Swapping under the emit lock means no event is still being written to the returned log, so the
  // caller may close it.
  std::swap(log, log_);
  return log;
}

void Coordinator::PrepareSpares() {
  if (State() != "stopped" || !opt_.project) return;
  auto project = opt_.project->Current();
  if (project) spares_.Fill(SimulatedIeds(*project));
}

void Coordinator::OnWorkerEvent(const std::string& ied_id, const pyjson::ObjectPtr& event) {
  runtime::OnWorkerEvent(sinks_, ied_id, event);
}

void Coordinator::Tick(std::stop_token stop) {
  for (;;) {
    double wait = 0;
    {
      std::lock_guard lock(mu_);
      // An overdue deadline gives a wait of 0. The lock ends with this block, so others can use
      // the state during the wait.
      wait = std::max(0.0, cadence_.deadline - Now());
    }
    if (!opt_.wait(wait, stop) || stop.stop_requested()) return;
    Cycle();
  }
}

void Coordinator::Cycle() {
  // Held to the end of the cycle, so a run cannot start, stop or lose IEDs during the automation
  // work. It is taken before mu_, as the lock order demands.
  std::lock_guard life(life_mu_);
  std::unique_lock lock(mu_);
  const double t = Now();
  if (state_ != "running") {
    cadence_.deadline = t + Cadence::kPeriod;
    // Moving the reference time on while idle keeps a pause out of elapsed_.
    last_automation_ = t;
    return;
  }
  const auto step = cadence_.Advance(t);
  if (!step.due) return;
  // Adds the real time since the last due cycle, not a fixed period: from 20.0 to 20.35 it adds
  // 0.35, so skipped ticks do not slow the run time.
  elapsed_ += t - last_automation_;
  last_automation_ = t;
  elapsed_float_ = true;
  const double run_time = elapsed_;
  // Released because Advance may wait for workers and Emit must not run under the state lock.
  lock.unlock();

  if (step.Late()) {
    auto late = pyjson::NewObject();
    late->Set("lateness_seconds", step.lateness).Set("skipped_ticks", step.skipped);
    Emit("automation_late", late);
  }
  std::string failure;
  try {
    Advance(run_time);
  } catch (...) {
    failure = InternalText(std::current_exception());
  }
  // InternalText never returns an empty text, so empty means success.
  if (failure.empty()) return;
  {
    std::lock_guard again(mu_);
    // With the state "paused", later cycles return early and the failed work is not repeated every
    // period. The state changes before the two events go out, so a listener that asks for it
    // already gets the new one.
    SetStateLocked("paused");
  }
  auto failed = pyjson::NewObject();
  failed->Set("message", failure);
  Emit("automation_failed", failed);
  auto paused = pyjson::NewObject();
  paused->Set("state", "paused").Set("message", "Automation failed; MMS remains active");
  Emit("runtime", paused);
}

}  // namespace runtime
