// The server thread: the one thread that does all network and timing work of the IEC 61850
// server. It waits until a client socket is readable, it is woken or something falls due, lets
// the server process incoming data and run its periodic tasks (reports, control time-outs, GOOSE
// retransmission), and computes when it must turn next. An idle server turns every 50 ms.
//
// Wake-up rules for one turn at time now (ms):
//   due = min(library due, timer due); the thread sleeps until due, but at most 50 ms;
//   when the library left an overdue time unchanged since the last turn (and no timer is due),
//   it sleeps 1 ms instead of turning again at once.
// Timer due: the earliest GOOSE timer after the last turn, or now + 1 while fast ticks are on
// (requested, or for 20 ms after a TCP send that left bytes behind).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "netio/handle_set.h"
#include "tavrin_ied/platform.h"

namespace tavrin_ied {

inline constexpr uint64_t kNoDue = std::numeric_limits<uint64_t>::max();

// What the thread drives; every function is called on the server thread only, except
// goose_times, which runs on whichever thread sent a GOOSE frame.
struct ServerDriver {
  // Adds the listener and the connections to the set.
  std::function<void(netio::HandleSet& set)> fill_handle_set;
  std::function<void()> process_incoming;
  std::function<void(uint64_t now_ms)> run_periodic_tasks;
  // When the server must run its periodic tasks next (ms since the epoch), or kNoDue.
  std::function<uint64_t(uint64_t now_ms)> library_due;
  // MinTime and MaxTime (ms) of every GOOSE control block that publishes, in block order; empty
  // function: none.
  std::function<std::vector<uint64_t>()> goose_times;
};

// The deadline of one turn in ns since the epoch (see the file comment).
uint64_t TurnDeadlineNs(uint64_t now_ms, uint64_t now_ns, uint64_t library_due, uint64_t timer_due,
                        uint64_t last_library_due);

// Process-wide timing, prepared once at start-up and restored at exit. Waits here sleep to the
// nanosecond, so there is no throttling to lift and no system timer to raise; when the probe finds
// no precise waiter, `errors` gets a note that the 1 ms timer is used.
void PrepareProcessTiming(std::FILE* errors);
void RestoreTimerPeriod();

class ServerThread {
 public:
  ServerThread() = default;
  // Stops the thread.
  ~ServerThread();
  ServerThread(const ServerThread&) = delete;
  ServerThread& operator=(const ServerThread&) = delete;

  // Creates the waiter, installs the send hook and starts the thread; does nothing while it
  // runs. Throws std::runtime_error("Unable to create the IED server wake-up socket") and the
  // system's error when the thread cannot be made.
  void Start(ServerDriver driver);
  // Ends the thread and waits for it, then removes the send hook and frees the waiter. Timers
  // and fast ticks are kept for a later Start.
  void Stop();
  bool running() const { return run_.load(); }

  // Makes the thread recompute its deadline at once; does nothing on the thread itself.
  void Wake();
  // Keeps the thread turning every millisecond for `ms` from now.
  void RequestFastTicks(uint64_t ms);
  // Arms timers at now + each GOOSE MinTime and MaxTime (at most 16 distinct non-zero values),
  // then wakes the thread. The send hook while the thread runs.
  void AddGooseTimers();

  // The timer due for a turn at `now_ms` (see the file comment); drops timers at or before the
  // last turn. Public for tests.
  uint64_t TimerDue(uint64_t now_ms);
  // Turns since Start (for tests and benchmarks).
  uint64_t turns() const { return turns_.load(); }

 private:
  void Run();

  ServerDriver driver_;
  std::unique_ptr<SocketWaiter> waiter_;
  std::atomic<bool> run_{false};
  std::atomic<std::thread::id> thread_id_{};
  std::atomic<uint64_t> turns_{0};
  std::thread thread_;

  std::mutex mutex_;  // guards the three below
  std::multiset<uint64_t> timers_;
  uint64_t fast_until_ = 0;
  uint64_t last_pass_ = 0;
};

}  // namespace tavrin_ied
