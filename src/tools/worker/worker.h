// The device tools' client of the worker protocol: starts a native worker program as a child,
// exchanges length-prefixed JSON frames over its standard input and output, turns its standard
// error into diagnostic events and stops or kills it. Its users (the control client, the
// explorer, the search, the gateway and SNMP services) start workers through a Spawner and
// drive them through Process; no worker outlives the main program.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "apperr/error.h"
#include "native/budget.h"
#include "native/frame.h"
#include "pyjson/value.h"

namespace tools::worker {

using Duration = std::chrono::milliseconds;

// A request that got no reply (or whose frame could not be written) in time: the worker
// protocol's time-out error, a kind-3 apperr::Error ("Native <op> request timed out") with Op().
using Timeout = native::TimeoutError;

// The owner's event callback: worker events (frames with the key "event"), the client's own
// {"event": "native_diagnostic", "message"} per standard error line and {"event":
// "worker_failed", "error"} when the output could no longer be read. It is called from two
// threads, possibly at once, must not block for long (replies wait behind it) and must not
// drop the last reference to the Process. What it throws is caught and dropped.
using EventCallback = std::function<void(const pyjson::ObjectPtr& event)>;

// One running worker as its owner sees it. Every member may be called from any thread.
class Process {
 public:
  virtual ~Process() = default;
  // True until the child has ended.
  virtual bool Alive() const = 0;
  // One request and its reply's `result` (null when there is none). args (may be null): keys
  // added after version, id and op (a key of the same name replaces that value in place).
  // A request that times out ends the worker before Timeout is thrown (Alive() is then false
  // and the owner's worker_failed carries the time-out's text): a worker still running an
  // abandoned request would hold every later one, so the owner starts a fresh one instead.
  // Throws: Timeout; a kind-3 apperr::Error with the reply's error ("Native request failed"
  // when it names none), "Native worker exited: <code>" or "Native worker pipe closed"; a
  // kind-1 one for a request holding NaN or an infinity ("Out of range float values are not
  // JSON compliant") or above the frame limit ("Native request exceeds frame limit").
  virtual pyjson::Value Request(std::string_view op, Duration timeout,
                                const pyjson::Object* args) = 0;
  // Request, handing the reply's lease of the device budget to `kept`, for as long as the
  // caller keeps what it builds of the reply. A Process without a budget leaves it empty.
  virtual pyjson::Value RequestKept(std::string_view op, Duration timeout,
                                    const pyjson::Object* args, native::Lease& kept) {
    kept.Reset();
    return Request(op, timeout, args);
  }
  // Orderly end: "stop" (3 s), then up to 3 s for the child to end, then kills; waits up to 1 s
  // for each reader. No worker_failed event follows it.
  virtual void Close() = 0;
  // The device or peer the worker talks to from now on, named when the worker is ended at its
  // memory ceiling; empty for none.
  virtual void SetPeer(const std::string& peer) { (void)peer; }
  // The device budget the worker's frames take from from now on (null: none): a frame past it
  // is read past and every request in flight fails with the budget's refusal.
  virtual void SetBudget(std::shared_ptr<native::DeviceBudget> budget) { (void)budget; }
};

// What a Process may offer besides: an immediate kill (exit code 1), which sets no flag and
// waits for nothing. Owners ask with dynamic_cast.
class Killer {
 public:
  virtual ~Killer() = default;
  virtual void Kill() = 0;
};

// Starts a worker: the program at `executable`, no arguments, the main program's environment
// and folder. Throws std::system_error when the program cannot be started. A worker of Spawn
// that passes its memory ceiling (platform::WorkerMemoryCeiling) is killed; its requests fail
// and its worker_failed says so with native::CeilingText (and native::kMemoryCeilingKey).
using Spawner =
    std::function<std::shared_ptr<Process>(const std::string& executable, EventCallback)>;

// The one Spawner. Starts the child and its reader threads; sends nothing.
std::shared_ptr<Process> Spawn(const std::string& executable, EventCallback on_event);

inline constexpr size_t kMaxFrame = native::kMaxFrameBytes;

namespace detail {

// The frame of a request. Throws the kind-1 refusals of Process::Request.
std::string EncodeFrame(const pyjson::ObjectPtr& request);

}  // namespace detail

}  // namespace tools::worker
