// The ports of the live-mode services (the real-IED sessions, the GOOSE engine driver, the
// GOOSE share service and the listener monitors): what the application shell hands them when it
// composes them. Each service keeps its own copy of `Deps`; the objects behind the pointers
// guard their own state and may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acquisition/goosedom/goosedom.h"
#include "base/clock.h"
#include "native/budget.h"
#include "pyjson/value.h"

namespace acquisition {

using pyjson::List;
using pyjson::ListPtr;
using pyjson::Object;
using pyjson::ObjectPtr;
using pyjson::Value;

// One write into a running simulated IED (a reference and its value).
using RefValue = goosedom::Update;

// One data point of one IED.
struct PointKey {
  std::string IED;
  std::string Ref;
  friend bool operator==(const PointKey&, const PointKey&) = default;
};

// One running worker program, reached by framed requests.
class Worker {
 public:
  virtual ~Worker() = default;
  // Sends one request and waits for its reply: the reply's result, null when it has none.
  // Throws the worker channel's apperr::Error (kind 3) for a refusal, a time-out or an ended
  // process. Thread-safe.
  virtual Value Request(std::string_view op, std::chrono::milliseconds timeout,
                        const ObjectPtr& payload) = 0;
  // Request, handing the reply's lease of the device budget to `kept`, for as long as the
  // caller keeps what it builds of the reply (empty when the worker has no budget).
  virtual Value RequestKept(std::string_view op, std::chrono::milliseconds timeout,
                            const ObjectPtr& payload, native::Lease& kept) {
    kept.Reset();
    return Request(op, timeout, payload);
  }
  // "stop", then a kill after the grace time; no "worker_failed" after it begins. Idempotent.
  virtual void Close() = 0;
  // The device the worker talks to from now on, named when it is ended at its memory ceiling.
  virtual void SetPeer(const std::string& peer) { (void)peer; }
  // The device budget the worker's frames take from from now on: a frame past it is read past
  // and every request in flight fails with the budget's refusal.
  virtual void SetBudget(std::shared_ptr<native::DeviceBudget> budget) { (void)budget; }
};
using WorkerPtr = std::shared_ptr<Worker>;

// The optional capability of a worker to end at once, without the orderly stop: requests in
// flight then fail. Found on a Worker by dynamic_cast.
class Killer {
 public:
  virtual ~Killer() = default;
  virtual void Kill() = 0;
};

// Receives every event of one worker process, one at a time in arrival order, on a thread of
// the worker's own; it must not wait for a reply of the same worker.
using EventFunc = std::function<void(const ObjectPtr& event)>;
// Starts a worker program without arguments; throws the start's failure unchanged.
using StartWorker = std::function<WorkerPtr(const std::string& executable, EventFunc on_event)>;

// Publishes an event on the event bus (and into the run log while one is open).
class Emitter {
 public:
  virtual ~Emitter() = default;
  virtual void Emit(std::string_view name, const ObjectPtr& payload) = 0;
};

// The current project document, and the one edit of it that live mode makes.
class Projects {
 public:
  virtual ~Projects() = default;
  // The current document; read-only for callers.
  virtual ObjectPtr Current() = 0;
  // Stores the GOOSE reach and adapter choice in the project's network section; throws the
  // project service's failure.
  virtual void SaveReach(const Value& reach, const std::string& uplink_guid,
                         const std::string& share_guid) = 0;
};

// The runtime's value tables as live mode writes them. Has is what every user needs; the GOOSE
// side uses nothing else, so the writes default to doing nothing.
class Values {
 public:
  // A stored value and its live state ("fresh", "stale" or null).
  struct Stored {
    Value value;
    Value live_state;
  };
  virtual ~Values() = default;
  // Whether the runtime holds a value table for the IED (every IED of the current run).
  virtual bool Has(const std::string& ied_id) = 0;
  // The stored value of the reference; nullopt when the IED has no table or the reference is
  // not in its model.
  virtual std::optional<Stored> Get(const std::string& /*ied_id*/, const std::string& /*ref*/) {
    return std::nullopt;
  }
  // Stores each value whose reference the model knows and marks it "fresh".
  virtual void SetLive(const std::string& /*ied_id*/, const std::vector<RefValue>& /*values*/) {}
  // Every "fresh" value of the IED becomes "stale".
  virtual void MarkStale(const std::string& /*ied_id*/) {}
};

// The run state of the runtime ("stopped", "starting", "running", "paused", "stopping").
class RunState {
 public:
  virtual ~RunState() = default;
  virtual std::string State() = 0;
};

// The drawing's equipment: recomputes and publishes the states bound to the points.
class Equipment {
 public:
  virtual ~Equipment() = default;
  virtual void PublishChanged(const std::vector<PointKey>& points) = 0;
};

// The IED's state as the runtime shows it ("real_live", "stopped", ...).
class IEDStates {
 public:
  virtual ~IEDStates() = default;
  virtual void SetState(const std::string& ied_id, const std::string& state) = 0;
};

// The runtime's samples port of the running simulated IEDs.
class Samples {
 public:
  virtual ~Samples() = default;
  // Whether the id names a running simulated IED of the current run.
  virtual bool Running(const std::string& ied_id) = 0;
  // Writes the values as samples of the source in one step; throws apperr::Error of kind 1 for
  // a refusal, other failures of the IED simulator unchanged.
  virtual void Apply(const std::string& ied_id, const std::vector<RefValue>& values,
                     const std::string& source) = 0;
};

// The PC's network adapters and the packet-capture driver status.
class Network {
 public:
  virtual ~Network() = default;
  // The adapter objects; throws the network set-up's failure.
  virtual ListPtr Adapters() = 0;
  virtual ObjectPtr Npcap() = 0;
};

// A subscription with its member positions read again from the IED's SCL when missing.
using MembersFunc = std::function<ObjectPtr(const Object& ied, const ObjectPtr& subscription)>;

struct Deps {
  std::string LiveExecutable;  // the path of the live client program
  StartWorker Start;
  std::shared_ptr<Emitter> Events;
  std::shared_ptr<acquisition::Projects> Projects;
  std::shared_ptr<acquisition::Values> Values;
  std::shared_ptr<acquisition::Samples> Samples;
  MembersFunc Members;  // may be empty
  std::shared_ptr<acquisition::Network> Network;
  std::function<std::chrono::system_clock::time_point()>
      Clock;                                          // Now; empty means Time's wall clock
  std::shared_ptr<RunState> Runtime;                  // null: "stopped"
  std::shared_ptr<acquisition::Equipment> Equipment;  // may be null
  std::shared_ptr<IEDStates> States;                  // may be null
  // Monotonic time and the waits of back-off, polling and stops; null: the system clock.
  std::shared_ptr<const base::Clock> Time;
  // What the sessions' workers take from in transit; null: the engine's one budget.
  std::shared_ptr<native::DeviceBudget> Budget;
  // What the sessions keep of their devices' models; null: the engine's one kept budget.
  std::shared_ptr<native::DeviceBudget> Kept;

  // The present wall-clock time (Clock, else Time, else the system clock).
  std::chrono::system_clock::time_point Now() const;
  // The clock of intervals and waits.
  const base::Clock& Steady() const { return Time ? *Time : base::SystemClock(); }
  // The device budget in use (Budget, else the engine's).
  const std::shared_ptr<native::DeviceBudget>& Devices() const {
    return Budget ? Budget : native::EngineDeviceBudget();
  }
  // The kept budget in use (Kept, else the engine's).
  const std::shared_ptr<native::DeviceBudget>& KeptModels() const {
    return Kept ? Kept : native::EngineKeptBudget();
  }
};

// The StartWorker of the real worker channel (native::Worker).
StartWorker NativeStart();

}  // namespace acquisition

namespace acquisition {

// The first object of the project's "ieds" list whose "id" text equals id; null when none.
ObjectPtr FindIED(const Object* project, const std::string& id);
// The first object of the IED's "goose" "publishes" list whose "gocb_ref" equals gocb_ref;
// null when none (also for a null IED).
ObjectPtr PublishedControl(const Object* ied, const Value& gocb_ref);

}  // namespace acquisition
