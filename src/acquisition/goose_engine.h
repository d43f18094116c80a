// The main program's driver of the GOOSE engine worker (tavrin_goose): it starts and greets the
// engine on first need (taking a pre-started spare when one is ready), opens the software GOOSE
// bus and hands each publishing simulated IED its bus interface, passes the GOOSE listener's
// inbox, the uplink choice, conflict answers and statistics requests on, and folds the engine's
// events into a small state for status views.
//
// Thread-safe. `calls_` is held across every operation that may start the engine or send it a
// request (so requests never overlap and two processes are never started); `mu_` guards the
// state and is held only for short reads and writes, never across a request. Engine events take
// only `mu_`. Failures are apperr::Error values: kind 1 for the driver's own refusals, the
// worker channel's kind 3 unchanged.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "acquisition/deps.h"
#include "pyjson/value.h"
#include "runtime/run/spares.h"

namespace acquisition {

using pyjson::List;

class GooseEngine {
 public:
  // Every request to the engine waits this long for its reply.
  static constexpr std::chrono::milliseconds kRequestTimeout{10'000};

  // executable: the full path of the engine program. Starts nothing.
  GooseEngine(std::string executable, Deps deps);
  // Discards the spare and stops the engine.
  ~GooseEngine();
  GooseEngine(const GooseEngine&) = delete;
  GooseEngine& operator=(const GooseEngine&) = delete;

  // True while a process is held (also a process that has ended unasked, until Stop).
  bool Running();
  // Makes sure a greeted engine with an open bus is held.
  void Ensure();
  // IED id -> "udp:PORT:MAC" for every publishing simulated IED; empty (and nothing started)
  // when none publishes.
  ObjectPtr BusFor(const List& ieds);
  // {"id", "gocb_refs"} of every IED that publishes GOOSE on the bus, in order. Pure.
  static ListPtr GoosePublishers(const List& ieds);
  // Hands the listener's inbox port to the engine (the value unchanged).
  void Deliver(const Value& port);
  // Opens or closes the uplink; a copy of the uplink state (without a process: unchanged).
  ObjectPtr Uplink(const std::string& adapter_guid, bool share, bool confirm_real);
  // Answers a GOOSE conflict of an IED ("stop" or "continue"); the engine's reply.
  Value Gate(const std::string& ied_id, const std::string& choice);
  // The engine's statistics (empty without a process).
  ObjectPtr Stats();
  // Closes the running engine and resets the uplink state and the conflicts. The spare stays.
  void Stop();
  // {"running", the uplink state's keys, "conflicts"}: a copy sharing nothing with the driver.
  ObjectPtr Snapshot();

  // Starts greeting one spare engine in the background unless one exists, one is being
  // prepared, an engine runs, the spares were discarded or the executable is missing.
  void Prepare();
  // Closes the spare, waits for a preparation in progress and prevents any later spare.
  void Discard();

 private:
  // One engine process: the worker and whether it ended unasked (set by its own events).
  struct Process {
    WorkerPtr worker;
    std::shared_ptr<std::atomic<bool>> ended;
  };

  Process Greet();
  void EnsureLocked();
  std::optional<Process> TakeSpare();
  void OnEvent(const ObjectPtr& event, const std::shared_ptr<std::atomic<bool>>& ended);
  WorkerPtr Current();
  void Emit(std::string_view name, const ObjectPtr& payload);
  void PrepareTask(runtime::FileStamp stamp);

  const Deps deps_;
  const std::string executable_;

  std::mutex calls_;
  std::mutex mu_;  // everything below
  std::optional<Process> process_;
  ObjectPtr link_;
  ObjectPtr conflicts_;
  // The spare.
  std::optional<Process> spare_;
  runtime::FileStamp spare_stamp_;
  bool preparing_ = false;
  bool closed_ = false;
  std::condition_variable prepared_;  // preparing_ became false
  std::thread prepare_thread_;
};

}  // namespace acquisition
