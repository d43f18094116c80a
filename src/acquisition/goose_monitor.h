// The supervision of a run's GOOSE traffic: at Run the monitor builds the watch list, starts its
// own live client as the GOOSE listener, tells it the streams and hands the listener's inbox to
// the GOOSE engine; the listener's reports are folded into the watch entries, published as
// "goose_status" and routed into the LGOS nodes and inputs of simulated subscribers and into
// the live values of real publishers. A failure of the monitor never fails the run.
//
// Thread-safe. `mu_` guards the process, the watch list (with every entry) and the status, and
// is never held while the engine, the share service, the worker, the event bus, the runtime or
// the live values are called (except across the inputs' Prepare: the monitor's lock comes before
// the inputs' lock). Entries are handed out only as copies; the status object is replaced,
// never changed in place.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "acquisition/deps.h"
#include "acquisition/goose_engine.h"
#include "acquisition/goose_inputs.h"

namespace acquisition {

class GooseMonitor {
 public:
  // The GOOSE share service as the monitor sees it: the state and message shown while the
  // listener runs.
  class Share {
   public:
    virtual ~Share() = default;
    virtual std::pair<std::string, std::string> Status(const ObjectPtr& project) = 0;
  };
  // The live-value writer of real IEDs; its result and failures are not used.
  class LiveValues {
   public:
    virtual ~LiveValues() = default;
    virtual void Apply(const std::string& ied_id, const ObjectPtr& values,
                       const std::string& source) = 0;
  };

  static constexpr std::chrono::milliseconds kStartTimeout{30'000};

  // share and values may be null (no share state, no live values).
  GooseMonitor(GooseEngine& engine, std::shared_ptr<Share> share,
               std::shared_ptr<LiveValues> values, Deps deps);
  ~GooseMonitor();
  GooseMonitor(const GooseMonitor&) = delete;
  GooseMonitor& operator=(const GooseMonitor&) = delete;

  // Starts the supervision of the project's IED objects; throws the failure, which the caller
  // hands to Fail. Called once per run, after the Stop of the previous run.
  void Start(const pyjson::List& ieds);
  // Records a failed Start in the status and publishes "goose_listener_failed".
  void Fail(const std::exception& failure);
  // The status with "watches" (entry copies) and "engine" (the driver's snapshot).
  ObjectPtr Snapshot();
  // Copies of the watch entries, in order.
  ListPtr Watches();
  // Whether any stream is "waiting" or "timeout".
  bool Waiting();
  // Closes the listener and resets the status; the last run's entries stay visible.
  void Stop();

  // The listener's event callback (one event at a time, in arrival order).
  void OnEvent(const ObjectPtr& event);

 private:
  void SetStatus(ObjectPtr status);
  void Received(const ObjectPtr& report);
  void Route(const Object& entry, const Object& report);
  const goosedom::RefMap& RefsFor(const ObjectPtr& ied);
  void Emit(std::string_view name, const ObjectPtr& payload);

  GooseEngine& engine_;
  const std::shared_ptr<Share> share_;
  const std::shared_ptr<LiveValues> values_;
  const Deps deps_;
  GooseInputs inputs_;

  std::mutex refs_mu_;  // refs_
  std::unordered_map<const Object*, std::pair<ObjectPtr, goosedom::RefMap>> refs_;

  std::mutex mu_;  // process_, watches_, status_
  WorkerPtr process_;
  ObjectPtr watches_;
  ObjectPtr status_;
};

}  // namespace acquisition
