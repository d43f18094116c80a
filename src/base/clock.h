// Time sources behind one interface, so that services can be tested with a clock moved by hand,
// and the wall-clock text used in records and answers.
#pragma once

#include <chrono>
#include <mutex>
#include <string>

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
// them together; SetNow moves the wall time alone (as a system clock change would).
class FakeClock final : public Clock {
 public:
  explicit FakeClock(WallTime wall = WallTime(std::chrono::seconds(1'700'000'000)),
                     MonoTime mono = MonoTime(std::chrono::hours(1)))
      : wall_(wall), mono_(mono) {}

  WallTime Now() const override;
  MonoTime Monotonic() const override;
  void Advance(std::chrono::nanoseconds d);
  void SetNow(WallTime wall);

 private:
  mutable std::mutex mu_;
  WallTime wall_;
  MonoTime mono_;
};

// "YYYY-MM-DDTHH:MM:SS+00:00" in UTC, with ".ffffff" (microseconds) before the offset when
// they are not zero. Time below a microsecond is dropped (rounded towards the past).
std::string ISOTime(Clock::WallTime t);

}  // namespace base
