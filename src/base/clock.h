// Time sources behind one interface, so that services can be tested with a clock moved by hand,
// and the wall-clock text used in records and answers.
#pragma once

#include <chrono>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/latch.h"

namespace base {

// Wall-clock time for timestamps, monotonic time for intervals and deadlines. Implementations
// are thread-safe.
class Clock {
 public:
  using WallTime = std::chrono::system_clock::time_point;
  using MonoTime = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual WallTime Now() const = 0;
  virtual MonoTime Monotonic() const = 0;

  // Waits until one of the signals is set or the clock's monotonic time reaches the deadline,
  // without polling: the index of the first set signal, or -1 at the deadline (base::WaitAny).
  // This default reads the deadline on the steady clock, which Monotonic must then be.
  virtual int WaitAny(std::span<const Latch* const> latches, MonoTime deadline) const;
  int WaitAny(std::initializer_list<const Latch*> latches, MonoTime deadline) const {
    return WaitAny(std::span<const Latch* const>(latches.begin(), latches.size()), deadline);
  }
  // The same for a time from now.
  int WaitFor(std::initializer_list<const Latch*> latches, std::chrono::nanoseconds d) const {
    return WaitAny(latches, Monotonic() + std::chrono::duration_cast<MonoTime::duration>(d));
  }
};

// The system's clocks.
class RealClock final : public Clock {
 public:
  WallTime Now() const override { return std::chrono::system_clock::now(); }
  MonoTime Monotonic() const override { return std::chrono::steady_clock::now(); }
};

// The process-wide real clock: the default for services that are handed no clock.
Clock& SystemClock();

// A clock that moves only when told. Both times start at the given points and Advance moves
// them together; SetNow moves the wall time alone (as a system clock change would). Its waits
// end when a signal is set or when Advance reaches their deadline; Sleepers tells a test how
// many waits are parked, so it can move the clock once the waiter is there.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(WallTime wall = WallTime(std::chrono::seconds(1'700'000'000)),
                     MonoTime mono = MonoTime(std::chrono::hours(1)))
      : wall_(wall), mono_(mono) {}

  WallTime Now() const override;
  MonoTime Monotonic() const override;
  void Advance(std::chrono::nanoseconds d);
  void SetNow(WallTime wall);
  using Clock::WaitAny;
  int WaitAny(std::span<const Latch* const> latches, MonoTime deadline) const override;

  // The waits parked now.
  size_t Sleepers() const;
  // Waits (in real time, at most the limit) until at least n waits are parked; the result says
  // whether they are.
  bool AwaitSleepers(size_t n, std::chrono::milliseconds limit) const;
  // The deadlines of the parked waits, earliest first.
  std::vector<MonoTime> Deadlines() const;

 private:
  struct Sleeper {
    Wakeup* wakeup;
    MonoTime deadline;
  };
  mutable std::mutex mu_;
  mutable std::condition_variable parked_;
  WallTime wall_;
  MonoTime mono_;
  mutable std::vector<Sleeper> sleepers_;
};

// "YYYY-MM-DDTHH:MM:SS+00:00" in UTC, with ".ffffff" (microseconds) before the offset when
// they are not zero. Time below a microsecond is dropped (rounded towards the past).
std::string ISOTime(Clock::WallTime t);

}  // namespace base
