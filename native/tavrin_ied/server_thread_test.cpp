#include "tavrin_ied/server_thread.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "netio/clock.h"
#include "peertest/stall_meter.h"
#include "tavrin_ied/test_util.h"

namespace tavrin_ied {
namespace {

using std::chrono::milliseconds;

TEST(TurnDeadlineTest, Rules) {
  const uint64_t now_ms = 1'000'000;
  const uint64_t now_ns = now_ms * 1'000'000 + 300'000;
  struct Case {
    const char* name;
    uint64_t library_due, timer_due, last_library_due;
    uint64_t deadline_ns;
  };
  const Case cases[] = {
      {"idle: at most 50 ms", kNoDue, kNoDue, kNoDue, now_ns + 50'000'000},
      {"due beyond 50 ms", now_ms + 80, kNoDue, kNoDue, now_ns + 50'000'000},
      {"library due in 10 ms", now_ms + 10, kNoDue, kNoDue, (now_ms + 10) * 1'000'000},
      {"timer due first", now_ms + 10, now_ms + 4, kNoDue, (now_ms + 4) * 1'000'000},
      {"overdue, newly", now_ms - 5, kNoDue, now_ms - 6, (now_ms - 5) * 1'000'000},
      {"overdue and unchanged: 1 ms", now_ms - 5, kNoDue, now_ms - 5, (now_ms + 1) * 1'000'000},
      {"unchanged but a timer is due", now_ms - 5, now_ms, now_ms - 5, (now_ms - 5) * 1'000'000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TurnDeadlineNs(now_ms, now_ns, c.library_due, c.timer_due, c.last_library_due),
              c.deadline_ns)
        << c.name;
  }
}

TEST(ServerThreadTest, FastTicksAndTimersWithoutTheThread) {
  ServerThread thread;  // not started: the timer rules alone
  const uint64_t now = netio::NowMs();
  EXPECT_EQ(thread.TimerDue(now), kNoDue);
  thread.RequestFastTicks(20);
  EXPECT_EQ(thread.TimerDue(now), now + 1);
  EXPECT_EQ(thread.TimerDue(now + 25), kNoDue) << "fast ticks end after 20 ms";
}

// A driver whose sockets never become readable; it records when the thread turned.
class FakeServer {
 public:
  ServerDriver Driver(std::vector<uint64_t> goose_times = {}) {
    ServerDriver d;
    d.fill_handle_set = [this](netio::HandleSet& set) { set.Add(pipe_.read_fd()); };
    d.process_incoming = [] {};
    d.run_periodic_tasks = [this](uint64_t now) {
      std::lock_guard lock(mutex_);
      turns_.push_back(now);
    };
    d.library_due = [this](uint64_t) { return library_due_.load(); };
    d.goose_times = [goose_times] { return goose_times; };
    return d;
  }

  // Turns at or after `from` (ms since the epoch).
  std::vector<uint64_t> TurnsSince(uint64_t from) {
    std::lock_guard lock(mutex_);
    std::vector<uint64_t> out;
    for (uint64_t t : turns_) {
      if (t >= from) out.push_back(t);
    }
    return out;
  }

  std::atomic<uint64_t> library_due_{kNoDue};

 private:
  test::Pipe pipe_;
  std::mutex mutex_;
  std::vector<uint64_t> turns_;
};

TEST(ServerThreadTest, IdleTurnsEvery50Ms) {
  FakeServer server;
  ServerThread thread;
  thread.Start(server.Driver());
  const uint64_t from = netio::NowMs();
  std::this_thread::sleep_for(milliseconds(500));
  thread.Stop();
  const size_t turns = server.TurnsSince(from).size();
  // About ten turns; the bounds leave room for a loaded machine.
  EXPECT_GE(turns, 5u);
  EXPECT_LE(turns, 13u);
}

TEST(ServerThreadTest, WakesForLibraryDueTimesFastTicksAndGooseTimers) {
  FakeServer server;
  ServerThread thread;
  thread.Start(server.Driver({4, 1000, 4, 0}));
  std::this_thread::sleep_for(milliseconds(60));
  // The windows below are the thread's own times. On a loaded machine the time that the machine
  // kept the threads from running comes on top: a turn is looked for until the window's end
  // plus that time, and a tick is allowed for each millisecond of it.
  const auto turned_within = [&](uint64_t from, uint64_t lo, uint64_t hi,
                                 const peertest::StallMeter& stalls) {
    for (;;) {
      const uint64_t now = netio::NowMs();
      const uint64_t until = from + hi + static_cast<uint64_t>(stalls.stalled().count());
      for (uint64_t t : server.TurnsSince(from)) {
        if (t >= from + lo && t < until) return true;
      }
      if (now >= until) return false;
      std::this_thread::sleep_for(milliseconds(1));
    }
  };

  // Fast ticks: a turn about every millisecond for 20 ms.
  const peertest::StallMeter fast_stalls;
  uint64_t from = netio::NowMs();
  thread.RequestFastTicks(20);
  std::this_thread::sleep_for(milliseconds(40));
  EXPECT_GE(server.TurnsSince(from).size() + static_cast<size_t>(fast_stalls.stalled().count()),
            8u);

  // A due time of the library 15 ms ahead is met well before the 50 ms turn.
  std::this_thread::sleep_for(milliseconds(60));
  const peertest::StallMeter due_stalls;
  from = netio::NowMs();
  server.library_due_ = from + 15;
  thread.Wake();
  std::this_thread::sleep_for(milliseconds(45));
  EXPECT_TRUE(turned_within(from, 15, 40, due_stalls));
  server.library_due_ = kNoDue;

  // A GOOSE send arms MinTime and MaxTime: a turn about 4 ms later.
  std::this_thread::sleep_for(milliseconds(60));
  const peertest::StallMeter goose_stalls;
  from = netio::NowMs();
  thread.AddGooseTimers();
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_TRUE(turned_within(from, 4, 25, goose_stalls));
  thread.Stop();
  EXPECT_FALSE(thread.running());
  thread.Stop();  // twice is harmless
}

TEST(ServerThreadTest, OverdueLibraryTimeDoesNotSpin) {
  FakeServer server;
  server.library_due_ = netio::NowMs() - 100;  // left in the past by the library
  ServerThread thread;
  thread.Start(server.Driver());
  const uint64_t from = netio::NowMs();
  std::this_thread::sleep_for(milliseconds(100));
  thread.Stop();
  // One turn per millisecond at most, not thousands.
  EXPECT_LE(server.TurnsSince(from).size(), 130u);
  EXPECT_GE(server.TurnsSince(from).size(), 20u);
}

}  // namespace
}  // namespace tavrin_ied
