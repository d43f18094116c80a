// The time source of the push channel: a monotonic "now" and one-shot timers, behind one
// interface so that throttling, periodic refresh and client expiry can be tested with a clock
// moved by hand.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace push {

// A pending one-shot timer.
class Timer {
 public:
  virtual ~Timer() = default;
  // Cancels the timer; true when it was still pending (its function will not run). Dropping a
  // Timer does not cancel it.
  virtual bool Stop() = 0;
};
using TimerPtr = std::unique_ptr<Timer>;

// Thread-safe. AfterFunc runs fn once, after d, on a task that is not the caller's; fn must
// not assume any lock of the caller is held.
class Clock {
 public:
  using Time = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  virtual TimerPtr AfterFunc(Duration d, std::function<void()> fn) = 0;
  virtual Time Now() const = 0;
};

// The real clock. Every timer of one WallClock runs on its single timer thread, in deadline
// order, so timer functions must be short. Destroying the clock cancels what is still pending
// and waits for a running function (unless the destructor runs on the timer thread itself).
class WallClock final : public Clock {
 public:
  WallClock();
  ~WallClock() override;
  WallClock(const WallClock&) = delete;
  WallClock& operator=(const WallClock&) = delete;

  TimerPtr AfterFunc(Duration d, std::function<void()> fn) override;
  Time Now() const override { return std::chrono::steady_clock::now(); }

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::thread thread_;
};

// A clock that moves only when told. Advance runs the timers that fall due, in deadline order
// (then in arming order), on the calling thread and without any lock of the clock held; a
// timer armed by such a function runs in the same call when it falls due too.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(Time start = Time(std::chrono::hours(1))) : now_(start) {}

  TimerPtr AfterFunc(Duration d, std::function<void()> fn) override;
  Time Now() const override;
  void Advance(Duration d);
  // How many timers are pending.
  size_t Pending() const;

  struct Entry {
    Time due;
    uint64_t seq;
    std::function<void()> fn;
  };

 private:
  class FakeTimer;
  bool Cancel(uint64_t seq);

  mutable std::mutex mu_;
  Time now_;
  uint64_t next_seq_ = 0;
  std::vector<Entry> pending_;
};

}  // namespace push
