// One running worker program as the engine sees it: framed JSON requests on its standard input,
// replies and events on its standard output, diagnostic lines on its standard error.
//
// Events wait for the consumer in a bounded inbox (kInboxEvents events, kInboxEventBytes bytes
// of their frames): when it is full, the oldest waiting event gives way to the new one and is
// counted in DroppedEvents(); replies and the output's end are always kept.
//
// Each worker runs five threads: a reader of frames, a reader of diagnostics, a waiter that
// reaps the process once both outputs have ended, a dispatcher that hands replies to their
// requests and events to the consumer in arrival order, and one writer that writes request
// frames in order. The process never outlives the engine (platform::PipedChild).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "base/latch.h"
#include "base/queue.h"
#include "native/frame.h"
#include "platform/process.h"
#include "pyjson/value.h"

namespace native {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;

// What a worker's events may hold of the engine while its consumer is behind: a publisher of
// one change per frame or a device's report flood must not queue without end.
inline constexpr size_t kInboxEvents = 8192;
inline constexpr size_t kInboxEventBytes = 16 << 20;

// Receives every event frame of a worker (the frame object itself, `event` among its keys),
// the engine's own `native_diagnostic` and `worker_failed`, on the worker's dispatcher thread.
// It must not wait for a reply of the same worker. An exception it throws is logged.
using EventFunc = std::function<void(const pyjson::ObjectPtr& event)>;
// Writes one line to the engine's log.
using LogFunc = std::function<void(const std::string& message)>;

class Worker;

namespace detail {
struct CallState;
}

// One request in flight (Worker::Send). Move-only; must be waited or dropped before its
// worker is destroyed. Dropping it unanswered forgets the request; a late reply is dropped.
class Call {
 public:
  Call(Call&&) noexcept;
  Call& operator=(Call&&) noexcept;
  ~Call();

  // Waits for the write and the reply up to the request's deadline (set by Send): the reply's
  // result (nullopt for none). Throws like Worker::Request. A write still unfinished at the
  // deadline kills the process (found by this wait, so wait soon). Call once. `kept` (may be
  // null) takes the reply's lease of the device budget, for as long as the caller keeps what it
  // builds of the reply; without, the lease ends here.
  std::optional<pyjson::Value> Wait(Lease* kept = nullptr);

 private:
  friend class Worker;
  Call(Worker* worker, std::shared_ptr<detail::CallState> state);
  void Forget();

  Worker* worker_;
  std::shared_ptr<detail::CallState> state_;
};

class Worker {
 public:
  // Starts the program at executable (no arguments, the engine's environment and folder) under
  // the process's worker memory ceiling (platform::WorkerMemoryCeiling): past it the process is
  // killed, and its requests and `worker_failed` carry CeilingText (with kMemoryCeilingKey).
  // on_event may be empty: events are then dropped; log empty: lines go to standard error.
  // Throws the start's std::system_error unchanged.
  static std::unique_ptr<Worker> Start(const std::string& executable, EventFunc on_event = {},
                                       LogFunc log = {});

  // Kills the process unless it has ended and joins every thread.
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Sends one request and waits for its reply: the reply's result, nullopt for none. The
  // time-out covers queueing, the write and the reply. Throws apperr::Error of kind 3 ("Native
  // worker exited: %d", the write's error, the encoder's text for an unwritable value, the
  // reply's error text, the failure text when the worker's output ends), kind 1 for a frame
  // error, or TimeoutError. A write unfinished at the time-out kills the process; a reply that
  // is late leaves it running. Thread-safe.
  std::optional<pyjson::Value> Request(std::string_view op, Duration timeout,
                                       const pyjson::ObjectPtr& payload = nullptr,
                                       Lease* kept = nullptr);
  // The same request in two steps: queued for writing now, waited for later. Throws the
  // immediate failures (exited, frame and encoder errors) at once.
  Call Send(std::string_view op, Duration timeout, const pyjson::ObjectPtr& payload = nullptr);

  // Orderly end: "stop" (3 s), up to 3 s for the end, then kills (3 s more, then again without
  // a limit); closes the input and waits up to 1 s for queued events to reach the consumer.
  // No `worker_failed` is given after it begins. Any thread, more than once.
  void Close();
  // Forced end: kills the process group, waits up to 3 s for the end, closes the input, waits
  // up to 1 s for queued events. Any thread, more than once.
  void Kill();

  // The device or peer the worker talks to, named in the text of an end at the memory ceiling;
  // empty (the start) for none. Any thread.
  void SetPeer(std::string peer);
  // The device budget the worker's frames take from from now on (null: none). Past it a frame
  // is read past and every request in flight fails with the budget's refusal; the worker
  // goes on. Any thread.
  void SetBudget(std::shared_ptr<DeviceBudget> budget);

  bool Alive() const;
  // Whether the process has ended (and been reaped, both outputs read to their end) and its exit
  // code: -1 when it has none (ended by a signal); 0 while it runs.
  std::pair<bool, int> Exited() const;
  int Pid() const { return child_->PID(); }
  // Events dropped so far because the inbox was full (the oldest first).
  uint64_t DroppedEvents() const;
  // Set when the process has ended and both outputs have reached their end.
  const base::Latch& Done() const { return done_; }

 private:
  friend class Call;
  struct InboxItem {
    pyjson::ObjectPtr frame;
    bool event = false;
    bool end = false;
    std::string failure;
    size_t bytes = 0;  // the event's frame or line
    Lease lease;       // of the device budget, while the frame waits and is handed on
  };
  class Inbox;
  struct InboxEnd {
    bool end_item = false;
    bool diagnostics = false;
  };

  Worker(std::unique_ptr<platform::PipedChild> child, std::string program, EventFunc on_event,
         LogFunc log);
  void ReadFrames();
  void ReadDiagnostics();
  void WaitExit();
  void Dispatch();
  void WriteFrames();
  void Deliver(const pyjson::ObjectPtr& event);
  // Hands an item to the dispatcher through the inbox.
  void Enqueue(InboxItem item);
  // Hands a reply to the request waiting for it; a reply nobody waits for is dropped.
  void Route(pyjson::ObjectPtr reply, Lease lease = {});
  // Fails every request in flight with the text; the worker goes on.
  void FailPending(const std::string& text);
  void End(std::string failure);
  void Forget(const std::string& id);
  void KillProcess() { child_->Kill(); }
  // The inbox closes once the end item has been handled and the diagnostics have ended, so a
  // last line of standard error that arrives after the output's end is still delivered.
  void Finished(bool InboxEnd::*part);

  std::unique_ptr<platform::PipedChild> child_;
  const std::string program_;
  EventFunc on_event_;
  LogFunc log_;
  std::unique_ptr<Inbox> inbox_;
  // Items pushed to the inbox that the dispatcher has not finished handling.
  std::atomic<int64_t> undelivered_{0};
  base::Queue<std::shared_ptr<detail::CallState>> writes_;

  mutable std::mutex mu_;  // pending_, closing_, exited_, exit_code_, peer_
  std::map<std::string, std::shared_ptr<detail::CallState>, std::less<>> pending_;
  bool closing_ = false;
  bool exited_ = false;
  int exit_code_ = 0;
  std::string peer_;
  std::atomic<std::shared_ptr<DeviceBudget>> budget_;

  std::mutex end_mu_;
  InboxEnd ended_;

  base::Latch output_ended_;
  base::Latch errors_ended_;
  base::Latch done_;
  base::Latch drained_;

  std::thread reader_;
  std::thread diagnostics_;
  std::thread waiter_;
  std::thread dispatcher_;
  std::thread writer_;
};

}  // namespace native
