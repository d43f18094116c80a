// The SCADA master tool of the engine: runs one tavrin_master worker against the outstation,
// gateway or RTU named in the project's master section, keeps the link (a keep task per
// connection that asks for all values on its period and reconnects after a loss), sends single
// and cyclic commands, finds Modbus registers and keeps the values received across connections.
//
// Locks: `lifecycle_` (Connect, Disconnect) is always taken before `mu_` (the link's fields);
// `mu_` and the received values' locks (`received_`) are never held together; no lock is held
// across a worker request, a project store, a log call, the change hook or an emitted event. Every
// public method may be called from any thread. The Master owns its worker and tasks and ends
// them in its destructor.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "base/clock.h"
#include "base/latch.h"
#include "base/timers.h"
#include "gateway/masterpoints/records.h"
#include "gateway/service/master_net.h"
#include "gateway/service/received.h"
#include "gateway/service/service.h"
#include "tools/numlog/numlog.h"
#include "tools/worker/worker.h"

namespace gateway::service {

using namespace std::chrono_literals;

inline constexpr auto kMasterTick = 1s;             // the keep task's tick (not Modbus)
inline constexpr auto kRetryWait = 10s;             // after the tick, before a reconnect
inline constexpr auto kMasterHelloTimeout = 10s;    // hello, disconnect, stop, probe_stop
inline constexpr auto kInterrogateTimeout = 60s;
inline constexpr auto kPollTimeout = 30s;
inline constexpr auto kCommandTimeout = 40s;
inline constexpr auto kProbeTimeout = 1500s;
inline constexpr auto kAutoconnectWait = 60s;

// The Find registers run of one Master: starts "probe" on the worker, follows its progress
// events, forwards a stop and records the outcome. Callers only ever see copies of its state.
class Probe {
 public:
  using Done = std::function<void(const ObjectPtr& snapshot)>;
  Probe() = default;
  ~Probe() { Close(); }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  // Starts a run on its own task; the snapshot. Throws the kind-1 "Find registers is already
  // running". done runs once, on the run's task, with the final snapshot and no lock held.
  ObjectPtr Start(std::shared_ptr<tools::worker::Process> process, const std::string& table,
                  int64_t start, int64_t end, Done done);
  // Asks the worker to stop a running run (the run records "stopped" when the worker answers
  // it); the snapshot. Throws a failed "probe_stop".
  ObjectPtr Stop();
  // A copy of the present or last run's state; {state: "idle"} before the first run.
  ObjectPtr Snapshot();
  bool Running();
  // A master_probe event: requests and address while a run is running; ignored otherwise.
  void Progress(const Object& event);
  // Waits for the run's task (the worker must be answering or gone).
  void Close();

 private:
  void Run(std::shared_ptr<tools::worker::Process> process, ObjectPtr args, Done done);

  std::mutex start_mu_;  // serialises Start and Close; taken before mu_
  std::mutex mu_;
  ObjectPtr current_;
  std::shared_ptr<tools::worker::Process> process_;
  std::thread run_;  // under start_mu_
};

class Master;

// The cyclic command sender of one Master: one command repeated on a cycle, optionally to a
// stepping address and with its value flipping.
class CyclicSender {
 public:
  CyclicSender(Master& master, base::TimerQueue& timers) : master_(master), timers_(timers) {}
  ~CyclicSender() { Close(); }

  // Throws the kind-1 refusals of the cycle time and the address step, and the master's
  // not-connected error (nothing changes then). Stops a running cycle first.
  ObjectPtr Start(const ObjectPtr& command, int64_t every_ms, int64_t step, bool toggle);
  void Stop();
  // {running, sends, interval_ms}.
  ObjectPtr Snapshot();
  // Stops and drops the pending send.
  void Close();

 private:
  struct Cycle;
  void Send(const std::shared_ptr<Cycle>& cycle, int64_t n);
  // Ends the cycle from its own task, only while it is still the current one.
  void StopOwn(const std::shared_ptr<base::Latch>& signal);

  Master& master_;
  base::TimerQueue& timers_;
  std::mutex mu_;
  std::shared_ptr<base::Latch> cancel_;
  bool run_ = false;
  int64_t sends_ = 0;
  int64_t every_ = 0;
  base::TimerQueue::Id timer_ = 0;
};

// The value a cycle sends: with flip, 1 - x for "coil", "single" and "binary_output", 3 - x for
// "double" and "regulating", x for the rest; an integer when whole, else a float.
Value ToggledValue(std::string_view kind, bool flip, double x);

struct MasterOptions {
  const base::Clock* clock = nullptr;  // null: the system's clocks
  // null: own timer threads (one for the keep task, one for the cyclic sender); tests hand
  // one queue without a thread and run it with RunDue.
  base::TimerQueue* timers = nullptr;
  tools::worker::Spawner spawn;  // empty: tools::worker::Spawn
};

class Master {
 public:
  using EmitFn = std::function<void(const std::string& name, const ObjectPtr& payload)>;
  using ChangeHook = std::function<void(const std::string& topic)>;

  // emit may be empty (nothing is published). executable: the tavrin_master program.
  Master(Projects& projects, EmitFn emit, std::string executable, MasterOptions options = {});
  ~Master();
  Master(const Master&) = delete;
  Master& operator=(const Master&) = delete;

  // Set by the composer before requests are served.
  void OnChange(ChangeHook hook);
  // Called after every batch of received values, with no lock held (the gateway's MarkRemote).
  void SetOnValues(std::function<void()> on_values);
  void SetAdapters(AdaptersFn fn) { network_.Neighbours().SetAdapters(std::move(fn)); }
  void SetLab(std::shared_ptr<LabAddresses> lab) { network_.Neighbours().SetLab(std::move(lab)); }
  // Replaces the route question (tests).
  void SetSource(SourceFn fn) { network_.Neighbours().SetSource(std::move(fn)); }

  // The network view and choices (source address, own lab addresses).
  MasterNetwork& Network() { return network_; }
  std::map<std::string, std::string> CardAddresses() { return network_.CardAddresses(); }
  std::map<std::string, std::string> OwnAddresses() { return network_.OwnAddresses(); }

  // ---- the master section ----
  // The gateway section's master object when it has a key, else the default master section.
  ObjectPtr Config();
  // The project's gateway section, else the default one.
  ObjectPtr GatewaySection();
  // Stores the section as the gateway section's master; throws the project's error.
  void Save(const ObjectPtr& section);

  // ---- the link ----
  bool Busy();      // a worker is attached
  bool LinkOpen();  // the device link is up
  // The attached worker while the link is open; else throws the kind-1 "Not connected to the
  // device; press Connect first".
  std::shared_ptr<tools::worker::Process> ActiveProcess();
  void SetMessage(const std::string& message);
  // Starts the worker, connects and starts the first read; the status. Throws the refusals of
  // the section, the settings, the spawner and the handshake (the worker is then closed).
  ObjectPtr Connect();
  // Ends the link and the worker; user: a person pressed Disconnect (clears auto_connect).
  // Throws only a failed store of auto_connect (nothing changed then).
  ObjectPtr Disconnect(bool user);
  // Connects when the section asks for it and waits up to 60 s for the first read; a failure
  // becomes the "failed" state.
  void Autoconnect();

  // ---- views ----
  ObjectPtr Status();
  // The display rows of the received values of the device the section names now.
  ListPtr Points();
  // The `limit` display rows from place `offset` on, and how many rows there are in all; only
  // the window's rows are built.
  std::pair<ListPtr, size_t> PointsPage(size_t offset, size_t limit);

  // ---- requests ----
  // Asks for all values (Modbus: reads the ranges). Throws the not-connected error and the
  // worker's failures.
  ObjectPtr Interrogate();
  // Sends a command; {ok, steps, text, ...}. A worker's refusal is a result with ok false;
  // throws the not-connected error, a time-out (the log entry then stays "sent") and other
  // failures.
  ObjectPtr Command(const ObjectPtr& command, const std::string& who);
  ObjectPtr FindRegisters(const std::string& table, int64_t first, int64_t last);
  // {probe: snapshot}; throws a failed stop request.
  ObjectPtr StopFindRegisters();
  // Returns when no ask for all values is in flight, or after the limit; true when none is.
  bool WaitAsked(std::chrono::milliseconds limit);

  ObjectPtr StartCyclic(const ObjectPtr& command, int64_t every_ms, int64_t step, bool toggle) {
    return cyclic_.Start(command, every_ms, step, toggle);
  }
  ObjectPtr StopCyclic() {
    cyclic_.Stop();
    return cyclic_.Snapshot();
  }
  ObjectPtr CyclicState() { return cyclic_.Snapshot(); }

  // ---- the saved point list ----
  // The section's protocol and its saved list (empty when none).
  std::pair<std::string, ListPtr> List();
  // Checks and stores the list for the section's protocol; the stored list. Throws the list's
  // problems (kind 1; the project is unchanged) and the project's error.
  ListPtr SaveList(const Value& list);
  void SetCheckIED(bool flag);
  bool CheckIED();
  masterpoints::Link Link();

  // ---- received values ----
  // Runs fn with a snapshot of the table and the device record ([protocol, host, port] of the
  // connection that filled it; null before the first), no lock held: merges meanwhile publish
  // new tables and leave the snapshot as it is.
  void WithTable(const std::function<void(const Object& table, const ListPtr& device)>& fn);

  // The worker's events (the spawner's callback gives the events of the worker it started).
  void Event(const ObjectPtr& event);

  // The cyclic sender's push of "master.status".
  void OnCyclicChange() { Changed("master.status"); }

  tools::numlog::Log& Traffic() { return traffic_; }
  tools::numlog::Log& Commands() { return commands_; }
  Probe& FindProbe() { return probe_; }
  const std::string& Executable() const { return executable_; }

 private:
  struct Opened {
    ObjectPtr section;
    std::string protocol, host;
    Value port;
  };
  struct Task;

  Opened Open();
  // Disconnect's steps under the lifecycle lock: detaches and ends the worker; whether one was.
  bool Detach();
  Value Handshake(tools::worker::Process& process, const std::string& protocol,
                  const ObjectPtr& settings);
  void End(const std::shared_ptr<tools::worker::Process>& process);
  void ArmKeep(const std::shared_ptr<base::Latch>& stopping);
  void KeepStep(const std::shared_ptr<base::Latch>& stopping, const ObjectPtr& section);
  void Reconnect(const std::shared_ptr<base::Latch>& stopping, const ObjectPtr& section);
  ObjectPtr Poll(tools::worker::Process& process, const ObjectPtr& section);
  ObjectPtr AskAll();
  void BeginAsk();
  void EndAsk();
  // The snapshot's table when the section names its device (or it has none yet), else empty.
  static const Object& TableFor(const Object& section, const ReceivedTable::Snapshot& snapshot,
                                const Object& empty);
  void OnEvent(uint64_t generation, const ObjectPtr& event);
  void Info(const std::string& text);
  void Changed(const std::string& topic);
  void Emit(const std::string& name, const ObjectPtr& payload);
  bool Available() const;
  double Now() const;
  base::TimerQueue::Id Arm(base::TimerQueue& queue, std::chrono::nanoseconds delay,
                           std::function<void()> fn);
  void ReapTasks();

  Projects& projects_;
  const EmitFn emit_;
  const std::string executable_;
  const tools::worker::Spawner spawn_;
  const base::Clock& clock_;
  std::unique_ptr<base::TimerQueue> keep_timers_own_, cyclic_timers_own_;
  base::TimerQueue& keep_timers_;
  base::TimerQueue& cyclic_timers_;

  tools::numlog::Log traffic_{1000};
  tools::numlog::Log commands_{200};
  Probe probe_;
  std::atomic<std::shared_ptr<const ChangeHook>> changes_;
  std::atomic<std::shared_ptr<const std::function<void()>>> on_values_;

  std::mutex lifecycle_;
  std::mutex mu_;
  std::shared_ptr<tools::worker::Process> process_;
  uint64_t generation_ = 0;       // of the attached worker's event handler
  uint64_t next_generation_ = 0;  // handed to each spawn
  std::string state_ = "disconnected";
  std::string message_;
  bool link_open_ = false;
  Value last_asked_;
  ListPtr failures_;
  std::shared_ptr<base::Latch> stopping_;
  int64_t asking_ = 0;
  std::shared_ptr<base::Latch> ask_idle_;

  ReceivedTable received_;

  std::mutex tasks_mu_;
  std::list<std::unique_ptr<Task>> tasks_;  // first reads after Connect
  std::set<base::TimerQueue::Id> armed_;    // keep timers not run yet
  MasterNetwork network_;

  // Last, so that it ends first: its sends call the Master.
  CyclicSender cyclic_;
};

// The Modbus ranges a poll reads: the section's modbus_ranges, then the ranges of the saved
// Modbus list that they do not cover yet.
ListPtr PollRanges(const ObjectPtr& section);
// Whether a listed range covers the range (same table, data type and word order, on a value
// boundary of the listed range and inside it).
bool HasRange(const List& ranges, const Object& range);
// The settings handed to the worker's connect: the validated settings with the section's host
// as stored (null when missing) and, when the section names one, its local address.
ObjectPtr WorkerSettings(const Object& validated, const Object& section);
// (t0 + 10) s when the settings hold t0 (not an integer counts 0), else 20 s.
std::chrono::seconds ConnectTimeout(const Object& settings);

}  // namespace gateway::service
