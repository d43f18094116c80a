/*
 * Tests the warmer with a recording function in place of the SCL caches. Run works on its own
 * thread while the test replaces the project, signals and waits for the after-warm counter. The
 * list of computed IEDs then shows which sources were taken as changed.
 */
#include "runtime/run/start_warmer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/latch.h"

namespace runtime {
namespace {

using namespace std::chrono_literals;

// The warmer's thread calls back into this fixture, so each test keeps its thread in a local
// jthread, which is joined before the members go away.
class StartWarmerTest : public ::testing::Test {
 protected:
  // Waits for the n-th warm-up.
  bool WaitWarmups(int n) {
    // Gives up after 400 waits of 50 ms, about 20 seconds.
    for (int i = 0; i < 400 && warmups_ < n; i++) std::this_thread::sleep_for(50ms);
    return warmups_ >= n;
  }

  // Guards project_ and warmed_, which the test and the warmer's thread both use; warmups_ is
  // atomic instead.
  std::mutex mu_;
  pyjson::ObjectPtr project_;
  std::vector<std::string> warmed_;  // "id/name" per computation
  std::atomic<int> warmups_{0};
  StartWarmer warmer_{[this] {
                        std::lock_guard lock(mu_);
                        return project_;
                      },
                      1500ms,
                      [this](const pyjson::Object& ied) {
                        std::lock_guard lock(mu_);
                        warmed_.push_back(pyjson::Compact(*ied.Find("id")) + "/" +
                                          pyjson::Compact(*ied.Find("name")));
                      }};

  void SetProject(std::string_view json) {
    std::lock_guard lock(mu_);
    project_ = pyjson::Decode(json).AsObject();
  }
  // Empties the list as well, so each check sees only the computations since the last one.
  std::vector<std::string> Warmed() {
    std::lock_guard lock(mu_);
    auto out = warmed_;
    warmed_.clear();
    return out;
  }
};

TEST_F(StartWarmerTest, ABurstOfChangesGivesOneWarmUpOfChangedSources) {
  warmer_.SetAfterWarm([this] { warmups_++; });
  std::jthread run([this](std::stop_token stop) { warmer_.Run(stop); });
  SetProject(R"({"ieds":[{"id":"a","name":"A","source":"<SCL/>"},{"id":"b","name":"B","source":""},
                         "x",{"id":"c","name":"C","source":"<SCL v='1'/>"}]})");
  // Ten signals within about 200 ms, far less than the delay of 1500 ms, so they fall into one
  // quiet time.
  for (int i = 0; i < 10; i++) {
    warmer_.Signal();
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(WaitWarmups(1));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(warmups_.load(), 1);
  // "b" has an empty source and "x" is no object, so neither is computed. The inner quotes come
  // from Compact, which writes JSON text.
  EXPECT_EQ(Warmed(), (std::vector<std::string>{"\"a\"/\"A\"", "\"c\"/\"C\""}));

  // Unchanged sources are not computed again; a renamed IED and a changed source are.
  SetProject(R"({"ieds":[{"id":"a","name":"A2","source":"<SCL/>"},{"id":"b","name":"B","source":""},
                         {"id":"c","name":"C","source":"<SCL v='2'/>"}]})");
  warmer_.Signal();
  ASSERT_TRUE(WaitWarmups(2));
  // The new name makes a new key for "a", although its source is the same.
  EXPECT_EQ(Warmed(), (std::vector<std::string>{"\"a\"/\"A2\"", "\"c\"/\"C\""}));
  warmer_.Signal();
  // A warm-up that finds nothing to compute still calls the after-warm action, so the count rises.
  ASSERT_TRUE(WaitWarmups(3));
  EXPECT_TRUE(Warmed().empty());
  run.request_stop();
}

// Sources held as one shared text (as an import of a station file gives them) are remembered as
// that text, not as a copy per IED; an equal text in other storage counts as unchanged.
TEST_F(StartWarmerTest, SharedSourcesAreRememberedWithoutACopy) {
  warmer_.SetAfterWarm([this] { warmups_++; });
  std::jthread run([this](std::stop_token stop) { warmer_.Run(stop); });
  auto text = std::make_shared<const std::string>("<SCL big='1'/>");
  auto project = [&](const pyjson::SharedText& source) {
    auto ieds = pyjson::NewList();
    for (const char* name : {"A", "B"}) {
      auto ied = pyjson::NewObject();
      ied->Set("id", name).Set("name", name).Set("source", pyjson::Value::Shared(source));
      ieds->emplace_back(std::move(ied));
    }
    auto p = pyjson::NewObject();
    p->Set("ieds", std::move(ieds));
    std::lock_guard lock(mu_);
    project_ = std::move(p);
  };
  project(text);
  warmer_.Signal();
  ASSERT_TRUE(WaitWarmups(1));
  EXPECT_EQ(Warmed(), (std::vector<std::string>{"\"A\"/\"A\"", "\"B\"/\"B\""}));
  {
    std::lock_guard lock(mu_);
    // Drops the project's own references, so that the count below shows only what the warmer
    // keeps.
    project_.reset();
  }
  EXPECT_EQ(text.use_count(), 3);  // ours and the warmer's two entries

  // The same characters in another allocation: the pointers differ, so the text comparison has to
  // find them equal.
  project(std::make_shared<const std::string>(*text));
  warmer_.Signal();
  ASSERT_TRUE(WaitWarmups(2));
  EXPECT_TRUE(Warmed().empty());
  project(std::make_shared<const std::string>("<SCL big='2'/>"));
  warmer_.Signal();
  ASSERT_TRUE(WaitWarmups(3));
  EXPECT_EQ(Warmed().size(), 2u);
  run.request_stop();
}

TEST_F(StartWarmerTest, StopEndsRunWhileSettling) {
  std::jthread run([this](std::stop_token stop) { warmer_.Run(stop); });
  warmer_.Signal();
  std::this_thread::sleep_for(100ms);
  // The stop comes about 100 ms into the delay of 1500 ms; the join returns because the wait in
  // Settle also watches the stop token.
  run.request_stop();
  run.join();
  EXPECT_EQ(warmups_.load(), 0);
}

}  // namespace
}  // namespace runtime
