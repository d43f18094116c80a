// A one-way signal: set once, waited on by any number of tasks.
//
// Thread-safe: Set, IsSet and the waits may be called from any thread at any time. Once set it
// stays set; waits that start afterwards return at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace base {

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
  template <typename Rep, typename Period>
  bool WaitFor(std::chrono::duration<Rep, Period> timeout) const {
    return WaitUntil(Clock::now() + std::chrono::ceil<Clock::duration>(timeout));
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  bool set_ = false;
};

}  // namespace base
