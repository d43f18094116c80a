#include "base/timers.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <string>
#include <vector>

namespace base {
namespace {

using std::chrono::milliseconds;

TEST(TimerQueueTest, RunsDueTimersInOrderUnlessCancelled) {
  FakeClock clock;
  TimerQueue q(&clock, false);
  std::vector<std::string> ran;
  q.After(milliseconds(200), [&] { ran.push_back("b"); });
  const auto a = q.After(milliseconds(100), [&] { ran.push_back("a"); });
  const auto c = q.After(milliseconds(300), [&] { ran.push_back("c"); });
  EXPECT_NE(a, 0u);
  EXPECT_EQ(q.RunDue(), 0u);
  clock.Advance(milliseconds(99));
  EXPECT_EQ(q.RunDue(), 0u);
  clock.Advance(milliseconds(1));
  EXPECT_EQ(q.RunDue(), 1u);
  EXPECT_FALSE(q.Cancel(a));  // already ran
  EXPECT_TRUE(q.Cancel(c));
  EXPECT_FALSE(q.Cancel(c));
  EXPECT_EQ(q.Pending(), 1u);
  clock.Advance(milliseconds(1000));
  EXPECT_EQ(q.RunDue(), 1u);
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b"}));
  // A function may arm another timer.
  q.After(milliseconds(0), [&] { q.After(milliseconds(0), [&] { ran.push_back("d"); }); });
  EXPECT_EQ(q.RunDue(), 2u);
  EXPECT_EQ(ran.back(), "d");
  q.Close();
  EXPECT_EQ(q.After(milliseconds(0), [] {}), 0u);
}

TEST(TimerQueueTest, ThreadRunsTimersWhenTheClockMoves) {
  FakeClock clock;
  TimerQueue q(&clock);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> ran;
  auto record = [&](int i) {
    return [&, i] {
      std::lock_guard lock(mu);
      ran.push_back(i);
      cv.notify_all();
    };
  };
  q.After(milliseconds(500), record(2));
  q.After(milliseconds(100), record(1));
  q.After(milliseconds(60000), record(3));
  clock.Advance(milliseconds(500));
  q.Wake();
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return ran.size() == 2; });
  }
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  EXPECT_EQ(q.Pending(), 1u);
  q.Close();  // drops the 60 s timer and joins
  EXPECT_EQ(q.Pending(), 0u);
  EXPECT_EQ(ran.size(), 2u);
}

TEST(TimerQueueTest, RealClockTimerFires) {
  TimerQueue q;
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;
  q.After(milliseconds(1), [&] {
    std::lock_guard lock(mu);
    fired = true;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return fired; });
  EXPECT_TRUE(fired);
}

}  // namespace
}  // namespace base
