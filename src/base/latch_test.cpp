#include "base/latch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(LatchTest, WaitForTimesOutUntilSet) {
  Latch latch;
  EXPECT_FALSE(latch.IsSet());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(latch.WaitFor(20ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
  EXPECT_TRUE(latch.Set());
  EXPECT_FALSE(latch.Set());
  EXPECT_TRUE(latch.IsSet());
  EXPECT_TRUE(latch.WaitFor(0ms));
  latch.Wait();
}

TEST(LatchTest, SetWakesEveryWaiter) {
  Latch latch;
  std::atomic<int> woken = 0;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      if (latch.WaitFor(1h)) ++woken;
    });
  }
  waiters.emplace_back([&] {
    latch.Wait();
    ++woken;
  });
  std::this_thread::sleep_for(10ms);
  std::thread setter([&] { latch.Set(); });
  setter.join();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken, 4);
}

TEST(LatchTest, StopTokenEndsWaitUnset) {
  Latch latch;
  bool result = true;
  std::jthread waiter([&](std::stop_token st) { result = latch.Wait(st); });
  std::this_thread::sleep_for(10ms);
  waiter.request_stop();
  waiter.join();
  EXPECT_FALSE(result);
  latch.Set();
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_TRUE(latch.Wait(stopped.get_token()));
}

TEST(LatchTest, WaitAnyWakesOnWhicheverSignalIsSet) {
  Latch a, b;
  // Neither set: the deadline ends the wait.
  EXPECT_EQ(WaitAny({&a, nullptr, &b}, Latch::Clock::now() + 10ms), -1);
  // Set before the wait: at once, whatever the deadline.
  b.Set();
  EXPECT_EQ(WaitAny({&a, &b}, Latch::Clock::now() + 1h), 1);
  // Set while waiting, from another thread; a second wait on the same signals still works
  // (the first wait unregistered itself).
  Latch c;
  std::thread setter([&] {
    std::this_thread::sleep_for(10ms);
    c.Set();
  });
  EXPECT_EQ(WaitAny({&c, &a}, Latch::Clock::now() + 1h), 0);
  setter.join();
  EXPECT_EQ(FirstSet(std::vector<const Latch*>{&a, &c}), 1);
}

TEST(LatchTest, ManyWaitersOnOneSignalAllWake) {
  Latch shared, other;
  std::atomic<int> woken = 0;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 8; ++i) {
    waiters.emplace_back([&] {
      if (WaitAny({&other, &shared}, Latch::Clock::now() + 1h) == 1) ++woken;
    });
  }
  std::this_thread::sleep_for(10ms);
  shared.Set();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken, 8);
}

}  // namespace
}  // namespace base
