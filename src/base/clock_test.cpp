#include "base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace base {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

TEST(ClockTest, FakeClockMovesOnlyWhenTold) {
  FakeClock clock(Clock::WallTime(100s));
  const auto mono = clock.Monotonic();
  EXPECT_EQ(clock.Now(), Clock::WallTime(100s));
  clock.Advance(1500ms);
  EXPECT_EQ(clock.Now(), Clock::WallTime(101500ms));
  EXPECT_EQ(clock.Monotonic() - mono, 1500ms);
  clock.SetNow(Clock::WallTime(5s));
  EXPECT_EQ(clock.Now(), Clock::WallTime(5s));
  EXPECT_EQ(clock.Monotonic() - mono, 1500ms);

  Clock& real = SystemClock();
  const auto before = real.Monotonic();
  EXPECT_GE(real.Monotonic(), before);
}

TEST(ClockTest, ISOTime) {
  struct Case {
    Clock::WallTime t;
    const char* want;
  };
  const Case cases[] = {
      {Clock::WallTime(0s), "1970-01-01T00:00:00+00:00"},
      {Clock::WallTime(1'709'210'096s + 123456us), "2024-02-29T12:34:56.123456+00:00"},
      {Clock::WallTime(1'709'210'096s + 1us), "2024-02-29T12:34:56.000001+00:00"},
      // Below a microsecond is dropped, never rounded up.
      {Clock::WallTime(1'709'210'096s + 999ns), "2024-02-29T12:34:56+00:00"},
      {Clock::WallTime(1'709'210'096s + 999'999'999ns), "2024-02-29T12:34:56.999999+00:00"},
      {Clock::WallTime(-1us), "1969-12-31T23:59:59.999999+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(ISOTime(c.t), c.want);
}

TEST(ClockTest, FakeClockWaitEndsWhenAdvancedPastItsDeadline) {
  FakeClock clock;
  Latch stop;
  std::atomic<int> result = 99;
  std::thread waiter([&] { result = clock.WaitFor({&stop}, 2s); });
  ASSERT_TRUE(clock.AwaitSleepers(1, 5s));
  EXPECT_EQ(clock.Deadlines().front(), clock.Monotonic() + 2s);
  clock.Advance(1999ms);
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(result, 99);  // not yet
  clock.Advance(1ms);
  waiter.join();
  EXPECT_EQ(result, -1);
  EXPECT_EQ(clock.Sleepers(), 0u);
  // A deadline already passed does not wait at all.
  EXPECT_EQ(clock.WaitAny({&stop}, clock.Monotonic()), -1);
}

TEST(ClockTest, FakeClockWaitEndsWhenASignalIsSet) {
  FakeClock clock;
  Latch stop, lost;
  std::atomic<int> result = 99;
  std::thread waiter([&] { result = clock.WaitFor({&lost, &stop}, 1h); });
  ASSERT_TRUE(clock.AwaitSleepers(1, 5s));
  stop.Set();
  waiter.join();
  EXPECT_EQ(result, 1);
  EXPECT_EQ(clock.Sleepers(), 0u);
  lost.Set();
  EXPECT_EQ(clock.WaitFor({&lost, &stop}, 1h), 0);
}

TEST(ClockTest, RealClockWaitsOnTheSteadyClock) {
  RealClock clock;
  Latch never;
  EXPECT_EQ(clock.WaitFor({&never}, 5ms), -1);
}

}  // namespace
}  // namespace base
