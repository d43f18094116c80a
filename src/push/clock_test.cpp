#include "push/clock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/latch.h"
#include "push/test_util.h"

namespace push {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

TEST(WallClock, RunsTimersByDeadlineAndStopsPendingOnes) {
  WallClock clock;
  std::mutex mu;
  std::vector<std::string> ran;
  base::Latch done;
  auto record = [&](const char* name) {
    std::lock_guard lock(mu);
    ran.push_back(name);
  };
  TimerPtr late = clock.AfterFunc(40ms, [&] {
    record("late");
    done.Set();
  });
  TimerPtr stopped = clock.AfterFunc(20ms, [&] { record("stopped"); });
  TimerPtr early = clock.AfterFunc(5ms, [&] { record("early"); });
  EXPECT_TRUE(stopped->Stop());
  EXPECT_FALSE(stopped->Stop());
  ASSERT_TRUE(done.WaitFor(5s));
  EXPECT_FALSE(late->Stop());
  std::lock_guard lock(mu);
  EXPECT_THAT(ran, ElementsAre("early", "late"));
}

// The clock's thread waits for its first deadline; stopping that timer while it waits, and
// arming others that wake it, must not make it read the entry that is gone.
TEST(WallClock, StoppingTheTimerItWaitsForWhileOthersArrive) {
  WallClock clock;
  for (int round = 0; round < 50; ++round) {
    TimerPtr far = clock.AfterFunc(1h, [] {});
    std::this_thread::sleep_for(1ms);  // the thread is now waiting for `far`, most rounds
    EXPECT_TRUE(far->Stop());
    base::Latch ran;
    TimerPtr near = clock.AfterFunc(1ms, [&] { ran.Set(); });
    ASSERT_TRUE(ran.WaitFor(5s));
  }
}

TEST(WallClock, DestructionDropsPendingTimers) {
  auto held = std::make_shared<int>(1);
  TimerPtr timer;
  {
    WallClock clock;
    timer = clock.AfterFunc(1h, [held] {});
    EXPECT_EQ(held.use_count(), 2);
  }
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_FALSE(timer->Stop());
}

TEST(WallClock, LastOwnerMayLetGoInsideATimer) {
  auto clock = std::make_shared<WallClock>();
  base::Latch done;
  std::weak_ptr<WallClock> weak = clock;
  // The timer function holds the only reference: the clock ends on its own timer thread.
  WallClock* raw = clock.get();
  TimerPtr t = raw->AfterFunc(1ms, [owner = std::move(clock), &done] { done.Set(); });
  ASSERT_TRUE(done.WaitFor(5s));
  EXPECT_TRUE(testing::Eventually([&] { return weak.expired(); }));
  EXPECT_FALSE(t->Stop());
}

TEST(FakeClock, AdvanceRunsDueTimersInOrderAtTheirTimes) {
  FakeClock clock;
  const Clock::Time start = clock.Now();
  std::vector<std::pair<std::string, Clock::Duration>> ran;
  auto at = [&](const char* name) { ran.emplace_back(name, clock.Now() - start); };
  TimerPtr b = clock.AfterFunc(20ms, [&] { at("b"); });
  TimerPtr a = clock.AfterFunc(10ms, [&] {
    at("a");
    // Armed from a timer and due within the same advance: runs in it.
    clock.AfterFunc(5ms, [&] { at("a+5"); });
  });
  TimerPtr c = clock.AfterFunc(30ms, [&] { at("c"); });
  EXPECT_TRUE(c->Stop());
  clock.Advance(25ms);
  EXPECT_THAT(ran, ElementsAre(std::pair<std::string, Clock::Duration>{"a", 10ms},
                               std::pair<std::string, Clock::Duration>{"a+5", 15ms},
                               std::pair<std::string, Clock::Duration>{"b", 20ms}));
  EXPECT_EQ(clock.Now() - start, 25ms);
  EXPECT_EQ(clock.Pending(), 0u);
}

}  // namespace
}  // namespace push
