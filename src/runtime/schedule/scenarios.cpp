/*
 * Plays timelines of steps against signals, with all access to the outside passing through hooks_.
 * Reset or StartScenario puts a Run into runs_ by way of StartLocked; Advance then carries each
 * running scenario through its due steps, and Stop ends what is left. order_ and runs_ hold the
 * same ids, and order_ alone fixes the order of first start in which runs are advanced and listed.
 * Both are guarded by mu_, which is not recursive, so the update, read and emit hooks must not
 * call back into the runner.
 */
#include "runtime/schedule/scenarios.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "apperr/error.h"
#include "runtime/pyval/pyval.h"
#include "runtime/schedule/failure_text.h"

namespace runtime {

using pyjson::ObjectPtr;
using pyjson::Value;

namespace {

constexpr double kTolerance = 1e-6;

Value At(const pyjson::Object& o, std::string_view key) { return o.Get(key).value_or(Value()); }

}  // namespace

bool IsClose(double a, double b) {
  // Equal infinities must be caught here: inf - inf is NaN, which would fail the comparisons
  // below.
  if (a == b) return true;
  // Without this, inf against 1e308 would pass, since both the difference and the scaled tolerance
  // would be infinite.
  if (std::isinf(a) || std::isinf(b)) return false;
  const double diff = std::fabs(a - b);  // NaN: every comparison below is false
  // The tolerance scales with either operand: 1e6 and 1e6 + 1 differ by 1, within 1e-6 * 1000001.
  // Near zero the absolute bound decides: 0 and 0.0000009 pass, 0 and 0.000002 do not.
  return diff <= kTolerance * std::fabs(b) || diff <= kTolerance * std::fabs(a) ||
         diff <= kTolerance;
}

// The caller holds mu_. The check for a running id comes before any change, so a refused start
// leaves the existing run as it was.
void ScenarioRunner::StartLocked(const ObjectPtr& scenario, double start) {
  const std::string& id = pyval::Str(scenario, "id");
  auto it = runs_.find(id);
  if (it != runs_.end() && it->second.state == "running") {
    throw apperr::ValueError("This scenario is already running");
  }
  // The id is added on its first start only, so a restart keeps its place and order_ has no
  // duplicates.
  if (it == runs_.end()) order_.push_back(id);
  Run run;
  run.scenario = pyval::Copy(Value(scenario)).AsObject();
  run.start = start;
  // Replacing the whole Run puts next back to 0 and state back to "running".
  runs_[id] = std::move(run);
  hooks_.emit("scenario_started", pyval::Obj({"scenario_id", id, "name", At(*scenario, "name")}));
}

void ScenarioRunner::Reset(const pyjson::List& scenarios) {
  std::lock_guard lock(mu_);
  // Runs still in progress are dropped here without a scenario_cancelled event.
  runs_.clear();
  order_.clear();
  for (const Value& v : scenarios) {
    if (!v.IsObject()) continue;
    const Value* enabled = v.AsObject()->Find("enabled");
    if (!enabled || !pyval::Truthy(*enabled)) continue;
    try {
      StartLocked(v.AsObject(), 0);
    } catch (const apperr::Error&) {
      // A second scenario with an id already running does not start.
    }
  }
}

void ScenarioRunner::StartScenario(const std::string& id) {
  const std::optional<double> elapsed = hooks_.live_elapsed();
  if (!elapsed) throw apperr::ValueError("Run the IEDs before starting a scenario");
  ObjectPtr found;
  if (auto list = hooks_.scenarios()) {
    for (const Value& v : *list) {
      const pyjson::Object* s = v.GetObject();
      const Value* key = s ? s->Find("id") : nullptr;
      // The first match wins. "enabled" is not looked at, so a disabled scenario can be started by
      // hand.
      if (key && key->IsString() && key->AsString() == id) {
        found = v.AsObject();
        break;
      }
    }
  }
  if (!found) throw apperr::ValueError("Unknown scenario");
  std::lock_guard lock(mu_);
  StartLocked(found, *elapsed);
}

// Returns the value written or observed and reports every refusal by throwing; Advance turns the
// exception into a scenario failure.
Value ScenarioRunner::Step(const pyjson::Object& step) {
  const std::string& ied_id = pyval::Str(&step, "ied_id");
  const std::string& ref = pyval::Str(&step, "ref");
  const Value expected = At(step, "value");
  if (pyval::Str(&step, "action") == "set") {
    return hooks_.update(ied_id, ref, expected);
  }
  const Value observed = hooks_.read(ied_id, ref);
  bool match = false;
  // The type of the expected value picks the comparison: 1.0 accepts 1.0000005 by tolerance, while
  // an integer goes through Equal.
  if (expected.IsFloat()) {
    const auto [number, ok] = pyval::Float(observed);
    if (!ok) {
      throw apperr::ValueError(std::string("must be real number, not ") +
                               pyjson::TypeName(observed));
    }
    match = IsClose(expected.AsFloat(), number);
  } else {
    match = pyval::Equal(expected, observed);
  }
  if (!match) {
    throw apperr::ValueError("Assertion failed: expected " + pyval::Repr(expected) + ", observed " +
                             pyval::Repr(observed));
  }
  return observed;
}

void ScenarioRunner::Advance(double x) {
  std::lock_guard lock(mu_);
  // Each scenario runs all its due steps before the next one starts, so a later scenario sees what
  // an earlier one wrote in the same pass.
  for (const std::string& id : order_) {
    Run& run = runs_[id];
    const Value* steps_value = run.scenario->Find("steps");
    const pyjson::List* steps = steps_value ? steps_value->GetList() : nullptr;
    if (!steps) continue;
    while (run.state == "running" && run.next < steps->size()) {
      const pyjson::Object* step = (*steps)[run.next].GetObject();
      static const pyjson::Object kEmpty;
      if (!step) step = &kEmpty;
      const Value at = At(*step, "at");
      const auto [due, ok] = pyval::Float(at);
      const double observed = x - run.start;
      // An "at" that is not a number counts as 0. The break keeps steps in list order: with "at" 5
      // followed by 1, the second waits until 5 as well.
      if ((ok ? due : 0.0) > observed) break;
      Value result;
      std::string failure;
      try {
        result = Step(*step);
      } catch (...) {
        failure = FailureText(std::current_exception());
      }
      if (!failure.empty()) {
        // next stays on the failed step, so a failure in the second step leaves completed_steps at
        // 1.
        run.state = "failed";
        hooks_.emit("scenario_failed", pyval::Obj({"scenario_id", id, "step_id", At(*step, "id"),
                                                   "message", failure}));
        break;
      }
      ++run.next;
      hooks_.emit(
          "scenario_step_applied",
          pyval::Obj({"scenario_id", id, "step_id", At(*step, "id"), "ied_id", At(*step, "ied_id"),
                      "ref", At(*step, "ref"), "action", At(*step, "action"), "value", result,
                      "scheduled_seconds", at, "observed_seconds", observed}));
      if (run.next == steps->size()) {
        run.state = "completed";
        hooks_.emit("scenario_completed", pyval::Obj({"scenario_id", id}));
      }
    }
  }
}

void ScenarioRunner::Stop() {
  std::lock_guard lock(mu_);
  for (const std::string& id : order_) {
    Run& run = runs_[id];
    // Completed and failed runs keep their final state.
    if (run.state != "running") continue;
    run.state = "cancelled";
    hooks_.emit("scenario_cancelled", pyval::Obj({"scenario_id", id}));
  }
}

pyjson::ListPtr ScenarioRunner::Runs() {
  std::lock_guard lock(mu_);
  auto out = pyjson::NewList();
  for (const std::string& id : order_) {
    const Run& run = runs_[id];
    out->emplace_back(pyval::Obj(
        {"id", id, "state", run.state, "completed_steps", static_cast<int64_t>(run.next)}));
  }
  return out;
}

int64_t ScenarioRunner::Running() {
  std::lock_guard lock(mu_);
  return std::count_if(runs_.begin(), runs_.end(),
                       [](const auto& r) { return r.second.state == "running"; });
}

}  // namespace runtime
