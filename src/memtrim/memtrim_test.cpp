#include "memtrim/memtrim.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace memtrim {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The delay is scaled down from 2 s; the gaps between calls are well below it.
constexpr auto kDelay = 400ms;

struct Recorder {
  std::atomic<int> count = 0;
  std::atomic<Clock::rep> last = 0;
  std::function<void()> Fn() {
    return [this] {
      count++;
      last = Clock::now().time_since_epoch().count();
    };
  }
  Clock::duration SinceLast(Clock::time_point t) const {
    return Clock::time_point(Clock::duration(last.load())) - t;
  }
};

TEST(TrimmerTest, BurstOfCallsGivesOneTrimAfterTheLast) {
  Recorder r;
  Trimmer trimmer(kDelay, r.Fn());
  Clock::time_point last_call;
  Clock::duration longest_gap{};
  for (int i = 0; i < 10; i++) {
    // The trimmer's delay runs from its own reading inside Soon, which a busy machine may take a
    // while to return from (the first call starts its thread): it lies between these two.
    const auto before = Clock::now();
    trimmer.Soon();
    const auto after = Clock::now();
    if (i > 0) longest_gap = std::max(longest_gap, after - last_call);
    last_call = before;
    std::this_thread::sleep_for(kDelay / 4);
  }
  std::this_thread::sleep_for(kDelay * 3);
  // A machine that stalled a whole delay between two calls ends the burst there, so a trim
  // in between is right; otherwise the burst gives exactly one.
  if (longest_gap < kDelay) {
    EXPECT_EQ(r.count, 1);
  } else {
    EXPECT_GE(r.count, 1);
  }
  EXPECT_GE(r.SinceLast(last_call), kDelay);
}

TEST(TrimmerTest, HoldBlocksTheTrimUntilReleased) {
  Recorder r;
  Trimmer trimmer(kDelay, r.Fn());
  auto release = trimmer.Hold();
  auto second = trimmer.Hold();
  trimmer.Soon();
  std::this_thread::sleep_for(kDelay * 2);
  EXPECT_EQ(r.count, 0);  // fired during the hold: nothing, and not armed again
  second();
  release();
  release();  // counts once: the hold count is back to 0, not -1
  auto released_at = Clock::now();
  std::this_thread::sleep_for(kDelay * 3);
  EXPECT_EQ(r.count, 1);
  EXPECT_GE(r.SinceLast(released_at), kDelay);

  // With the count at 0 (not below), a new hold still blocks.
  auto third = trimmer.Hold();
  trimmer.Soon();
  std::this_thread::sleep_for(kDelay * 2);
  EXPECT_EQ(r.count, 1);
  third();
  std::this_thread::sleep_for(kDelay * 3);
  EXPECT_EQ(r.count, 2);
}

// A prompt trim is made at once on the trimmer's thread, not put off by the Soon calls that
// follow it, and calls while one runs give one more after it; a hold still wins.
TEST(TrimmerTest, PromptTrimsAtOnceAndIsNotPutOff) {
  std::atomic<bool> gate_closed = false;
  std::atomic<Clock::rep> first = 0;
  Recorder r;
  Trimmer trimmer(kDelay, [&, fn = r.Fn()] {
    fn();
    Clock::rep none = 0;
    first.compare_exchange_strong(none, Clock::now().time_since_epoch().count());
    while (gate_closed) std::this_thread::sleep_for(1ms);
  });
  const auto asked = Clock::now();
  trimmer.Prompt();
  Clock::time_point last_soon;
  for (int i = 0; i < 8; i++) {
    trimmer.Soon();
    last_soon = Clock::now();
    std::this_thread::sleep_for(kDelay / 8);
  }
  std::this_thread::sleep_for(kDelay / 4);
  // Put off by the Soon calls, it would come a whole delay after the last of them.
  ASSERT_GE(r.count, 1);
  EXPECT_LT(Clock::time_point(Clock::duration(first.load())), last_soon + kDelay);
  EXPECT_GE(Clock::time_point(Clock::duration(first.load())), asked);
  std::this_thread::sleep_for(kDelay * 3);  // the Soon calls give one trim of their own
  const int before = r.count;

  gate_closed = true;
  trimmer.Prompt();
  while (r.count == before) std::this_thread::sleep_for(1ms);
  for (int i = 0; i < 5; i++) trimmer.Prompt();  // while it runs
  gate_closed = false;
  std::this_thread::sleep_for(kDelay * 2);
  EXPECT_EQ(r.count, before + 2);

  auto release = trimmer.Hold();
  trimmer.Prompt();
  std::this_thread::sleep_for(kDelay);
  EXPECT_EQ(r.count, before + 2);
  release();
  std::this_thread::sleep_for(kDelay * 3);
  EXPECT_EQ(r.count, before + 3);
}

TEST(TrimmerTest, ProcessWideFunctionsWork) {
  auto release = Hold();
  Soon();
  Prompt();
  release();
}

TEST(TrimmerTest, NowTrimsAtOnceUnlessHeld) {
  Recorder r;
  Trimmer trimmer(kDelay, r.Fn());
  trimmer.Now();
  EXPECT_EQ(r.count, 1);  // in the caller's thread, before Now returns
  auto release = trimmer.Hold();
  trimmer.Now();
  EXPECT_EQ(r.count, 1);
  release();
  trimmer.Now();
  EXPECT_GE(r.count, 2);
}

// A child of fork made while other threads keep asking for trims (the timer thread waking and
// waiting again) asks for trims of its own and ends: it never waits on a lock held by a thread
// it does not have.
TEST(ProcessTrimTest, AChildOfForkAsksForTrimsOfItsOwn) {
  std::atomic<bool> stop{false};
  std::jthread asking([&] {
    while (!stop) Soon();
  });
  for (int i = 0; i < 40; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      alarm(10);
      Soon();
      auto release = Hold();
      release();
      Now();
      _exit(0);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child " << i << " hung";
    std::this_thread::sleep_for(5ms);
  }
  stop = true;
}

}  // namespace
}  // namespace memtrim
