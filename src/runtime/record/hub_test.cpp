#include "runtime/record/hub.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "base/latch.h"

namespace runtime {
namespace {

using namespace std::chrono_literals;

// Records deliveries; the first delivery of a gate can be held until released.
class Recorder {
 public:
  Hub::Callback Callback() {
    return [this](const std::string& ied, const std::string& ref) {
      if (ref == "gate") {
        entered_.Set();
        release_.Wait();
      }
      if (ref == "throw") throw std::runtime_error("bad subscriber");
      std::lock_guard lock(mu_);
      got_.push_back(ied + "/" + ref);
      cv_.notify_all();
    };
  }
  // Waits for the gate's delivery to begin.
  void Entered() { ASSERT_TRUE(entered_.WaitFor(20s)); }
  void Release() { release_.Set(); }
  std::vector<std::string> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 20s, [&] { return got_.size() >= n; });
    return got_;
  }
  std::vector<std::string> Now() {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  base::Latch entered_, release_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> got_;
};

TEST(HubTest, RepeatsWhileBusyAreDeliveredOnce) {
  Hub hub;
  Recorder r;
  auto cancel = hub.Subscribe(r.Callback());
  hub.Notify("i", "gate");
  r.Entered();
  for (int i = 0; i < 1000; i++) hub.Notify("i", "A");
  hub.Notify("i", "gate-done");
  r.Release();
  EXPECT_EQ(r.WaitFor(3), (std::vector<std::string>{"i/gate", "i/A", "i/gate-done"}));
  cancel();
}

// A batch of one IED's changes reaches every subscriber in order, repeats of a change still
// waiting counted once, as the same Notify calls one by one would.
TEST(HubTest, NotifyAllIsNotifyInOrder) {
  Hub hub;
  Recorder a, b;
  auto cancel_a = hub.Subscribe(a.Callback());
  auto cancel_b = hub.Subscribe(b.Callback());
  b.Release();  // only the first subscriber is held at the gate
  hub.Notify("i", "gate");
  a.Entered();
  hub.NotifyAll("i", {"A", "B", "A", "C"});
  hub.NotifyAll("i", {});
  a.Release();
  const std::vector<std::string> want = {"i/gate", "i/A", "i/B", "i/C"};
  EXPECT_EQ(a.WaitFor(4), want);
  EXPECT_EQ(b.WaitFor(4), want);
  cancel_a();
  cancel_b();
}

TEST(HubTest, OverflowGivesOneEmptyChange) {
  Hub hub;
  Recorder r;
  auto cancel = hub.Subscribe(r.Callback());
  hub.Notify("i", "gate");
  r.Entered();
  for (int i = 0; i < 4097; i++) hub.Notify("i", std::to_string(i));
  r.Release();
  r.WaitFor(2);
  hub.Notify("i", "end");  // nothing of the 4097 comes between
  EXPECT_EQ(r.WaitFor(3), (std::vector<std::string>{"i/gate", "/", "i/end"}));
  cancel();
}

TEST(HubTest, QueueOf4096IsNoOverflow) {
  Hub hub;
  Recorder r;
  auto cancel = hub.Subscribe(r.Callback());
  hub.Notify("i", "gate");
  r.Entered();
  for (int i = 0; i < 4096; i++) hub.Notify("i", std::to_string(i));
  r.Release();
  const auto got = r.WaitFor(4097);
  ASSERT_EQ(got.size(), 4097u);
  EXPECT_EQ(got[1], "i/0");
  EXPECT_EQ(got.back(), "i/4095");
  cancel();
}

TEST(HubTest, ChangeDuringItsOwnPassIsDeliveredAgain) {
  Hub hub;
  Recorder r;
  auto cancel = hub.Subscribe(r.Callback());
  hub.Notify("i", "gate");
  r.Entered();
  hub.Notify("i", "A");  // still pending: queued once
  r.Release();
  r.WaitFor(2);
  hub.Notify("i", "A");  // its pass is over: delivered again
  EXPECT_EQ(r.WaitFor(3), (std::vector<std::string>{"i/gate", "i/A", "i/A"}));
  cancel();
}

TEST(HubTest, ThrowingCallbackIsLoggedAndDeliveryGoesOn) {
  std::mutex mu;
  std::vector<std::string> log;
  Hub hub([&](const std::string& line) {
    std::lock_guard lock(mu);
    log.push_back(line);
  });
  Recorder r;
  auto cancel = hub.Subscribe(r.Callback());
  hub.Notify("i", "gate");
  r.Entered();
  hub.Notify("i", "throw");
  hub.Notify("i", "after");
  r.Release();
  EXPECT_EQ(r.WaitFor(2), (std::vector<std::string>{"i/gate", "i/after"}));
  std::lock_guard lock(mu);
  EXPECT_EQ(log, std::vector<std::string>{"value hub subscriber failed: bad subscriber"});
  cancel();
}

TEST(HubTest, CancelTwiceAndNoDeliveryAfterIt) {
  Hub hub;
  Recorder a, b;
  auto cancel_a = hub.Subscribe(a.Callback());
  auto cancel_b = hub.Subscribe(b.Callback());
  hub.Notify("", "");  // a full refresh reaches everyone
  EXPECT_EQ(a.WaitFor(1), std::vector<std::string>{"/"});
  EXPECT_EQ(b.WaitFor(1), std::vector<std::string>{"/"});
  cancel_a();
  cancel_a();
  hub.Notify("i", "x");
  EXPECT_EQ(b.WaitFor(2), (std::vector<std::string>{"/", "i/x"}));
  EXPECT_EQ(a.Now(), std::vector<std::string>{"/"});
  // A new subscriber after a cancelled one works as well.
  Recorder c;
  auto cancel_c = hub.Subscribe(c.Callback());
  hub.Notify("i", "y");
  EXPECT_EQ(c.WaitFor(1), std::vector<std::string>{"i/y"});
  cancel_b();
  cancel_c();
}

TEST(HubTest, CancelFromTheCallbackAndHubEndWithSubscribers) {
  auto hub = std::make_unique<Hub>();
  std::function<void()> cancel;
  base::Latch called;
  cancel = hub->Subscribe([&](const std::string&, const std::string&) {
    cancel();
    called.Set();
  });
  Recorder r;
  hub->Subscribe(r.Callback());
  hub->Notify("i", "a");
  ASSERT_TRUE(called.WaitFor(20s));
  r.WaitFor(1);
  hub.reset();  // joins every delivery thread
}

}  // namespace
}  // namespace runtime
