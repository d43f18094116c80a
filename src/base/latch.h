// A one-way signal: set once, waited on by any number of tasks.
//
// Thread-safe: Set, IsSet and the waits may be called from any thread at any time. Once set it
// stays set; waits that start afterwards return at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <mutex>
#include <span>
#include <stop_token>
#include <vector>

namespace base {

// One waiter of a wait on several signals (WaitAny): woken by whichever signal (or clock) wakes
// it first. Its mutex is always the innermost lock taken.
class Wakeup {
 public:
  void Wake();
  // Waits until woken or the steady deadline passes; true when woken.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline);
  // Waits until woken.
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;
};

class Latch {
 public:
  using Clock = std::chrono::steady_clock;

  Latch() = default;
  Latch(const Latch&) = delete;
  Latch& operator=(const Latch&) = delete;

  // Sets the signal and wakes every waiter. True for the call that set it, false after.
  bool Set();
  bool IsSet() const;

  // Waits until set. With a stop token, also returns when stop is requested; the result says
  // whether the signal is set.
  void Wait() const;
  bool Wait(std::stop_token stop) const;
  // Waits until set or the deadline passes; true when set.
  bool WaitUntil(Clock::time_point deadline) const;

  // Registers a waiter to wake when the signal is set; false (nothing registered) when it is
  // set already. Every Watch is followed by an Unwatch before the waiter goes away.
  bool Watch(Wakeup* w) const;
  void Unwatch(Wakeup* w) const;

  template <typename Rep, typename Period>
  bool WaitFor(std::chrono::duration<Rep, Period> timeout) const {
    return WaitUntil(Clock::now() + std::chrono::ceil<Clock::duration>(timeout));
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  bool set_ = false;
  mutable std::vector<Wakeup*> watchers_;
};

// Waits until one of the signals is set or the steady deadline passes, without polling: the
// index of the first set signal in the list, or -1 at the deadline. Null entries are skipped.
int WaitAny(std::span<const Latch* const> latches, Latch::Clock::time_point deadline);
inline int WaitAny(std::initializer_list<const Latch*> latches, Latch::Clock::time_point deadline) {
  return WaitAny(std::span<const Latch* const>(latches.begin(), latches.size()), deadline);
}
// The index of the first set signal, or -1 when none is set.
int FirstSet(std::span<const Latch* const> latches);

}  // namespace base
