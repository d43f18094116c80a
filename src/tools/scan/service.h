// The IED search: probes one TCP port (normally MMS's 102) on a typed range or on the PC's
// networks, records every address that answers and asks each who it is, several at once, each
// through a tavrin_live of its own. One status object, read by the tools area and the push topic
// "scan"; each found entry keeps a short summary of its device (the first names and their
// count), within one budget for the whole search. While a search runs, new entries are appended
// (so a watcher of the topic is sent only what changed); at its end they are in address order.
//
// Thread-safe. The service owns its run and probe threads; Stop (or destruction) ends a search.
// The change hook is called after the lock is released, possibly from several threads at once.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/queue.h"
#include "native/budget.h"
#include "platform/netprobe.h"
#include "pyjson/value.h"
#include "tools/memory/memory.h"
#include "tools/scan/address.h"
#include "tools/worker/worker.h"

namespace tools::scan {

using pyjson::ObjectPtr;
using pyjson::Value;

class Service {
 public:
  using Prober = std::function<platform::ProbeResult(const std::string& host, int port)>;
  using LocalProber = std::function<platform::ProbeResult(const std::string& local,
                                                          const std::string& host, int port)>;
  using NeighbourReader = std::function<std::set<std::string>()>;

  // executable: tavrin_live in the native folder; memory (may be null): the tool settings.
  // Null probes, spawner and neighbour reader mean the system's.
  Service(std::string executable, memory::Store* memory, Prober probe = nullptr,
          worker::Spawner spawn = nullptr, LocalProber probe_from = nullptr,
          NeighbourReader neighbours = nullptr);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // An integer or Boolean from 1 to 65535; throws a kind-1 apperr::Error otherwise.
  static void CheckPort(const Value& port);
  // {range, count, first, last, port} of a typed range, without probing.
  ObjectPtr Preview(const Value& range, const Value& port);
  // A single-range search (at most 256 addresses, 64 probes at once); returns the status.
  ObjectPtr Start(const Value& range, const Value& port);
  // A multi-network search (256 probes at once, neighbours and this-PC/lab hosts first).
  void StartGroups(const std::string& mode, const std::string& range,
                   const std::vector<Group>& groups, const Value& port);
  // Stops the search, waits up to 15 s for it to end and returns the status.
  ObjectPtr Stop();
  // A copy of the status.
  ObjectPtr Status() const;
  bool Scanning() const;
  struct Snap {
    std::string state;
    Value probed;
    Value total;
  };
  Snap Snapshot() const;
  // Called with "scan" after every change; null clears it.
  void OnChange(std::function<void(const std::string&)> hook);
  // Replaces the budget the kept names take from (before the first search); the engine's
  // budget of what is kept of devices' texts by default. Names it has no room for are not kept
  // (only their count).
  void SetBudget(std::shared_ptr<native::DeviceBudget> budget);

 private:
  struct Target {
    std::string host;
    std::string local;
    int group = -1;
  };
  struct Search;
  // The workers of one search's identification; the first failure to start one answers every
  // later target.
  struct Workers {
    std::mutex mu;
    std::shared_ptr<worker::Process> spare;  // started before the first target
    std::optional<std::string> start_error;
  };

  void Run(std::shared_ptr<Search> search, std::vector<Target> targets, int port);
  void RunLive(std::shared_ptr<Search> search, std::vector<Target> targets, int port);
  void Identify(const std::shared_ptr<Search>& search, const std::vector<Target>& open);
  // Asks the queued targets (at most `most`) side by side, each asker through a worker of its
  // own; returns when the queue is closed and drained.
  void IdentifyAll(const std::shared_ptr<Search>& search, base::Queue<Target>& queue, size_t most,
                   Workers& workers);
  // Keeps a summary of the reply in the host's entries: short texts, the first names within
  // the device's and the search's budgets, and how many names the device lists.
  void Update(const std::string& host, const Value& reply);
  void SortFound();
  void Finish(const std::shared_ptr<Search>& search);
  void Fail(const std::string& message);
  ObjectPtr FoundEntry(const Target& t, double ms) const;
  void CountProbe(int group, bool open);
  void AddFound(ObjectPtr entry);
  Value Ask(worker::Process& live, const Target& t);
  // Ask through `live`, first replacing it when it has ended (taking the spare or starting one
  // when null); a start failure is kept in the workers and answers this and every later target.
  Value AskFree(const std::shared_ptr<Search>& search, Workers& workers,
                std::shared_ptr<worker::Process>& live, const Target& t);
  platform::ProbeResult ProbeOne(const Target& t, int port);
  void Changed();
  void JoinRun();
  ObjectPtr StatusLocked() const;

  const std::string executable_;
  memory::Store* const memory_;
  const Prober probe_;
  const LocalProber probe_from_;
  const worker::Spawner spawn_;
  const NeighbourReader neighbours_;

  mutable std::mutex mu_;
  ObjectPtr state_;
  pyjson::ListPtr found_;
  size_t names_left_ = 0;  // what the search's names budget still holds
  std::shared_ptr<native::DeviceBudget> budget_ = native::EngineKeptBudget();
  native::Lease names_held_;  // what the kept names hold of the kept budget
  // The entries of found_ by address, so that an answer finds its entry in one step.
  std::unordered_map<std::string, std::vector<pyjson::Object*>> by_host_;
  pyjson::ListPtr groups_;  // null for a single-range search
  std::string mode_;
  std::shared_ptr<Search> search_;
  std::jthread run_;

  std::atomic<std::shared_ptr<const std::function<void(const std::string&)>>> hook_;
};

}  // namespace tools::scan
