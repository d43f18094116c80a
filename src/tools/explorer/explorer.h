// The MMS explorer: one read-only IEC 61850 association at a time through a live worker of its
// own, browsing of the device model (cached per connection), reads into value records, a watch
// list remembered per endpoint and polled at an interval, and commands through the tools'
// control client. Every change is announced through the change hook (topic "explorer"); the
// events "explorer_connected" and "explorer_command" go out through the emitter.
//
// Thread safety: every member may be called from any thread. The connect lock, then the
// worker-start lock, then the main lock are taken in that order; the main lock is never held
// across a worker request, a hook call or an emit.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/latch.h"
#include "pyjson/value.h"
#include "tools/control/control.h"
#include "tools/explorer/rules.h"
#include "tools/memory/memory.h"
#include "tools/worker/worker.h"

namespace tools::explorer {

// Publishes an activity event (name, payload).
using Emitter = std::function<void(const std::string& name, ObjectPtr payload)>;
using ChangeHook = std::function<void(const std::string& topic)>;

// A browse reply without the expected key: a plain failure ("KeyError: 'names'").
class KeyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Service : public std::enable_shared_from_this<Service> {
 public:
  // executable: tavrin_live in the native folder; memory may be null (nothing is remembered,
  // no automatic watching); control may be null (commands then fail as unavailable); a null
  // emitter drops the events.
  static std::shared_ptr<Service> New(std::string executable, std::shared_ptr<memory::Store> memory,
                                      std::shared_ptr<control::Operator> control, Emitter emit);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Replaces how workers start (before first use).
  void SetSpawner(worker::Spawner spawn);
  // Replaces the device budget in transit (before first use; the engine's one budget by
  // default): the worker's frames and the answers being built take from a device's share.
  void SetBudget(std::shared_ptr<native::DeviceBudget> budget);
  // Replaces the budget of what is kept (before first use; the engine's by default): the cache
  // takes from it.
  void SetKeptBudget(std::shared_ptr<native::DeviceBudget> kept);

  // --- Connection ---
  // Starts the worker in the background when none is stored and the program exists; the status.
  ObjectPtr Warm();
  ObjectPtr Connect(const Value& host, const Value& port) { return ConnectThrough(host, port, ""); }
  // Throws CheckEndpoint's kind-1 errors (nothing changes), kind 3 for a missing program or a
  // failed association (state "failed").
  ObjectPtr ConnectThrough(const Value& host, const Value& port, const std::string& local);
  ObjectPtr Disconnect();
  // Stops polling (waiting at most 10 s), joins the background tasks and ends the worker.
  void Close();
  // {state, message, host, port, watch, interval_ms, polling, reads[, local]}.
  ObjectPtr Status();
  // {state, host, polling, watched}.
  ObjectPtr Activity();
  struct Endpoint {
    std::string host;
    Value port;
    bool present = false;
  };
  Endpoint GetEndpoint();
  void OnChange(ChangeHook hook);

  // --- Browsing and reading (kind 1 "Connect to a device first" without a connection) ---
  Value Devices();
  Value Nodes(const std::string& device);
  ObjectPtr Node(const std::string& ref);
  // 1 to 200 items {ref, fc}; the records by reference. SBO attributes are not read.
  ObjectPtr Read(const List& items);

  // --- Watch list and polling ---
  // interval: null or absent keeps the current one.
  ObjectPtr SetWatch(const List& items, const Value& interval);
  ObjectPtr StartPolling();
  ObjectPtr StopPolling();

  // --- Commands ---
  // action "select", "operate" or "cancel"; value null when absent.
  ObjectPtr Command(const std::string& action, const std::string& ref, const std::string& kind,
                    const Value& value, const Value& options, bool confirmed);
  // {result, summary, observed}: observed is the record of ref.stVal read afterwards (or null).
  ObjectPtr Operate(const std::string& ref, const Value& value, const Value& options,
                    bool confirmed);

  // Waits for a Warm task to end (tests).
  void JoinWarm();

 private:
  Service(std::string executable, std::shared_ptr<memory::Store> memory,
          std::shared_ptr<control::Operator> control, Emitter emit);

  std::shared_ptr<worker::Process> Worker();
  bool Alive();
  // kept (may be null): takes the reply's lease of the device budget.
  Value Request(std::string_view op, worker::Duration timeout, const Object* args,
                native::Lease* kept = nullptr);
  void SetMessage(std::string text);
  void Changed();
  void Event(uint64_t generation, const ObjectPtr& event);
  ObjectPtr Connecting(const std::string& host, const Value& port, const std::string& local);
  std::shared_ptr<worker::Process> TakeWorker();
  Value Names(const Object& args, native::Lease& kept);
  // The answer under key from the cache, else fetched (the fetch keeps its reply's lease until
  // the answer is built) and cached when the cache and the device budget have room.
  Value Cached(const std::string& key, const std::function<Value(native::Lease&)>& fetch);
  ObjectPtr StartWatching();
  void Remember();
  List BuildWatch();
  void Poll(std::shared_ptr<base::Latch> stop, std::shared_ptr<base::Latch> done);
  ObjectPtr SectionOf(const ObjectPtr& settings);

  const std::string executable_;
  worker::Spawner spawn_;
  std::shared_ptr<native::DeviceBudget> budget_;
  // The connection's share of it, for the worker's frames and the answers being built.
  std::shared_ptr<native::DeviceBudget> share_;
  // What the cache keeps of the device's answers.
  std::shared_ptr<native::DeviceBudget> kept_;
  const Emitter emit_;
  const std::shared_ptr<memory::Store> memory_;
  const std::shared_ptr<control::Operator> control_;
  std::atomic<std::shared_ptr<const ChangeHook>> hook_;

  std::mutex connect_mu_;
  std::mutex spawn_mu_;
  std::mutex mu_;  // guards every field below
  std::shared_ptr<worker::Process> process_;
  uint64_t generation_ = 0;  // of the stored process
  uint64_t spawned_ = 0;     // processes started so far
  std::string host_;
  std::string local_;
  std::optional<Value> port_;
  std::string state_ = "disconnected";
  std::string message_;
  // Browsing answers as compact texts, parsed for each use: what a cached answer costs is its
  // text, which the cache's budget counts and the kept budget holds.
  struct CacheEntry {
    std::shared_ptr<const std::string> text;
    native::Lease lease;
  };
  std::map<std::string, CacheEntry> cache_;
  size_t cache_bytes_ = 0;  // of the cached answers' texts and keys
  List watch_;
  std::map<std::string, ObjectPtr> values_;
  int64_t interval_ = 1000;
  bool polling_ = false;
  std::shared_ptr<base::Latch> poll_stop_;
  std::shared_ptr<base::Latch> poll_done_;
  int64_t reads_ = 0;

  std::mutex tasks_mu_;  // guards the tasks; taken without mu_
  std::vector<std::jthread> polls_;
  std::jthread warm_;
  std::atomic<bool> warm_busy_{false};
  bool closed_ = false;
};

}  // namespace tools::explorer
