// Scenarios: timelines of steps on signals of simulated IEDs. Each step becomes due a number of
// run-time seconds after its scenario started and then sets a signal ("set") or checks that the
// IED simulator holds an expected value (any other action). The runner advances on the
// runtime's tick and reports each start, applied step, failure, completion and cancellation.
//
// Locks: the runner's lock is held across a whole Advance pass, its step writes and reads
// included, and events are emitted under it (it comes before the emitter's lock). StartScenario
// takes the runtime's state briefly before it takes the runner's lock. Thread-safe.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pyjson/value.h"

namespace runtime {

class Coordinator;

// math.isclose with both tolerances 1e-6.
bool IsClose(double a, double b);

class ScenarioRunner {
 public:
  struct Hooks {
    // The run time when the run is "running" or "paused"; nullopt otherwise.
    std::function<std::optional<double>()> live_elapsed;
    // The current project's "scenarios" list (null: none).
    std::function<pyjson::ListPtr()> scenarios;
    // A "scenario" write of the value (no quality); the value written. Throws its refusal.
    std::function<pyjson::Value(const std::string& ied_id, const std::string& ref,
                                const pyjson::Value& value)>
        update;
    // One read from the running simulated IED. Throws its refusal.
    std::function<pyjson::Value(const std::string& ied_id, const std::string& ref)> read;
    std::function<void(const std::string& event, const pyjson::ObjectPtr& payload)> emit;
  };

  explicit ScenarioRunner(Hooks hooks) : hooks_(std::move(hooks)) {}
  ScenarioRunner(const ScenarioRunner&) = delete;
  ScenarioRunner& operator=(const ScenarioRunner&) = delete;

  // Drops every run and starts each scenario whose "enabled" is truthy at run time 0.
  void Reset(const pyjson::List& scenarios);
  // Starts (or restarts a finished) scenario of the current project by id at the current run
  // time; kind 1 "Run the IEDs before starting a scenario", "Unknown scenario", "This scenario
  // is already running".
  void StartScenario(const std::string& id);
  // Applies the due steps of every running scenario at run time x (seconds).
  void Advance(double x);
  // Cancels every running scenario.
  void Stop();
  // {id, state, completed_steps} per run in first-start order.
  pyjson::ListPtr Runs();
  // The number of runs in state "running".
  int64_t Running();

 private:
  struct Run {
    pyjson::ObjectPtr scenario;  // a deep copy taken at its start
    double start = 0;
    size_t next = 0;
    std::string state = "running";
  };
  void StartLocked(const pyjson::ObjectPtr& scenario, double start);
  pyjson::Value Step(const pyjson::Object& step);

  Hooks hooks_;
  std::mutex mu_;  // order_, runs_
  std::vector<std::string> order_;
  std::map<std::string, Run> runs_;
};

}  // namespace runtime
