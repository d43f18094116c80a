#include "native/worker.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <condition_variable>
#include <fstream>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "platform/test_util.h"
#include "pyjson/value.h"

namespace native {
namespace {

using namespace std::chrono_literals;

const std::string kFake = TRV_SOURCE_DIR "/src/native/testdata/fake_worker.py";
constexpr auto kLong = 10s;

// The events a worker hands on, in order, with waits for them.
class Events {
 public:
  EventFunc Consumer() {
    return [this](const pyjson::ObjectPtr& event) {
      std::lock_guard lock(mu_);
      events_.push_back(pyjson::Compact(event));
      cv_.notify_all();
    };
  }
  // The events so far once there are at least n (or after a generous wait).
  std::vector<std::string> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 20s, [&] { return events_.size() >= n; });
    return events_;
  }
  std::vector<std::string> Now() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

class WorkerTest : public ::testing::Test {
 protected:
  // Starts the fake worker with the given script (JSON text).
  std::unique_ptr<Worker> Start(const std::string& script, LogFunc log = {}) {
    const std::string path = dir_ / ("script" + std::to_string(++scripts_) + ".json");
    std::ofstream(path) << script;
    setenv("TRV_FAKE_WORKER", path.c_str(), 1);
    return Worker::Start(kFake, events_.Consumer(), std::move(log));
  }

  // The kind and text of the failure of a request.
  static std::string Failure(Worker& w, std::string_view op, Duration timeout = kLong,
                             const pyjson::ObjectPtr& payload = nullptr) {
    try {
      w.Request(op, timeout, payload);
      return "no failure";
    } catch (const TimeoutError& e) {
      return std::string("timeout ") + e.what();
    } catch (const apperr::Error& e) {
      return std::to_string(static_cast<int>(e.kind())) + " " + e.message();
    }
  }

  platform::testing::TempFolder dir_;
  int scripts_ = 0;
  Events events_;
};

TEST_F(WorkerTest, RequestEnvelopeAndResults) {
  auto w = Start(R"({"ops":{"echo":[{"echo":true}],
                           "value":[{"reply":{"ok":1,"result":{"a":[1,2]}}}],
                           "nothing":[{"reply":{"ok":true,"result":null}}]}})");
  const std::string body = w->Request("echo", kLong)->AsString();
  ASSERT_EQ(body.size(), 65u) << body;
  EXPECT_EQ(body.substr(0, 19), "{\"version\":1,\"id\":\"");
  EXPECT_EQ(body.substr(51), "\",\"op\":\"echo\"}");
  auto payload = pyjson::NewObject();
  payload->Set("ref", "LD0/LLN0.Mod.stVal").Set("n", 7);
  EXPECT_NE(w->Request("echo", kLong, payload)
                ->AsString()
                .find("\"op\":\"echo\",\"ref\":\"LD0/LLN0.Mod.stVal\",\"n\":7}"),
            std::string::npos);
  EXPECT_EQ(pyjson::Compact(*w->Request("value", kLong)), "{\"a\":[1,2]}");
  EXPECT_EQ(w->Request("nothing", kLong), std::nullopt);
  EXPECT_EQ(w->Request("unscripted", kLong), std::nullopt);
  EXPECT_TRUE(w->Alive());
  EXPECT_EQ(w->Exited(), std::make_pair(false, 0));
  w->Close();
  EXPECT_EQ(w->Exited(), std::make_pair(true, 0));
  EXPECT_TRUE(events_.Now().empty());  // an asked-for end is no failure
}

TEST_F(WorkerTest, RefusalsAndUnwritablePayloads) {
  auto w = Start(R"({"ops":{"no":[{"reply":{"ok":false,"error":"Unknown ref"}}],
                           "echo":[{"echo":true}]}})");
  EXPECT_EQ(Failure(*w, "no"), "3 Unknown ref");
  auto nan = pyjson::NewObject();
  auto inner = pyjson::NewObject();
  inner->Set("v", pyjson::NewList({pyjson::Value(std::numeric_limits<double>::quiet_NaN())}));
  nan->Set("x", inner);
  EXPECT_EQ(Failure(*w, "echo", kLong, nan),
            "1 Out of range float values are not JSON compliant: nan");
  // Nothing of the refused frame reached the worker: the stream is still in step.
  EXPECT_TRUE(w->Request("echo", kLong)->IsString());
}

// A refusal of a reply in transit up to the reply's length (which the reply's framing sets).
std::string Head(const std::string& refusal) {
  return refusal.substr(0, refusal.find("reply of ") + 9);
}

// Replies take their length from the worker's device budget: one the caller only reads gives
// it back at once, one it keeps holds it until let go, and one past the budget fails its request
// with the budget's text while the worker stays in step.
TEST_F(WorkerTest, RepliesTakeTheirLengthFromTheDeviceBudget) {
  auto w = Start(R"({"ops":{"echo":[{"echo":true}]}})");
  auto share = DeviceBudget::New(size_t{1} << 20, std::chrono::milliseconds(100))->Share(512 << 10);
  w->SetBudget(share);
  auto text = [](size_t n) {
    auto payload = pyjson::NewObject();
    payload->Set("text", std::string(n, 'b'));
    return payload;
  };
  EXPECT_GT(w->Request("echo", kLong, text(100000))->AsString().size(), 100000u);
  EXPECT_EQ(share->Held(), 0u);
  Lease kept;
  w->Request("echo", kLong, text(200000), &kept);
  EXPECT_GT(kept.octets(), 200000u);
  EXPECT_EQ(share->Held(), kept.octets());
  // The share has room for the reply's length, but not beside the one kept: the refusal says
  // the share is full, with the reply's length and the wait.
  const std::string refused = Failure(*w, "echo", kLong, text(400000));
  EXPECT_EQ(refused.rfind("3 " + Head(share->RefusalText(400000)), 0), 0u) << refused;
  EXPECT_NE(refused.find("octets found no room within 0.1 s"), std::string::npos) << refused;
  EXPECT_TRUE(w->Request("echo", kLong)->IsString());
  kept.Reset();
  EXPECT_EQ(share->Held(), 0u);
  EXPECT_GT(w->Request("echo", kLong, text(400000))->AsString().size(), 400000u);
  EXPECT_EQ(share->Held(), 0u);
  EXPECT_TRUE(events_.Now().empty());
}

TEST_F(WorkerTest, EventsBeforeAReplyAreHandledFirstAndStrayRepliesDropped) {
  auto w = Start(R"({"ops":{"go":[
      {"event":{"event":"one","n":1}},
      {"reply":{"id":"someone-else","ok":true,"result":"stray"}},
      {"reply":{"id":5,"ok":true,"result":"not a text id"}},
      {"event":{"event":"two"}},
      {"reply":{"ok":true,"result":"mine"}},
      {"reply":{"ok":true,"result":"second"}}]}})");
  EXPECT_EQ(w->Request("go", kLong)->AsString(), "mine");
  EXPECT_EQ(events_.Now(),
            (std::vector<std::string>{R"({"event":"one","n":1})", R"({"event":"two"})"}));
  EXPECT_EQ(w->Request("go", kLong)->AsString(), "mine");
}

TEST_F(WorkerTest, LateReplyIsDroppedAndTheWorkerRunsOn) {
  auto w = Start(R"({"ops":{"slow":[{"reply_later":{"ok":true,"result":"late"},"after":2.0}],
                           "mark":[{"reply_later":{"ok":true,"result":"mark"},"after":2.5}]}})");
  w->Request("hello", kLong);  // started
  const std::string failure = Failure(*w, "slow", 500ms);
  EXPECT_EQ(failure, "timeout Native slow request timed out");
  EXPECT_TRUE(w->Alive());
  // The late reply arrives while this request waits and is not taken for it. The mark itself
  // comes 2.5 s after it is asked for: the wait leaves a loaded machine room beyond that.
  EXPECT_EQ(w->Request("mark", 60s)->AsString(), "mark");
}

// A worker that floods events while its consumer is stuck: what waits stays within the
// inbox's bounds (count, then bytes), the newest events are the ones kept, every drop is
// counted and logged, and the reply behind the flood still reaches its request.
TEST_F(WorkerTest, AFloodOfEventsForASlowConsumerStaysBoundedAndRepliesArrive) {
  struct Case {
    size_t count, pad, kept_at_most;
  } cases[] = {
      {kInboxEvents * 3, 0, kInboxEvents},
      {1000, 100000, kInboxEventBytes / 100000},
  };
  for (const Case& c : cases) {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    std::vector<int64_t> seen;
    std::vector<std::string> logged;
    const std::string script = R"({"ops":{"flood":[{"flood":{"event":"tick"},"count":)" +
                               std::to_string(c.count) + R"(,"pad":)" + std::to_string(c.pad) +
                               R"(},{"reply":{"ok":true,"result":"after"}}]}})";
    const std::string path = dir_ / ("flood" + std::to_string(++scripts_) + ".json");
    std::ofstream(path) << script;
    setenv("TRV_FAKE_WORKER", path.c_str(), 1);
    auto w = Worker::Start(
        kFake,
        [&](const pyjson::ObjectPtr& e) {
          std::unique_lock lock(mu);
          cv.wait(lock, [&] { return open; });  // stuck until the flood is in
          seen.push_back(e->Find("n")->AsInt());
        },
        [&](const std::string& line) {
          std::lock_guard lock(mu);
          logged.push_back(line);
        });
    Call call = w->Send("flood", 120s);
    // The reply is read after the whole flood; the consumer has taken at most one event.
    for (int i = 0; i < 1200 && w->DroppedEvents() < c.count - c.kept_at_most - 1; ++i) {
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_GE(w->DroppedEvents(), c.count - c.kept_at_most - 1) << c.count;
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
    EXPECT_EQ(call.Wait()->AsString(), "after") << c.count;
    w->Close();
    std::lock_guard lock(mu);
    EXPECT_EQ(seen.size() + w->DroppedEvents(), c.count);
    EXPECT_LE(seen.size(), c.kept_at_most + 1) << c.count;
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), static_cast<int64_t>(c.count)) << "the newest event is kept";
    ASSERT_FALSE(logged.empty());
    EXPECT_NE(logged.back().find("dropped"), std::string::npos) << logged.back();
  }
}

TEST_F(WorkerTest, ManyRequestsInFlightAtOnce) {
  auto w = Start(R"({"ops":{"echo":[{"echo":true}]}})");
  std::vector<Call> calls;
  for (int i = 0; i < 64; i++) {
    auto p = pyjson::NewObject();
    p->Set("n", i);
    calls.push_back(w->Send("echo", kLong, p));
  }
  for (int i = 63; i >= 0; i--) {
    const std::string body = calls[i].Wait()->AsString();
    EXPECT_NE(body.find("\"n\":" + std::to_string(i) + "}"), std::string::npos) << body;
  }
  EXPECT_THROW(calls[0].Wait(), std::logic_error);
}

// Past the memory ceiling of its start the worker is killed: the request in flight and the
// worker_failed event name the worker, the ceiling and the device, and the log says what it held.
TEST_F(WorkerTest, AWorkerPastItsMemoryCeilingIsStoppedAndSaysWhy) {
  platform::SetWorkerMemoryCeiling(64 << 20);
  std::unique_ptr<Worker> w;
  std::vector<std::string> lines;
  std::mutex lines_mu;
  {
    struct Reset {
      ~Reset() { platform::SetWorkerMemoryCeiling(0); }
    } reset;
    w = Start(R"({"ops":{"grow":[{"grow":1024},{"reply":{"ok":true}}]}})",
              [&](const std::string& line) {
                std::lock_guard lock(lines_mu);
                lines.push_back(line);
              });
  }
  w->SetPeer("127.0.0.5");
  const std::string text =
      "fake_worker.py used more than 64 MB while talking to 127.0.0.5 and was stopped";
  EXPECT_EQ(Failure(*w, "grow"), "3 " + text);
  EXPECT_EQ(events_.WaitFor(1),
            (std::vector<std::string>{R"({"event":"worker_failed","error":")" + text +
                                      R"(","memory_ceiling":67108864})"}));
  ASSERT_TRUE(w->Done().WaitFor(kLong));
  EXPECT_EQ(w->Exited(), std::make_pair(true, -1));
  EXPECT_EQ(Failure(*w, "again"), "3 Native worker exited: -1");
  std::lock_guard lock(lines_mu);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind(text + " (it held 6", 0), 0u) << lines[0];
}

TEST_F(WorkerTest, ExitDuringARequestFailsItAndReportsTheWorker) {
  auto w = Start(R"({"ops":{"die":[{"event":{"event":"bye"}},{"exit":3}]}})");
  EXPECT_EQ(Failure(*w, "die"), "3 Native worker pipe closed");
  EXPECT_EQ(events_.WaitFor(2),
            (std::vector<std::string>{
                R"({"event":"bye"})",
                R"({"event":"worker_failed","error":"Native worker pipe closed"})"}));
  ASSERT_TRUE(w->Done().WaitFor(kLong));
  EXPECT_FALSE(w->Alive());
  EXPECT_EQ(w->Exited(), std::make_pair(true, 3));
  EXPECT_EQ(Failure(*w, "again"), "3 Native worker exited: 3");
  w->Close();  // skips the stop
  w->Close();
}

TEST_F(WorkerTest, ExitDuringCloseIsNoFailure) {
  auto w = Start(R"({"ops":{"stop":[{"exit":0}]}})");
  w->Request("hello", kLong);
  w->Close();
  EXPECT_EQ(w->Exited(), std::make_pair(true, 0));
  EXPECT_TRUE(events_.Now().empty());
}

TEST_F(WorkerTest, NonObjectFrameEndsTheReaderButNotTheProcess) {
  // "[1]" as a frame body.
  auto w = Start(R"({"ops":{"bad":[{"raw":"030000005b315d"}]}})");
  EXPECT_EQ(Failure(*w, "bad"), "3 'list' object has no attribute 'get'");
  EXPECT_EQ(events_.WaitFor(1).back(),
            R"({"event":"worker_failed","error":"'list' object has no attribute 'get'"})");
  EXPECT_TRUE(w->Alive());
  EXPECT_EQ(::kill(w->Pid(), 0), 0);
  w->Kill();
  EXPECT_EQ(w->Exited(), std::make_pair(true, -1));
}

TEST_F(WorkerTest, DiagnosticLinesInOrderTrimmedAndReplaced) {
  // "  hello\t\r\n", "\n", "\xff\xfe\n", "last" without newline.
  auto w = Start(R"({"start":[{"stderr":"202068656c6c6f090d0a"},{"stderr":"0a"},
                               {"stderr":"fffe0a"},{"stderr":"6c617374"}]})");
  w->Close();
  EXPECT_EQ(events_.WaitFor(4),
            (std::vector<std::string>{R"({"event":"native_diagnostic","message":"hello"})",
                                      R"({"event":"native_diagnostic","message":""})",
                                      R"({"event":"native_diagnostic","message":"\ufffd"})",
                                      R"({"event":"native_diagnostic","message":"last"})"}));
}

TEST_F(WorkerTest, ConsumerFailureIsLoggedAndDispatchGoesOn) {
  std::mutex mu;
  std::vector<std::string> log;
  const std::string path = dir_ / "throwing.json";
  std::ofstream(path) << R"({"ops":{"go":[{"event":{"event":"a"}},{"event":{"event":"b"}},
                                          {"reply":{"ok":true}}]}})";
  setenv("TRV_FAKE_WORKER", path.c_str(), 1);
  std::vector<std::string> seen;
  auto w = Worker::Start(
      kFake,
      [&](const pyjson::ObjectPtr& e) {
        seen.push_back(e->Find("event")->AsString());
        if (seen.size() == 1) throw std::runtime_error("boom");
      },
      [&](const std::string& line) {
        std::lock_guard lock(mu);
        log.push_back(line);
      });
  w->Request("go", kLong);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
  std::lock_guard lock(mu);
  EXPECT_EQ(log, std::vector<std::string>{"Native event consumer failed: boom"});
}

TEST_F(WorkerTest, WriteToAWorkerThatClosedItsInputIsARequestError) {
  auto w = Start(R"({"ops":{"shut":[{"reply":{"ok":true}},{"close_stdin":true}]}})");
  w->Request("shut", kLong);
  // The close follows the reply; a request written before it may still be swallowed.
  std::string failure;
  for (int i = 0; i < 50 && failure.find("Broken pipe") == std::string::npos; i++) {
    failure = Failure(*w, "x", 1s);
  }
  EXPECT_EQ(failure, "3 Broken pipe");
  EXPECT_TRUE(w->Alive());
}

TEST_F(WorkerTest, WriteStuckAtTheTimeoutKillsTheWorker) {
  // The worker never reads, so a frame larger than the pipe's buffer cannot be written.
  auto w = Start(R"({"start":[{"hang":true}]})");
  auto big = pyjson::NewObject();
  big->Set("blob", std::string(4 << 20, 'x'));
  EXPECT_EQ(Failure(*w, "big", 500ms, big), "timeout Native big request timed out");
  ASSERT_TRUE(w->Done().WaitFor(kLong));
  EXPECT_EQ(w->Exited(), std::make_pair(true, -1));
  // Nobody asked for the end: it is a failure of the worker.
  EXPECT_EQ(events_.WaitFor(1).back(),
            R"({"event":"worker_failed","error":"Native worker pipe closed"})");
}

TEST_F(WorkerTest, StopIgnoredIsKilledAfterTheGraceTimes) {
  auto w = Start(R"({"ops":{"stop":[]}})");
  w->Request("hello", kLong);
  const auto start = Clock::now();
  w->Close();
  EXPECT_GE(Clock::now() - start, 5900ms);  // 3 s for the reply, 3 s for the end
  EXPECT_EQ(w->Exited(), std::make_pair(true, -1));
  EXPECT_TRUE(events_.Now().empty());
}

TEST_F(WorkerTest, ProgramThatCannotStartThrowsTheStartError) {
  EXPECT_THROW(Worker::Start(dir_ / "missing"), std::system_error);
}

}  // namespace
}  // namespace native
