#include "labsetup/asker.h"

#include <gtest/gtest.h>

#include <condition_variable>

namespace labsetup {
namespace {

using namespace std::chrono_literals;

// An Ask whose answers the test releases; counts the questions and the most at once.
class Gate {
 public:
  bool Ask(const std::string& address, const std::string&) {
    std::unique_lock lock(mu_);
    ++asked_[address];
    ++in_flight_;
    most_ = std::max(most_, in_flight_);
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    --in_flight_;
    return address.back() == '1';
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void WaitInFlight(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return in_flight_ >= n; });
  }
  int Asked(const std::string& a) {
    std::lock_guard lock(mu_);
    return asked_[a];
  }
  int InFlight() {
    std::lock_guard lock(mu_);
    return in_flight_;
  }
  int Most() {
    std::lock_guard lock(mu_);
    return most_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int> asked_;
  int in_flight_ = 0, most_ = 0;
  bool open_ = false;
};

class LabAskerTest : public ::testing::Test {
 protected:
  LabAskerTest() {
    asker_.Ask = [this](const std::string& a, const std::string& s) { return gate_.Ask(a, s); };
    asker_.Now = [this] {
      std::lock_guard lock(clock_mu_);
      return now_;
    };
    asker_.Sleep = [this](std::chrono::milliseconds d) { Advance(d); };
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(clock_mu_);
    now_ += d;
  }
  // Waits (really) until the question has a fresh answer.
  void Settle(const Question& q) {
    while (!asker_.Answer(q.address, q.source).known) std::this_thread::sleep_for(1ms);
  }

  Gate gate_;
  std::mutex clock_mu_;
  Asker::Clock::time_point now_{};
  Asker asker_;
};

TEST_F(LabAskerTest, AnswersStayFreshForExactlyAMinute) {
  gate_.Open();
  const Question q{"10.0.0.1", "10.0.0.2"};
  EXPECT_FALSE(asker_.Answer(q.address, q.source).known);
  asker_.Start({q, q});  // twice in one list: asked once
  Settle(q);
  EXPECT_TRUE(asker_.Answer(q.address, q.source).used);
  EXPECT_EQ(gate_.Asked("10.0.0.1"), 1);

  Advance(60s);  // exactly 60 s old: fresh, not asked again
  EXPECT_TRUE(asker_.Answer(q.address, q.source).known);
  asker_.Start({q});
  EXPECT_EQ(gate_.Asked("10.0.0.1"), 1);

  Advance(1ns);  // a moment more: stale, and asked again
  EXPECT_FALSE(asker_.Answer(q.address, q.source).known);
  asker_.Start({q});
  Settle(q);
  EXPECT_EQ(gate_.Asked("10.0.0.1"), 2);
}

TEST_F(LabAskerTest, PendingQuestionsAreNotAskedTwiceAndWaitGivesUpAfterTenSeconds) {
  const Question q{"10.0.0.1", "10.0.0.2"};
  asker_.Start({q});
  gate_.WaitInFlight(1);
  asker_.Start({q});
  asker_.Wait({q});  // the fake clock runs 10 s of 50 ms pauses
  EXPECT_FALSE(asker_.Answer(q.address, q.source).known);
  EXPECT_EQ(gate_.Asked("10.0.0.1"), 1);
  gate_.Open();
  Settle(q);  // the answer is recorded when it comes
  EXPECT_TRUE(asker_.Answer(q.address, q.source).used);
  EXPECT_EQ(gate_.Asked("10.0.0.1"), 1);

  const auto before = now_;
  asker_.Wait({});
  EXPECT_EQ(now_, before);
}

TEST_F(LabAskerTest, ABatchAsksAtMost32AtOnce) {
  std::vector<Question> questions;
  for (int i = 0; i < 40; ++i)
    questions.push_back({"10.0.1." + std::to_string(i + 10), "10.0.1.2"});
  asker_.Start(questions);
  gate_.WaitInFlight(32);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(gate_.InFlight(), 32);
  gate_.Open();
  for (const Question& q : questions) Settle(q);
  EXPECT_EQ(gate_.Most(), 32);
}

TEST(LabSplit, ReadsTheAddressAndPrefix) {
  EXPECT_EQ(Split("192.168.1.0/24"), (std::pair<std::string, int>{"192.168.1.0", 24}));
  EXPECT_EQ(Split("192.168.1.7"), (std::pair<std::string, int>{"192.168.1.7", 0}));
  EXPECT_EQ(Split("192.168.1.7/x4"), (std::pair<std::string, int>{"192.168.1.7", 0}));
  EXPECT_EQ(Split("192.168.1.7/"), (std::pair<std::string, int>{"192.168.1.7", 0}));
}

}  // namespace
}  // namespace labsetup
