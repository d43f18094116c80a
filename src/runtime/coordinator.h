// The simulation runtime: one object, made once by the shell and kept until the engine closes.
// It holds the run state and the per-IED bookkeeping, the 0.1 s run cadence, the value tables
// and their change hub, the MMS access view, the spare IED simulators and the open run log.
// Every event of the runtime leaves through Emit, which publishes on the event bus and appends
// the published record to the run log under one lock, so the log keeps the bus order.
//
// Locks: the life lock (run start, stop, pause, IED-set changes, every cadence cycle; lent to
// other areas through CycleLock) before the state lock (every field from state_ to index_).
// The state lock is never held while waiting for a worker, a thread or the life lock, and no
// event is emitted under it.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "native/ied.h"
#include "pyjson/value.h"
#include "runtime/cadence.h"
#include "runtime/controls/commands.h"
#include "runtime/controls/equipment.h"
#include "runtime/controls/feedback.h"
#include "runtime/controls/sbo_selections.h"
#include "runtime/controls/typed_command.h"
#include "runtime/plant/plant.h"
#include "runtime/record/hub.h"
#include "runtime/record/mms_access.h"
#include "runtime/record/run_log.h"
#include "runtime/run/actor.h"
#include "runtime/run/running.h"
#include "runtime/run/spares.h"
#include "runtime/run/worker_events.h"
#include "runtime/seams.h"
#include "runtime/signal/signal.h"
#include "runtime/values/ied_model.h"
#include "runtime/values/snapshot_read.h"
#include "runtime/values/value_table.h"
#include "runtime/values/values.h"

namespace runtime {

// Where events are published: the published record, or nullptr when publishing failed (the
// bus reports that itself).
class Bus {
 public:
  virtual ~Bus() = default;
  virtual pyjson::ObjectPtr Publish(const std::string& kind, const pyjson::ObjectPtr& payload) = 0;
};

// The project store as the runtime uses it. Failures are thrown.
class Project {
 public:
  virtual ~Project() = default;
  virtual pyjson::ObjectPtr Current() = 0;
  virtual void AssignIP(const std::string& ied_id, const std::string& address) = 0;
  virtual void NodeData(const std::string& node_id, const pyjson::ObjectPtr& data) = 0;
  virtual void Source(const std::string& ied_id, const std::string& ref,
                      const pyjson::ObjectPtr& spec) = 0;
};

// Live mode as the runtime uses it. Failures are thrown.
class Live {
 public:
  virtual ~Live() = default;
  // IED id -> GOOSE interface.
  virtual std::map<std::string, std::string> BusFor(const std::vector<pyjson::ObjectPtr>& ieds) = 0;
  virtual void Connect(const pyjson::ObjectPtr& ied,
                       const std::vector<pyjson::ObjectPtr>& ieds) = 0;
  virtual void Disconnect(const std::string& ied_id) = 0;
  virtual void Start(const pyjson::ObjectPtr& project, const std::vector<std::string>& ied_ids) = 0;
  virtual void Stop() = 0;
};

// Live mode when there is none: no buses, every connect and start succeeds, nothing to stop.
class NoLive final : public Live {
 public:
  std::map<std::string, std::string> BusFor(const std::vector<pyjson::ObjectPtr>&) override {
    return {};
  }
  void Connect(const pyjson::ObjectPtr&, const std::vector<pyjson::ObjectPtr>&) override {}
  void Disconnect(const std::string&) override {}
  void Start(const pyjson::ObjectPtr&, const std::vector<std::string>&) override {}
  void Stop() override {}
};

struct Options {
  std::string native_dir;  // folder of the worker programs
  std::string data_dir;
  std::shared_ptr<Bus> bus;  // required
  std::shared_ptr<Project> project;
  std::shared_ptr<Live> live;  // null: NoLive
  // Makes sure the lab addresses of the IEDs exist on the adapter; the addresses present on it.
  // Null: none, no error.
  std::function<std::vector<std::string>(const std::string& adapter,
                                         const std::vector<std::string>& ied_ids)>
      lab_addresses;
  std::function<void()> lab_release;  // null: nothing
  std::chrono::milliseconds command_keep{0};
  std::string version;
  // Called with every new run state, under the state lock: must return at once and must not
  // call back into the runtime.
  std::function<void(const std::string& state)> on_state;
  // The runtime's clock; null: the system's.
  const base::Clock* clock = nullptr;
  // How the cadence thread waits: for `seconds` or until stop is requested; false when stop
  // came. Null: a real wait. Tests give a wait that moves a hand-moved clock.
  std::function<bool(double seconds, std::stop_token stop)> wait;
};

// The reused threads of the automation's per-IED tasks (values/automation.cpp).
class WorkPool;

class Coordinator {
 public:
  // Starts the cadence thread.
  explicit Coordinator(Options options);
  ~Coordinator();
  Coordinator(const Coordinator&) = delete;
  Coordinator& operator=(const Coordinator&) = delete;

  // Ends the cadence, the spares, the run, the feedback queue, the pulses and the command
  // client. Once; later calls return at once.
  void Close();

  std::string State();
  // The ids of the current run, sorted by byte value.
  std::vector<std::string> Running();
  // The IED's run state ("" when none) and its GOOSE state (nullopt when none).
  std::pair<std::string, std::optional<pyjson::Value>> IedState(const std::string& ied_id);
  // Drops the IED's stored value table.
  void ResetValues(const std::string& ied_id);
  // Takes the state lock and sets the state (announced to the hub, given to on_state).
  void ForceState(const std::string& state);
  // The IED's table in the run index, or nullptr.
  std::shared_ptr<ValueTable> IndexTable(const std::string& ied_id);
  // Publishes and appends to the open run log; the record or nullptr. Never fails. A worker's
  // event is logged as one (the log folds floods of them into counts).
  pyjson::ObjectPtr Emit(const std::string& kind, const pyjson::ObjectPtr& payload,
                         RunLog::Source source = RunLog::Source::kRuntime);
  // Emits the payloads in order as one run that no other event comes between.
  void EmitAll(const std::string& kind, const std::vector<pyjson::ObjectPtr>& payloads);
  // Attaches the run log (or none) and gives back the one attached before.
  std::unique_ptr<RunLog> SetLog(std::unique_ptr<RunLog> log);
  // Pre-starts spare simulators for the project's simulated IEDs while stopped.
  void PrepareSpares();
  // Handles one event of the worker serving the IED.
  void OnWorkerEvent(const std::string& ied_id, const pyjson::ObjectPtr& event);

  // Services for other areas.
  // Runs fn under the life lock when the run is stopped; otherwise the "validation" refusal
  // "Stop the simulation before editing its structure". fn's failure passes through.
  void Stopped(const std::function<void()>& fn);
  // Publishes on the bus only (never into the run log).
  void Publish(const std::string& kind, const pyjson::ObjectPtr& payload);
  // The endpoint recorded when the IED's worker came up; "IED is not running" when none.
  std::pair<std::string, pyjson::Value> Endpoint(const std::string& ied_id);
  // A copy of the description ("spec") of the point's automatic source with "overridden" set to
  // the source's override flag when its truth differs; nullptr when there is none or an argument
  // is no text.
  pyjson::ObjectPtr Source(const pyjson::Value& ied_id, const pyjson::Value& ref);
  // Sets the IED's run state and announces the IED.
  void SetIedState(const std::string& ied_id, const std::string& state);
  struct Overlay {
    std::string state;
    // Why the IED failed, as its worker_failed event says; empty unless the state is "failed".
    std::string error;
    pyjson::Value goose_state;
    bool has_goose = false;
  };
  // Every IED with a run state or a GOOSE state.
  std::map<std::string, Overlay> IedStates();
  // The signal's record from the IED's table in the run index; nullopt when not found.
  std::optional<ValueTable::Record> Record(const std::string& ied_id, const std::string& ref);
  // One read from the running IED's simulator, on its actor.
  std::optional<pyjson::Value> ReadNative(const std::string& ied_id, const std::string& ref);
  // Subscribes to the value changes; the cancel function.
  std::function<void()> Subscribe(Hub::Callback callback) {
    return hub_.Subscribe(std::move(callback));
  }
  // Records the endpoint (host, port) under which the IED's worker serves.
  void SetEndpoint(const std::string& ied_id, std::string host, pyjson::Value port);
  // Scenario runs that are running; pending Boolean pulses.
  int64_t RunningSequences();
  int64_t PendingPulses();

  // Service operations for live mode and the gateway.
  // The run index as live mode reaches it.
  runtime::Values Values() { return runtime::Values(*this); }
  // The same as State and Running.
  std::string RunState() { return State(); }
  std::vector<std::string> RunningIEDs() { return Running(); }
  // Whether the IED is a running simulated IED of the current run.
  bool SampleRunning(const std::string& ied_id);
  // Writes the values, in order and without quality, as samples of the source kind; "IED is not
  // running" when the IED is not a running simulated IED.
  void ApplySamples(const std::string& ied_id, const std::vector<RefValue>& values,
                    const std::string& source);

  // Seconds since creation on the monotonic clock.
  double Now() const;
  std::mutex& LifeLock() { return life_mu_; }
  Hub& hub() { return hub_; }
  Tables& tables() { return tables_; }
  MmsAccess& access() { return access_; }
  SpareIeds& spares() { return spares_; }
  Seams& seams() { return seams_; }
  const Options& options() const { return opt_; }

  // One cycle of the cadence; the cadence thread's only work, public for the run start and
  // for tests that drive the cadence by hand.
  void Cycle();

  // Run bookkeeping for the run start and stop: with the state lock held.
  std::mutex& StateLock() { return mu_; }
  void SetStateLocked(const std::string& state);
  struct Entry {
    std::string ied_id;
    std::shared_ptr<runtime::Running> running;
  };
  // Replaces the run index by the run's tables, in order; announces every IED removed and
  // added.
  void ReindexLocked(const std::vector<Entry>& entries);
  // Replaces the current run (active IEDs and their entries).
  void SetRunLocked(const std::vector<Entry>& entries);
  // The running entry of the IED, or nullptr.
  std::shared_ptr<runtime::Running> RunningOf(const std::string& ied_id);

  // The equipment state rows (equipment/plant_hooks.cpp).
  PlantStates& plant();
  // The rows {node_id, value} (none unless live) and the energisation payload.
  std::pair<pyjson::ListPtr, pyjson::ObjectPtr> EquipmentStates();

  // Timed pulses, scenarios and test modes (schedule/simulation_parts.cpp). Refusals are
  // apperr::Error. A pulse of a Boolean signal of a running simulated IED: {"id", "value"}.
  pyjson::ObjectPtr Pulse(const std::string& ied_id, const std::string& ref,
                          const pyjson::Value& active, const pyjson::Value& duration_ms);
  void StartScenario(const std::string& scenario_id);
  // {id, state, completed_steps} of every scenario run of the current run.
  pyjson::ListPtr ScenarioRuns();
  // Writes the stored test mode of one project IED while the run is live; the items written.
  int64_t ApplyTestMode(const std::string& ied_id);
  // Writes the behaviour values of a running simulated IED that differ from the derived ones.
  void SyncBehaviour(const std::string& ied_id);

  // Run start, stop and pause, and IEDs joining and leaving a run. Each holds the life lock
  // for its whole length and throws apperr::Error for every refusal and failure; a failure of
  // a start leaves the runtime "stopped" with everything it began undone.
  // Without ids: a run of every IED that is not "off", or, while a run is active, the IEDs of
  // the project that are not in it yet. With ids: a run of those IEDs, or, while a run is
  // active, those IEDs added to it.
  void Start(const std::optional<std::vector<std::string>>& ids = std::nullopt);
  // Without ids (or with every active IED): the whole run stops (also when none runs). With
  // ids while others keep running: only those IEDs leave the run.
  void Stop(const std::optional<std::vector<std::string>>& ids = std::nullopt);
  // Toggles between "running" and "paused"; the paused time never counts as run time.
  void Pause();
  // The IEDs joining and leaving the active run; the life lock is held by the caller.
  void AddIeds(const std::optional<std::vector<std::string>>& ids);
  void RemoveIeds(const std::set<std::string>& ids);

  // Operations whose bodies belong to the signal simulation and the equipment controls.
  // One cycle's work at the given run time; a failure is thrown.
  void Advance(double run_time);
  // Writes the values into the IED's simulator (on its actor), then into its table.
  void Apply(const std::string& ied_id, const std::vector<RefValue>& writes);
  // The current value of each reference, read from the IED's simulator in one actor job.
  std::vector<std::optional<pyjson::Value>> ReadSnapshots(const std::string& ied_id,
                                                          const std::vector<std::string>& refs);

  // Controls of the simulated IEDs through the command client (controls/commands.h,
  // controls/typed_command.h).
  // No error when the current project holds the IED; else "not_found" "Unknown IED".
  void KnownIed(const std::string& ied_id);
  // One Boolean command on a control of a running IED: the worker's canvas_operate result.
  pyjson::ObjectPtr OperateControl(const std::string& ied_id, const std::string& ref,
                                   const pyjson::Value& value);
  // {"controls", "extended_controls"} of a project IED; the run need not be live.
  pyjson::ObjectPtr TypedControls(const std::string& ied_id);
  // Sends the given "blocked", "interlock_blocked", "synchro_blocked" flags of a typed control
  // to the IED's simulator.
  void SetControlChecks(const std::string& ied_id, const std::string& ref,
                        const pyjson::Object& checks);
  SelectResult SelectTyped(const TypedCommand& command);
  // The control worker's reply, unchanged.
  pyjson::ObjectPtr OperateTyped(const TypedCommand& command);
  void CancelTyped(const std::string& ied_id, const std::string& ref);
  // The IED's running entry (nullptr when none) and its run state, read under one state lock.
  std::pair<std::shared_ptr<runtime::Running>, std::string> RunAndState(const std::string& ied_id);
  CommandClient& commands() { return *seams_.commands.client; }
  // Run hooks of the controls: at run start (after the run state is set, before the IEDs start)
  // the worker is warmed, the typed selections forgotten and the feedback index rebuilt from the
  // project's diagram; a failed start clears the feedback index; when IEDs stop their typed
  // selections are forgotten, and a whole Stop also clears the feedback index and the
  // equipment selections.
  void ControlsRunStarting(const pyjson::ObjectPtr& project = nullptr);
  void ControlsRunFailed();
  void ControlsStopped(const std::vector<std::string>& ied_ids, bool whole_run = false);

  // Diagram equipment (controls/equipment.h): operate, select and cancel of a node while the run is
  // live; value is the raw value (nullopt when not given), options the request's "options"
  // value (nullptr when absent).
  pyjson::ObjectPtr Operate(const std::string& node_id, const std::optional<pyjson::Value>& value,
                            const std::string& action);
  pyjson::ObjectPtr OperateWith(const std::string& node_id,
                                const std::optional<pyjson::Value>& value,
                                const std::string& action, const pyjson::Value* options);
  pyjson::ObjectPtr EquipmentSelect(const std::string& node_id, const std::string& action,
                                    const pyjson::Value* options);
  pyjson::ObjectPtr EquipmentCancel(const std::string& node_id);
  // Test buttons and point panels (equipment/test_flag.cpp): one test request of a diagram
  // node; a point panel's request goes to the panel (equipment/test_buttons.h,
  // equipment/point_panel.h).
  pyjson::ObjectPtr EquipmentTest(const std::string& node_id, const pyjson::Value& action,
                                  const pyjson::Value& value, const pyjson::Value& row);
  // The runtime's command mutex: held by one equipment command at a time and by the feedback
  // consumer.
  std::mutex& CommandLock() { return command_mu_; }

  // Writes the chosen GOOSE dataset values into the publishing simulated IED.
  pyjson::ObjectPtr SendGoose(const std::string& node_id, const pyjson::Object& request);
  // The run record of a running IED whose reference is a writable, non-CF point of its model;
  // else kind 1 "Mapped equipment state point cannot be updated while running".
  std::shared_ptr<runtime::Running> ValidateTarget(const std::string& ied_id,
                                                   const std::string& ref);
  // Writes the targets with the source "control_feedback": the entries written and how many
  // changed.
  std::pair<pyjson::ListPtr, int64_t> ApplyFeedback(const std::vector<plant::Target>& targets);
  // The writes through the sample writer hook; the value each reference holds.
  pyjson::ObjectPtr ApplyFrom(const std::string& ied_id, const std::vector<RefValue>& writes,
                              const std::string& source);
  EquipmentHooks& equipment_hooks() { return *seams_.commands.hooks; }
  // The run's tap changers (equipment/tap_changer.h): their operate, regulator passes and AVR rows.
  TapChangers& taps() { return *seams_.taps.changers; }
  SelectionStore& selections() { return *seams_.selections.store; }
  FeedbackQueue& feedback_queue() { return *seams_.feedback.queue; }

  // Called by the sample writer, bodies of the equipment controls and test modes.
  // The items with the behaviour writes that follow from their mode items appended; runs on the
  // IED's actor inside the writer (so it must not call Do of that actor).
  std::vector<SampleItem> WithBehaviour(const runtime::Running& run, std::vector<SampleItem> items);
  // Tells the equipment state rows which points changed, in order.
  void PublishChanged(const std::vector<PointKey>& points);

  // Further operations of those areas that run start, stop and the IED-set changes call.
  // Writes the values as samples of the given source kind ("initial_state", ...).
  void Apply(const std::string& ied_id, const std::vector<RefValue>& writes,
             const std::string& source);
  // Loads the project's automatic sources of the IEDs into the run; the state lock is held.
  void LoadSourcesLocked(const pyjson::Object& project, const std::set<std::string>& ied_ids,
                         const pyjson::Value& start_elapsed);
  // Writes the test modes of the project's IEDs (only the filter's when given); throws the
  // first failure.
  void ApplyTestModes(const pyjson::Object& project, const std::set<std::string>* filter);
  // The writes that put a diagram node into the position of the action ("open", "close");
  // throws the mapping's refusal.
  std::vector<FeedbackWrite> FeedbackTargets(const pyjson::Object& data,
                                             const pyjson::Value& mapping,
                                             const std::string& action);
  // Republishes every equipment state and then the energisation.
  void PublishAll();
  // A new run's plant states, tap changers and control feedback for the diagram (may be null).
  void ResetControls(const pyjson::ObjectPtr& diagram);
  // Drops the control feedback queued for the run.
  void ClearFeedback();
  // Restarts the scenario runner with the project's scenarios; cancels the running scenarios.
  void ResetScenarios(const pyjson::List& scenarios);
  void StopScenarios();

  // Signal values (values/): the sample writer (sample_writer.cpp, sample_batches.cpp,
  // deadbands.cpp, deadband_switch.cpp), signal access (signals.cpp, snapshot_reads.cpp) and the
  // automation (automation.cpp).
  // The sample writer: writes the items into the running simulated IED as one job on its actor
  // under the source kind; the values the worker read back, companions included, by reference.
  // "IED is not running" when the IED is not a running simulated IED.
  pyjson::ObjectPtr Apply(const std::string& ied_id, const std::vector<SampleItem>& items,
                          const std::string& kind);
  struct Written {
    pyjson::ObjectPtr values;  // by reference, as the worker read them back
    pyjson::ObjectPtr reply;   // the guarded write's reply; nullptr without a guard
  };
  // The body of Apply, for code already running on the IED's actor. guard ({ref, revision} or
  // nullptr) makes it one guarded write of at most 4096 attributes.
  Written WriteSample(runtime::Running& run, const std::vector<SampleItem>& items,
                      const std::string& kind, const pyjson::ObjectPtr& guard);
  // Switches the SCD deadband filter of a running IED; nothing for any other IED.
  void SetDeadbands(const std::string& ied_id, bool on);

  // Signal access. Refusals are apperr::Error as their comments say.
  struct ModelAndTable {
    std::shared_ptr<const IedModel> model;
    std::shared_ptr<ValueTable> table;
  };
  // The running IED's model and table, else the project IED's fresh model with its kept
  // table; "not_found" "Unknown IED".
  ModelAndTable ModelFor(const std::string& ied_id);
  // The signal's record; "Unknown signal reference" (kind 1) when the model lacks it.
  signal::Signal SignalInfo(const std::string& ied_id, const std::string& ref);
  // The signal's view: its project object with the current value, time stamp, quality and
  // live state.
  pyjson::ObjectPtr Signal(const pyjson::Value& ied_id, const pyjson::Value& ref);
  // The current value; nullopt on any failure.
  std::optional<pyjson::Value> SignalValue(const std::string& ied_id, const std::string& ref);
  struct SourceFlags {
    bool overridden = false;
    bool automatic = false;
  };
  SourceFlags SourceState(const pyjson::Value& ied_id, const pyjson::Value& ref);
  // One write through Apply (quality null: none); the value written.
  pyjson::Value Update(const std::string& ied_id, const std::string& ref,
                       const pyjson::Value& value, const pyjson::Value& quality,
                       const std::string& kind);
  // Hands the signal back to its automatic source.
  void ReleaseOverride(const std::string& ied_id, const std::string& ref);
  // Checks the source, stores it in the project and installs it in the run's source table.
  void ConfigureSource(const std::string& ied_id, const std::string& ref,
                       const pyjson::Value& spec);
  // Fills every read's values and errors: one task per IED, each one job on the IED's actor
  // with at most 64 reads in flight.
  void ReadSnapshots(std::vector<SnapshotRead>& reads);

  // The automation (LoadSourcesLocked above: "start_elapsed" set to start_elapsed unless it
  // is null). One automation pass of every automatic source at the run time (seconds).
  void Automate(double elapsed);
  // Marks the items' sources overridden and reports each with "source_failed".
  void SourceFailed(const std::string& ied_id, const std::vector<SampleItem>& items,
                    const std::string& message);
  // Writes one chunk of an automation pass with the kind "generator".
  void WriteChunk(const std::string& ied_id, std::vector<SampleItem> chunk);

 private:
  void Tick(std::stop_token stop);

  // Run start and stop (run/: start.cpp, stop.cpp, launch.cpp, ied_set.cpp, start_writes.cpp);
  // see those files.
  using Runs = std::vector<Entry>;
  void StartStopped(const std::optional<std::vector<std::string>>& ids);
  void StartRun(const pyjson::ObjectPtr& project, const Runs& runs, const Runs& simulated);
  void StartValues(const pyjson::Object& project);
  Runs NewRuns(const std::vector<pyjson::ObjectPtr>& ieds);
  void MarkAllStopped(const pyjson::Object& project);
  void StopAll();
  void AddWorkers(const Runs& runs, const pyjson::ObjectPtr& network, const Runs& others);
  void PrepareNetwork(const Runs& runs, const pyjson::ObjectPtr& network);
  void Launch(const Entry& run, const std::string& executable, const std::string& folder,
              const pyjson::ObjectPtr& network, const std::string& bus);
  void WriteStartValues(runtime::Running& run);
  void StampStartTimes(runtime::Running& run, const pyjson::Value& started_at);
  void CloseWorkers(const Runs& runs);
  void StopWorkers(const Runs& runs);
  void MarkStopped(const std::string& ied_id);
  void Forget(const Runs& entries);
  void EmitRuntime();
  void PublishBindings(const pyjson::Object& project, const std::set<std::string>* filter);
  void ApplyInitialStates(const pyjson::Object& project, const std::set<std::string>* filter);
  std::shared_ptr<runtime::Running> SimulatedRun(const std::string& ied_id);
  void CancelPulses(const std::string& ied_id, const std::optional<std::string>& ref,
                    const std::string& reason);
  void Feedback(const std::string& ied_id, const pyjson::ObjectPtr& event);
  void CloseSeams();
  void InitControls();
  void InitTaps();
  void CloseControls();
  void InitSimulation();
  void CloseSimulation();
  int64_t WriteTestMode(const pyjson::Object& ied);
  bool IsLive();
  pyjson::ObjectPtr FindNode(const std::string& node_id);
  CommandPlan PlanCommand(const pyjson::ObjectPtr& node, const std::optional<pyjson::Value>& value,
                          const std::string& action);
  pyjson::ObjectPtr CommandNode(const std::string& node_id, const typedcmd::Options& options,
                                bool given, const CommandPlan& plan);
  pyjson::ObjectPtr TestCommandDone(const std::string& node_id, const pyjson::ObjectPtr& result,
                                    bool given, const CommandPlan& plan,
                                    const typedcmd::Options& options);
  pyjson::ObjectPtr Toggle(const pyjson::ObjectPtr& node, const std::string& action);
  pyjson::ObjectPtr Momentary(const pyjson::ObjectPtr& node, const std::string& action);
  pyjson::ObjectPtr LatchDouble(const pyjson::ObjectPtr& node, const std::string& action);
  struct ButtonTarget {
    std::string ied_id;
    std::string ref;
    bool value = false;
  };
  ButtonTarget ButtonPoint(const pyjson::Object& data, const std::string& action,
                           const std::string& message);
  void ProcessFeedback(const FeedbackQueue::Item& item);
  void ApplyNode(const pyjson::ObjectPtr& node, const FeedbackQueue::Item& item);

  Options opt_;
  base::Clock::MonoTime epoch_;
  std::mutex life_mu_;

  std::mutex mu_;  // state_ .. index_
  std::string state_ = "stopped";
  std::set<std::string> active_;
  std::map<std::string, std::shared_ptr<runtime::Running>, std::less<>> runs_;
  std::unordered_map<SourceKey, SignalSource, SourceKeyHash, SourceKeyEqual> srcs_;
  std::vector<SourceKey> src_order_;
  // Raised whenever a source leaves srcs_ or joins src_order_, so the automation knows when the
  // entries it keeps in source order (null: absent) must be found again.
  uint64_t src_generation_ = 0;
  uint64_t planned_generation_ = ~uint64_t{0};
  std::vector<std::pair<const SourceKey, SignalSource>*> planned_order_;
  double elapsed_ = 0;
  double last_automation_ = 0;
  bool elapsed_float_ = false;
  Cadence cadence_;
  std::map<std::string, std::string, std::less<>> ied_states_;
  // Why a failed IED's worker ended (the text of its worker_failed), while it stays failed.
  std::map<std::string, std::string, std::less<>> ied_failures_;
  std::map<std::string, pyjson::Value, std::less<>> goose_states_;
  std::map<std::string, std::pair<std::string, pyjson::Value>, std::less<>> endpoints_;
  std::map<std::string, std::shared_ptr<ValueTable>, std::less<>> index_;

  Hub hub_;
  std::mutex emit_mu_;  // Bus publication and log_
  std::unique_ptr<RunLog> log_;
  std::mutex command_mu_;
  Tables tables_{&hub_};
  Seams seams_;
  MmsAccess access_;
  WorkerEventSinks sinks_;
  SpareIeds spares_;

  std::shared_ptr<WorkPool> automation_pool_;  // made by the first automation pass

  std::atomic<bool> closed_{false};
  std::jthread ticker_;
};

}  // namespace runtime
