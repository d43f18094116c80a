// One-shot timers on one thread: each timer runs its function once its delay has passed on the
// monotonic clock, unless it is cancelled first. Functions run on the queue's thread, one at a
// time, outside the queue's lock, so they may arm or cancel timers themselves.
//
// Thread-safe. Close drops the pending timers, waits for a function that is running and joins
// the thread. A queue made without a thread runs due timers only when RunDue is called (tests
// with a hand-moved clock).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "base/clock.h"

namespace base {

class TimerQueue {
 public:
  using Id = uint64_t;

  // clock: whose Monotonic() decides when a timer is due (null: the system's). threaded: run
  // the timers on an own thread; otherwise only RunDue runs them.
  explicit TimerQueue(const Clock* clock = nullptr, bool threaded = true);
  ~TimerQueue();
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  // Arms a timer; its id (never 0). After Close the timer is dropped and 0 returned.
  Id After(std::chrono::nanoseconds delay, std::function<void()> fn);
  // Disarms a pending timer: true when it will not run; false when it has run, is running or
  // is unknown.
  bool Cancel(Id id);
  // The number of pending timers.
  size_t Pending();
  // Runs the due timers on the caller's thread, in due order; how many ran.
  size_t RunDue();
  // Makes the thread look at the clock again (after a hand-moved clock moved).
  void Wake();
  // Drops the pending timers and ends the thread, waiting for a running function. Once; later
  // calls return at once. Never from a timer's own function.
  void Close();

 private:
  using Key = std::pair<Clock::MonoTime, Id>;
  void Loop();
  // The function of the first due timer, removed; empty when none is due.
  std::function<void()> TakeDueLocked();

  const Clock* clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::function<void()>> timers_;
  std::map<Id, Clock::MonoTime> due_of_;
  Id next_ = 1;
  bool closed_ = false;
  bool woken_ = false;
  std::thread thread_;
};

}  // namespace base
