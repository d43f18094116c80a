#include "tools/worker/worker.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"

namespace tools::worker {
namespace {

using namespace std::chrono_literals;
using pyjson::Decode;
using pyjson::Object;
using pyjson::ObjectPtr;
using pyjson::Value;

constexpr Duration kLong = 30s;  // generous: the machine may be loaded

// Collects the events a worker delivers.
class Events {
 public:
  EventCallback Callback() {
    return [this](const ObjectPtr& e) {
      {
        std::lock_guard lock(mu_);
        events_.push_back(pyjson::Compact(Value(e)));
      }
      cv_.notify_all();
    };
  }
  // Waits until an event with the text arrives (or 30 s pass).
  bool WaitFor(const std::string& text) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] {
      for (const auto& e : events_) {
        if (e == text) return true;
      }
      return false;
    });
  }
  std::vector<std::string> All() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

ObjectPtr Args(const std::string& json) { return Decode(json).AsObject(); }

// What a request gives: the result's compact text, or the error's record and text.
std::string Outcome(Process& p, std::string_view op, const std::string& args,
                    Duration timeout = kLong) {
  try {
    ObjectPtr a = args.empty() ? nullptr : Args(args);
    return pyjson::Compact(p.Request(op, timeout, a.get()));
  } catch (const Timeout& e) {
    return "timeout " + e.Op() + ": " + e.message();
  } catch (const apperr::Error& e) {
    return "error" + std::to_string(static_cast<int>(e.kind())) + ": " + e.message();
  }
}

TEST(Worker, RepliesAndErrors) {
  Events events;
  auto p = Spawn(TRV_FAKE_WORKER, events.Callback());
  struct Case {
    const char* op;
    std::string args, want;
  } cases[] = {
      {"echo", R"({"value": {"a": [1, 2.5, "x"]}})", R"({"a":[1,2.5,"x"]})"},
      {"echo", "", "null"},
      {"echo", R"({"version": 2, "op": "echo", "value": 1})", "1"},  // replaced in place
      {"reply", R"({"reply": {"ok": 1, "result": "yes"}})", "\"yes\""},
      {"reply", R"({"reply": {"ok": "x", "result": 2}})", "2"},
      {"reply", R"({"reply": {"ok": true}})", "null"},
      {"reply", R"({"reply": {"result": 2}})", "error3: Native request failed"},
      {"reply", R"({"reply": {"ok": false, "error": 5}})", "error3: 5"},
      {"reply", R"({"reply": {"ok": 0, "error": ["a"]}})", "error3: ['a']"},
      {"reply", R"({"reply": {"ok": false, "error": "Device said no"}})", "error3: Device said no"},
      {"unknown", "", "error3: Unknown operation: unknown"},
      {"twice", R"({"value": "first"})", "\"first\""},
      {"echo", R"({"value": "after twice"})", "\"after twice\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Outcome(*p, c.op, c.args), c.want) << c.op << " " << c.args;
  }
  // A NaN or an infinity anywhere is refused before anything is written.
  ObjectPtr bad = pyjson::NewObject();
  bad->Set("value", Value(pyjson::NewList({Value(1), Value(std::numeric_limits<double>::infinity())})));
  try {
    p->Request("echo", kLong, bad.get());
    ADD_FAILURE() << "no refusal";
  } catch (const apperr::Error& e) {
    EXPECT_EQ(e.kind(), apperr::Kind::kInvalid);
    EXPECT_EQ(e.message(), "Out of range float values are not JSON compliant");
  }
  ObjectPtr huge = pyjson::NewObject();
  huge->Set("value", std::string(kMaxFrame, 'h'));
  EXPECT_EQ(Outcome(*p, "echo", pyjson::Compact(Value(huge))), "error1: Native request exceeds frame limit");
  EXPECT_EQ(Outcome(*p, "echo", R"({"value": "still usable"})"), "\"still usable\"");
  EXPECT_TRUE(p->Alive());
  p->Close();
  EXPECT_FALSE(p->Alive());
  for (const auto& e : events.All()) EXPECT_EQ(e.find("worker_failed"), std::string::npos) << e;
}

// A refusal of a reply in transit up to the reply's length (which the reply's framing sets).
std::string Head(const std::string& refusal) {
  return refusal.substr(0, refusal.find("reply of ") + 9);
}

// A request without its reply in time ends the worker before the caller hears of it: the
// worker may still be running the request (and would hold every later one), or its reply
// cannot be matched.
// Replies take their length from the worker's device budget: one the caller only reads gives
// it back at once, one it keeps holds it until let go, and one past the budget fails its request
// with the budget's text while the worker goes on.
TEST(Worker, RepliesTakeTheirLengthFromTheDeviceBudget) {
  auto p = Spawn(TRV_FAKE_WORKER, nullptr);
  auto share = native::DeviceBudget::New(size_t{1} << 20, 100ms)->Share(512 << 10);
  p->SetBudget(share);
  EXPECT_EQ(Outcome(*p, "big", R"({"n": 100000})").size(), 100002u);
  EXPECT_EQ(share->Held(), 0u);
  native::Lease kept;
  const ObjectPtr n = Args(R"({"n": 200000})");
  EXPECT_EQ(p->RequestKept("big", kLong, n.get(), kept).AsString().size(), 200000u);
  EXPECT_GT(kept.octets(), 200000u);
  EXPECT_EQ(share->Held(), kept.octets());
  // The share has room for the reply's length, but not beside the one kept: the refusal says
  // the share is full, with the reply's length and the wait.
  const std::string refused = Outcome(*p, "big", R"({"n": 400000})");
  EXPECT_EQ(refused.rfind("error3: " + Head(share->RefusalText(400000)), 0), 0u) << refused;
  EXPECT_NE(refused.find("octets found no room within 0.1 s"), std::string::npos) << refused;
  EXPECT_EQ(Outcome(*p, "echo", R"({"value": 1})"), "1");
  kept.Reset();
  EXPECT_EQ(share->Held(), 0u);
  EXPECT_EQ(Outcome(*p, "big", R"({"n": 400000})").size(), 400002u);
  EXPECT_EQ(share->Held(), 0u);
  p->Close();
}

TEST(Worker, ATimedOutRequestEndsTheWorker) {
  struct Case {
    const char* op;
    std::string args;
  } cases[] = {
      {"delay", R"({"ms": 1500, "value": "late"})"},  // answers after its caller gave up
      {"delay", R"({"ms": 60000})"},                  // would hold the worker for a minute
      {"numeric_id", ""},                             // its reply names no request
  };
  for (const auto& c : cases) {
    Events events;
    auto p = Spawn(TRV_FAKE_WORKER, events.Callback());
    const std::string timed_out = std::string("Native ") + c.op + " request timed out";
    EXPECT_EQ(Outcome(*p, c.op, c.args, Duration(300)),
              std::string("timeout ") + c.op + ": " + timed_out);
    EXPECT_FALSE(p->Alive()) << c.args;
    EXPECT_EQ(Outcome(*p, "echo", R"({"value": "late"})"), "error3: Native worker exited: 1");
    EXPECT_TRUE(events.WaitFor(R"({"event":"worker_failed","error":")" + timed_out + "\"}"))
        << c.args;
    p->Close();
  }
}

TEST(Worker, EventsAndDiagnostics) {
  Events events;
  auto p = Spawn(TRV_FAKE_WORKER, events.Callback());
  EXPECT_EQ(Outcome(*p, "event",
                    R"({"events": [{"event": "a", "n": 1}, {"event": null, "id": "x"}]})"),
            "true");
  auto all = events.All();
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[0], R"({"event":"a","n":1})");
  EXPECT_EQ(all[1], R"({"event":null,"id":"x"})");  // event and id: an event
  EXPECT_EQ(Outcome(*p, "stderr", R"({"text": "  padded line \t\r\n\n\u00a0\r\nlast \u00e9\u3000"})"),
            "true");
  EXPECT_TRUE(events.WaitFor(R"({"event":"native_diagnostic","message":"padded line"})"));
  // The blank lines give empty messages; the last line comes when the stream ends.
  p->Close();
  all = events.All();
  std::vector<std::string> diags;
  for (const auto& e : all) {
    if (e.find("native_diagnostic") != std::string::npos) diags.push_back(e);
  }
  EXPECT_EQ(diags, (std::vector<std::string>{
                       R"({"event":"native_diagnostic","message":"padded line"})",
                       R"({"event":"native_diagnostic","message":""})",
                       R"({"event":"native_diagnostic","message":""})",
                       R"({"event":"native_diagnostic","message":"last \u00e9"})"}));
}

TEST(Worker, CallbackFailureIsDropped) {
  int calls = 0;
  auto p = Spawn(TRV_FAKE_WORKER, [&](const ObjectPtr&) {
    ++calls;
    throw std::runtime_error("owner fault");
  });
  EXPECT_EQ(Outcome(*p, "event", R"({"events": [{"event": "a"}, {"event": "b"}]})"), "true");
  EXPECT_EQ(calls, 2);
  p->Close();
}

// What happens to a worker when its output can no longer be read.
TEST(Worker, BrokenOutputFailsWaitersAndReportsOnce) {
  struct Case {
    const char* op;
    std::string failure;
  } cases[] = {
      {"bad_length", "Invalid native frame length 0"},
      {"not_object", "native frame is not an object"},
      {"exit", "Native worker pipe closed"},
  };
  for (const auto& c : cases) {
    Events events;
    auto p = Spawn(TRV_FAKE_WORKER, events.Callback());
    EXPECT_EQ(Outcome(*p, c.op, std::string(c.op) == "exit" ? R"({"code": 7})" : ""),
              "error3: " + c.failure)
        << c.op;
    EXPECT_TRUE(events.WaitFor(pyjson::Compact(Value([&] {
      ObjectPtr e = pyjson::NewObject();
      e->Set("event", "worker_failed").Set("error", c.failure);
      return e;
    }()))))
        << c.op;
    if (std::string(c.op) == "exit") {
      for (int i = 0; i < 300 && p->Alive(); ++i) std::this_thread::sleep_for(100ms);
      EXPECT_EQ(Outcome(*p, "echo", ""), "error3: Native worker exited: 7");
      // Close of an ended worker sends nothing and reports nothing more.
      const size_t before = events.All().size();
      p->Close();
      EXPECT_EQ(events.All().size(), before);
    } else {
      // The reader has stopped; the worker still runs, so requests end by time-out.
      EXPECT_TRUE(p->Alive());
      EXPECT_EQ(Outcome(*p, "echo", "", Duration(200)), "timeout echo: Native echo request timed out");
      p->Close();
    }
  }
}

// A worker past its memory ceiling is killed; its request and its worker_failed say why, with
// the peer it was talking to, and the worker is gone as after any other loss. Workers started
// under the process's ceiling of the moment; one far below it runs on.
TEST(Worker, AWorkerPastItsMemoryCeilingIsStoppedAndSaysWhy) {
  constexpr uint64_t kCeiling = 64 << 20;
  platform::SetWorkerMemoryCeiling(kCeiling);
  struct Reset {
    ~Reset() { platform::SetWorkerMemoryCeiling(0); }
  } reset;
  const struct {
    const char* form;
    const char* peer;
    const char* args;
    const char* text;
  } cases[] = {
      {"slow", "127.0.0.5", R"({"mib": 512, "ms": 2})",
       "tools_fake_worker used more than 64 MB while talking to 127.0.0.5 and was stopped"},
      {"at once", "", R"({"mib": 1024})", "tools_fake_worker used more than 64 MB and was stopped"},
  };
  for (const auto& c : cases) {
    Events events;
    auto p = Spawn(TRV_FAKE_WORKER, events.Callback());
    auto calm = Spawn(TRV_FAKE_WORKER, nullptr);
    EXPECT_EQ(Outcome(*calm, "grow", R"({"mib": 8})"), "true");
    p->SetPeer(c.peer);
    EXPECT_EQ(Outcome(*p, "grow", c.args), std::string("error3: ") + c.text) << c.form;
    // Gone by the time its request failed: its owner's next request goes to a fresh worker.
    EXPECT_FALSE(p->Alive());
    EXPECT_TRUE(events.WaitFor(std::string(R"({"event":"worker_failed","error":")") + c.text +
                               R"(","memory_ceiling":67108864})"))
        << c.form;
    EXPECT_EQ(Outcome(*p, "echo", ""), "error3: Native worker exited: 1");
    EXPECT_EQ(Outcome(*calm, "echo", R"({"value": 1})"), "1");
    p->Close();
    calm->Close();
  }
}

TEST(Worker, KillWithoutClose) {
  Events events;
  auto p = Spawn(TRV_FAKE_WORKER, events.Callback());
  auto* killer = dynamic_cast<Killer*>(p.get());
  ASSERT_NE(killer, nullptr);
  std::thread waiting([&] {
    EXPECT_EQ(Outcome(*p, "delay", R"({"ms": 20000})"), "error3: Native worker pipe closed");
  });
  std::this_thread::sleep_for(200ms);
  killer->Kill();
  waiting.join();
  EXPECT_TRUE(events.WaitFor(R"({"event":"worker_failed","error":"Native worker pipe closed"})"));
  for (int i = 0; i < 300 && p->Alive(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(p->Alive());
  EXPECT_EQ(Outcome(*p, "echo", ""), "error3: Native worker exited: 1");
  p->Close();
}

TEST(Worker, ABlockedWriteKillsAtTheTimeout) {
  auto p = Spawn(TRV_FAKE_WORKER, nullptr);
  EXPECT_EQ(Outcome(*p, "no_read", ""), "true");
  ObjectPtr big = pyjson::NewObject();
  big->Set("value", std::string(4 << 20, 'w'));  // far beyond what a pipe buffers
  try {
    p->Request("echo", Duration(500), big.get());
    ADD_FAILURE() << "no time-out";
  } catch (const Timeout& e) {
    EXPECT_EQ(e.message(), "Native echo request timed out");
  }
  for (int i = 0; i < 300 && p->Alive(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(p->Alive());
  p->Close();
}

TEST(Worker, ConcurrentRequestsKeepTheirReplies) {
  auto p = Spawn(TRV_FAKE_WORKER, nullptr);
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&p, t] {
      for (int i = 0; i < 100; ++i) {
        const std::string v = std::to_string(t) + "-" + std::to_string(i) + std::string(i * 50, 'x');
        ObjectPtr a = pyjson::NewObject();
        a->Set("value", v);
        EXPECT_EQ(p->Request("echo", kLong, a.get()).AsString(), v);
      }
    });
  }
  threads.clear();
  p->Close();
}

TEST(Worker, StartedFromAnEndedTaskKeepsRunning) {
  std::shared_ptr<Process> p;
  std::thread([&] { p = Spawn(TRV_FAKE_WORKER, nullptr); }).join();
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(p->Alive());
  EXPECT_EQ(Outcome(*p, "echo", R"({"value": 1})"), "1");
  p->Close();
}

TEST(Worker, SpawnOfAMissingProgramThrows) {
  EXPECT_THROW(Spawn("/nonexistent/tavrin_none", nullptr), std::system_error);
}

TEST(WorkerE2E, CloseOfAWorkerIgnoringStopTakesAboutSixSeconds) {
  Events events;
  auto p = Spawn(TRV_FAKE_WORKER, events.Callback());
  EXPECT_EQ(Outcome(*p, "ignore_stop", ""), "true");
  const auto start = std::chrono::steady_clock::now();
  p->Close();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(p->Alive());
  EXPECT_GE(took, 5800ms);
  EXPECT_LT(took, 60s);  // only that it ends; the machine may be slow
  for (const auto& e : events.All()) EXPECT_EQ(e.find("worker_failed"), std::string::npos) << e;
}

TEST(WorkerE2E, AKilledParentTakesItsWorkersAlong) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t parent = fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    execl(TRV_WORKER_PARENT, TRV_WORKER_PARENT, TRV_FAKE_WORKER, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  FILE* f = fdopen(out[0], "r");
  long long worker_pid = 0;
  ASSERT_EQ(fscanf(f, "%lld", &worker_pid), 1);
  fclose(f);
  ASSERT_GT(worker_pid, 0);
  EXPECT_EQ(kill(static_cast<pid_t>(worker_pid), 0), 0);
  kill(parent, SIGKILL);
  int status = 0;
  waitpid(parent, &status, 0);
  bool gone = false;
  for (int i = 0; i < 300 && !gone; ++i) {
    // The worker is re-parented and reaped by init (or this test's subreaper, if any).
    gone = kill(static_cast<pid_t>(worker_pid), 0) != 0;
    if (!gone) {
      waitpid(static_cast<pid_t>(worker_pid), nullptr, WNOHANG);
      std::this_thread::sleep_for(100ms);
    }
  }
  EXPECT_TRUE(gone) << "worker " << worker_pid << " outlived its parent";
}

}  // namespace
}  // namespace tools::worker
