/*
 * Tests the GOOSE engine driver against scripted workers instead of real processes. The fixture's
 * Start function hands out a FakeWorker, which logs each request as a line and answers through
 * Script::reply; Fire plays an engine event into the callback that the driver registered. What the
 * driver publishes is collected by Events. Most tests compare these logs as exact text, so the
 * order of starts, requests and closes is checked too. Take and Emitted empty their logs, so each
 * comparison covers what happened since the last one.
 */
#include "acquisition/goose_engine.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "acquisition/pyv/pyv.h"
#include "apperr/error.h"

namespace acquisition {
namespace {

using pyv::O;

std::string C(const Value& v) { return pyjson::Compact(v); }

// The scripted engine processes of one test: every request, close and start is logged as a line.
struct Script {
  // Guards log and callbacks, which a background preparation also writes. `reply` is read without
  // it, so a test must replace it while no request can be running.
  std::mutex mu;
  std::vector<std::string> log;
  std::vector<EventFunc> callbacks;  // one per started process
  // The reply of a request; may throw. Defaults answer like a current engine.
  std::function<Value(int process, const std::string& op, const ObjectPtr& payload)> reply =
      [](int, const std::string& op, const ObjectPtr& payload) -> Value {
    // The 3 is a non-text entry that the greeting has to pass over.
    if (op == "hello") return J(R"({"capabilities":["goose_engine_v1",3,"goose_engine_v2"]})");
    // The first open of a process carries an empty list and falls through to the null reply; an
    // open with publishers gets a port and sources.
    if (op == "open" && !pyv::GetList(payload, "ieds").empty()) {
      return J(R"({"port":50123,"sources":{"A":"02-A0-B1-00-00-01","B":"02-A0-B1-00-00-02"}})");
    }
    return Value();
  };
  static Value J(std::string_view t) { return pyjson::Decode(t); }

  void Log(std::string line) {
    std::lock_guard lock(mu);
    log.push_back(std::move(line));
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu);
    return std::exchange(log, {});
  }
  size_t Started() {
    std::lock_guard lock(mu);
    return callbacks.size();
  }
};

// Holds a plain pointer to the Script, which therefore has to outlive every engine; the fixture
// resets the engine in TearDown, before its members go.
class FakeWorker : public Worker {
 public:
  FakeWorker(Script* s, int n) : s_(s), n_(n) {}
  Value Request(std::string_view op, std::chrono::milliseconds, const ObjectPtr& p) override {
    // Logged before the reply function runs, so a request that throws still leaves its line.
    s_->Log(std::to_string(n_) + " " + std::string(op) + " " + C(Value(p)));
    return s_->reply(n_, std::string(op), p);
  }
  void Close() override { s_->Log(std::to_string(n_) + " close"); }

 private:
  Script* s_;
  int n_;
};

struct Events : Emitter {
  std::mutex mu;
  std::vector<std::string> log;
  void Emit(std::string_view name, const ObjectPtr& payload) override {
    std::lock_guard lock(mu);
    log.push_back(std::string(name) + " " + C(Value(payload)));
  }
};

class GooseEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The file must exist, because the driver checks it before a start. Process id and test name
    // in the path keep tests that run at the same time apart; the content does not matter, as
    // Start is faked.
    exe_ = std::filesystem::temp_directory_path() /
           ("goose_engine_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::ofstream(exe_) << "engine";
    deps_.Events = events_;
    deps_.Start = [this](const std::string& path, EventFunc cb) -> WorkerPtr {
      EXPECT_EQ(path, exe_.string());
      std::lock_guard lock(script_.mu);
      script_.callbacks.push_back(std::move(cb));
      // Numbers start at 1, the size after the push. The line is pushed directly, since
      // Script::Log would lock the mutex already held here.
      int n = static_cast<int>(script_.callbacks.size());
      script_.log.push_back(std::to_string(n) + " start");
      return std::make_shared<FakeWorker>(&script_, n);
    };
    engine_ = std::make_unique<GooseEngine>(exe_.string(), deps_);
  }
  void TearDown() override {
    // Ends the engine, with any preparation still in progress, before its program file disappears.
    engine_.reset();
    std::filesystem::remove(exe_);
  }
  void Fire(int process, std::string_view event) {
    EventFunc cb;
    {
      std::lock_guard lock(script_.mu);
      // Copied out so that the lock is free while the callback runs. The callback runs on the
      // test's own thread, so the event is fully handled when Fire returns.
      cb = script_.callbacks.at(process - 1);
    }
    cb(pyjson::Decode(event).AsObject());
  }
  std::vector<std::string> Emitted() {
    std::lock_guard lock(events_->mu);
    return std::exchange(events_->log, {});
  }
  // A has no role and counts as simulated; B publishes a block without gocb_ref, which shows up as
  // null in the requests.
  static List Ieds() {
    return *pyjson::Decode(R"([{"id":"A","goose":{"publishes":[{"gocb_ref":"A/cb"}]}},
                               {"id":"B","role":"simulated","goose":{"publishes":[{}]}}])")
                .AsList();
  }

  std::filesystem::path exe_;
  Script script_;
  std::shared_ptr<Events> events_ = std::make_shared<Events>();
  Deps deps_;
  std::unique_ptr<GooseEngine> engine_;
};

using Lines = std::vector<std::string>;
const char kHello[] = "1 hello {}";
const char kOpenEmpty[] = R"(1 open {"ieds":[]})";

// Only two of the entries qualify. In "a" the 7 is dropped and {} gives null. "b" is real, "c" is
// switched off, "d" has an empty list, and the goose of "e" is no object. The entry without an id
// passes because 1 and "yes" are truthy, but it has no blocks to list.
TEST(GoosePublishers, Table) {
  List ieds = *pyjson::Decode(R"([
    {"id":"a","goose":{"publishes":[{"gocb_ref":"a/1"},7,{}]}},
    {"id":"b","role":"real","goose":{"publishes":[{"gocb_ref":"b/1"}]}},
    {"id":"c","goose_publish":false,"goose":{"publishes":[{"gocb_ref":"c/1"}]}},
    {"id":"d","goose":{"publishes":[]}},
    {"id":"e","goose":"x"},
    {"goose_publish":1,"role":"simulated","goose":{"publishes":"yes"}},
    "not an ied"])")
                   .AsList();
  EXPECT_EQ(C(Value(GooseEngine::GoosePublishers(ieds))),
            R"([{"id":"a","gocb_refs":["a/1",null]},{"id":null,"gocb_refs":[]}])");
}

TEST_F(GooseEngineTest, BusForOpensTheBusOnceAndNamesTheInterfaces) {
  // Nothing publishes: no process.
  EXPECT_EQ(engine_->BusFor(List{})->Len(), 0u);
  EXPECT_FALSE(engine_->Running());
  EXPECT_EQ(script_.Started(), 0u);

  EXPECT_EQ(C(Value(engine_->BusFor(Ieds()))),
            R"({"A":"udp:50123:02A0B1000001","B":"udp:50123:02A0B1000002"})");
  // Two opens are expected: the empty one that follows the greeting, then the one with the
  // publishers.
  EXPECT_EQ(script_.Take(), (Lines{"1 start", kHello, kOpenEmpty,
                                   R"(1 open {"ieds":[{"id":"A","gocb_refs":["A/cb"]},)"
                                   R"({"id":"B","gocb_refs":[null]}]})"}));
  // An engine is already held, so Ensure sends nothing and the log below has just the deliver
  // line.
  engine_->Ensure();
  engine_->Deliver(Value("7000"));
  EXPECT_EQ(script_.Take(), (Lines{R"(1 deliver {"port":"7000"})"}));

  // A reply without sources names no IED; a non-text port reads in its text form.
  script_.reply = [](int, const std::string&, const ObjectPtr&) {
    return pyjson::Decode(R"({"sources":{"A":5}})");
  };
  // The reply has no port, and null reads as "None"; the number 5 given as MAC becomes "5".
  EXPECT_EQ(C(Value(engine_->BusFor(Ieds()))), R"({"A":"udp:None:5"})");
  script_.reply = [](int, const std::string&, const ObjectPtr&) { return Value(); };
  // A null reply gives an empty result instead of a failure.
  EXPECT_EQ(engine_->BusFor(Ieds())->Len(), 0u);

  // While a process is held, Ensure returns without a greeting, so Stop has to come before the
  // failing Ensure below.
  engine_->Stop();
  EXPECT_FALSE(engine_->Running());
  script_.Take();
  EXPECT_THROW(engine_->Ensure(), apperr::Error);  // the replies now lack capabilities
}

// Each failed greeting must leave no process held, and a worker that was started must be closed.
// Process numbers run on across the cases, so the second case logs process 2.
TEST_F(GooseEngineTest, GreetingFailures) {
  struct Case {
    const char* name;
    std::function<Value(int, const std::string&, const ObjectPtr&)> reply;
    bool remove_exe;
    const char* message;
    Lines log;
  } cases[] = {
      {"outdated",
       [](int, const std::string&, const ObjectPtr&) {
         return pyjson::Decode(R"({"capabilities":["goose_engine_v1"]})");
       },
       false,
       "The GOOSE engine is outdated. Rebuild it before Run",
       {"1 start", kHello, "1 close"}},
      {"hello refused",
       [](int, const std::string&, const ObjectPtr&) -> Value {
         throw apperr::RuntimeError("Native hello request timed out");
       },
       false,
       "Native hello request timed out",
       {"2 start", "2 hello {}", "2 close"}},
      {"not built", nullptr, true, "The GOOSE engine (tavrin_goose) is not built yet", {}},
  };
  for (Case& c : cases) {
    if (c.reply) script_.reply = c.reply;
    // The file stays gone after this, so the case that removes it has to be the last. It starts
    // nothing, hence its empty log.
    if (c.remove_exe) std::filesystem::remove(exe_);
    try {
      engine_->Ensure();
      ADD_FAILURE() << c.name;
    } catch (const apperr::Error& e) {
      EXPECT_EQ(e.message(), c.message) << c.name;
    }
    EXPECT_FALSE(engine_->Running()) << c.name;
    EXPECT_EQ(script_.Take(), c.log) << c.name;
  }
}

TEST_F(GooseEngineTest, EventsConflictsAndSnapshot) {
  const char kInitial[] =
      R"({"running":false,"adapter_guid":"","uplink":"closed","share":"off","message":"",)"
      R"("conflicts":[]})";
  EXPECT_EQ(C(Value(engine_->Snapshot())), kInitial);
  try {
    engine_->Gate("A", "stop");
    ADD_FAILURE();
  } catch (const apperr::Error& e) {
    EXPECT_EQ(e.kind(), apperr::Kind::kInvalid);
    EXPECT_EQ(e.message(), "Press Run first: GOOSE is not running");
  }
  // Without a process the request is not sent, and the asked adapter is not stored either.
  EXPECT_EQ(C(Value(engine_->Uplink("{G}", true, false))),
            R"({"adapter_guid":"","uplink":"closed","share":"off","message":""})");
  EXPECT_EQ(engine_->Stats()->Len(), 0u);
  EXPECT_EQ(script_.Started(), 0u);

  engine_->Ensure();
  // Set after Ensure, because this function answers hello without capabilities and the greeting
  // would fail.
  script_.reply = [](int, const std::string& op, const ObjectPtr&) -> Value {
    // The extra key "x" shows that the whole reply is merged into the uplink state.
    if (op == "uplink") return pyjson::Decode(R"({"uplink":"open","adapter_guid":"{G}","x":1})");
    if (op == "stats") return pyjson::Decode(R"({"frames":3})");
    return Value("gated");
  };
  // A share event without a state counts as "off".
  Fire(1, R"({"event":"goose_share"})");
  // The adapter in the event is ignored; the uplink reply further down is what sets adapter_guid.
  Fire(1, R"({"event":"goose_uplink","adapter_guid":"{IGNORED}"})");
  Fire(1, R"({"event":"goose_storm","ied_id":"A"})");
  Fire(1, R"({"event":"goose_conflict","ied_id":"A","gocb_ref":"A/cb","sharing":true})");
  Fire(1, R"({"event":"goose_conflict","ied_id":5})");
  EXPECT_EQ(C(engine_->Gate("A", "stop")), R"("gated")");
  EXPECT_EQ(C(engine_->Gate("Z", "continue")), R"("gated")");  // stores nothing
  // Replaces A's conflict after it was answered: the snapshot below has the new block and MAC,
  // sharing goes from true to null, and the choice "stop" stays.
  Fire(1, R"({"event":"goose_conflict","ied_id":"A","gocb_ref":"A/cb2","src_mac":"m"})");
  // An event the driver does not know changes no state and emits nothing.
  Fire(1, R"({"event":"native_diagnostic","message":"hi"})");
  EXPECT_EQ(C(Value(engine_->Uplink("{G}", true, false))),
            R"({"adapter_guid":"{G}","uplink":"open","share":"off","message":"","x":1})");
  EXPECT_EQ(C(Value(engine_->Stats())), R"({"frames":3})");
  EXPECT_EQ(C(Value(engine_->Snapshot())),
            R"({"running":true,"adapter_guid":"{G}","uplink":"open","share":"off",)"
            R"("message":"","x":1,"conflicts":[)"
            R"({"ied_id":"A","gocb_ref":"A/cb2","src_mac":"m","sharing":null,"choice":"stop"},)"
            R"({"ied_id":5,"gocb_ref":null,"src_mac":null,"sharing":null,"choice":null}]})");
  // The emitted conflicts have no "choice" key, unlike the same conflicts in the snapshot.
  EXPECT_EQ(
      Emitted(),
      (Lines{R"(goose_share {"state":"off"})", R"(goose_uplink {"state":null,"message":""})",
             R"(goose_storm {"ied_id":"A","limit_per_second":null})",
             R"(goose_conflict {"ied_id":"A","gocb_ref":"A/cb","src_mac":null,"sharing":true})",
             R"(goose_conflict {"ied_id":5,"gocb_ref":null,"src_mac":null,"sharing":null})",
             R"(goose_conflict {"ied_id":"A","gocb_ref":"A/cb2","src_mac":"m","sharing":null})"}));
  // A snapshot shares nothing with the driver.
  engine_->Snapshot()->Set("uplink", "changed");
  EXPECT_EQ(C(*engine_->Snapshot()->Find("uplink")), R"("open")");

  // A dead engine keeps Running until Stop; Stop resets the state.
  Fire(1, R"({"event":"worker_failed","error":""})");
  EXPECT_TRUE(engine_->Running());
  // The error is empty text, so the default message is emitted.
  EXPECT_EQ(Emitted(), (Lines{R"(goose_listener_failed {"message":"The GOOSE engine stopped"})"}));
  EXPECT_EQ(C(*engine_->Snapshot()->Find("uplink")), R"("failed")");
  Fire(1, R"({"event":"worker_failed","error":"Native worker exited: 1"})");
  EXPECT_EQ(Emitted(), (Lines{R"(goose_listener_failed {"message":"Native worker exited: 1"})"}));
  // The error text goes out with the event, while the state keeps its fixed sentence.
  EXPECT_EQ(C(*engine_->Snapshot()->Find("message")), R"("The GOOSE engine stopped unexpectedly")");
  // Ended at its memory ceiling, the engine says so in its state and its event.
  Fire(1, R"({"event":"worker_failed","memory_ceiling":1073741824,)"
          R"("error":"tavrin_goose used more than 1 GB and was stopped"})");
  EXPECT_EQ(Emitted(), (Lines{R"(goose_listener_failed {"message":"tavrin_goose used more than )"
                              R"(1 GB and was stopped"})"}));
  EXPECT_EQ(C(*engine_->Snapshot()->Find("message")),
            R"("tavrin_goose used more than 1 GB and was stopped")");
  script_.Take();
  engine_->Stop();
  EXPECT_EQ(script_.Take(), (Lines{"1 close"}));
  // The whole state is back at its start: the conflicts and the merged "x" are gone as well.
  EXPECT_EQ(C(Value(engine_->Snapshot())), kInitial);
}

TEST_F(GooseEngineTest, SpareIsPreparedOnceAndHandedOver) {
  engine_->Prepare();
  // A spare exists or is being prepared by now, so this call starts nothing.
  engine_->Prepare();
  engine_->BusFor(Ieds());
  Lines log = script_.Take();
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ((Lines{log[0], log[1], log[2]}), (Lines{"1 start", kHello, kOpenEmpty}));
  // BusFor ran on the spare: process 1 was greeted once and is the only one started.
  EXPECT_EQ(script_.Started(), 1u);
  engine_->Prepare();  // an engine runs: nothing
  EXPECT_EQ(script_.Started(), 1u);

  // After Stop the next spare serves the next run.
  engine_->Stop();
  engine_->Prepare();
  engine_->Ensure();
  // Process 2 is greeted by the preparation, and Ensure adds just the open.
  EXPECT_EQ(script_.Take(), (Lines{"1 close", "2 start", "2 hello {}", R"(2 open {"ieds":[]})"}));
}

// Polls every 5 ms, up to 6000 times, so for about 30 seconds at least. A failed ASSERT leaves
// this helper only; the calling test goes on.
void WaitStarted(Script& s, size_t n) {
  for (int i = 0; i < 6000 && s.Started() < n; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GE(s.Started(), n);
}

TEST_F(GooseEngineTest, StaleOrDeadSpareIsClosedAndAFreshEngineGreeted) {
  // Either way the refused spare is closed before its replacement starts, and only process 2 gets
  // an open.
  const Lines kRefused{"1 start", kHello,       "1 close",
                       "2 start", "2 hello {}", R"(2 open {"ieds":[]})"};
  for (const char* how : {"rebuilt", "died"}) {
    engine_ = std::make_unique<GooseEngine>(exe_.string(), deps_);
    // The assignment above has destroyed the previous engine, so its lines and callbacks can be
    // dropped; numbering then starts at 1 again for each round.
    script_.callbacks.clear();
    script_.Take();
    Emitted();
    engine_->Prepare();
    if (std::string(how) == "rebuilt") {
      // Gives the file another write time without touching its content, which is enough for the
      // spare to count as outdated.
      std::filesystem::last_write_time(
          exe_, std::filesystem::last_write_time(exe_) - std::chrono::hours(1));
    } else {
      // Fire needs the callback of process 1, which exists once the background start has run.
      WaitStarted(script_, 1);
      Fire(1, R"({"event":"worker_failed","error":"Native worker exited: 9"})");
      // The end of a spare is published too, even though no run has used it.
      EXPECT_EQ(Emitted(),
                (Lines{R"(goose_listener_failed {"message":"Native worker exited: 9"})"}));
    }
    engine_->Ensure();
    EXPECT_EQ(script_.Take(), kRefused) << how;
    EXPECT_TRUE(engine_->Running());
  }
}

TEST_F(GooseEngineTest, RunAndDiscardWaitForAPreparation) {
  for (const char* who : {"run", "discard"}) {
    engine_ = std::make_unique<GooseEngine>(exe_.string(), deps_);
    script_.callbacks.clear();
    script_.Take();
    // Holds back the hello reply, so the preparation is still in progress when the second thread
    // is launched. The future is shared because the reply function that captures it must be
    // copyable.
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    auto normal = script_.reply;
    script_.reply = [normal, released](int n, const std::string& op, const ObjectPtr& p) {
      if (op == "hello") released.wait();
      return normal(n, op, p);
    };
    engine_->Prepare();
    WaitStarted(script_, 1);
    std::future<void> done = std::async(std::launch::async, [&] {
      if (std::string(who) == "run") {
        engine_->Ensure();
      } else {
        engine_->Discard();
      }
    });
    // The other thread may or may not be waiting already; the expected log is the same in both
    // orders.
    release->set_value();
    done.get();
    // Restored so that the next round wraps the plain reply function and not this round's waiting
    // one.
    script_.reply = normal;
    if (std::string(who) == "run") {
      // One start and one hello: the run waited for the spare instead of greeting a second engine.
      EXPECT_EQ(script_.Take(), (Lines{"1 start", kHello, kOpenEmpty}));
    } else {
      // The close follows the hello, so Discard let the greeting finish before it closed the
      // spare.
      EXPECT_EQ(script_.Take(), (Lines{"1 start", kHello, "1 close"}));
      engine_->Prepare();  // discarded: nothing more
      EXPECT_EQ(script_.Started(), 1u);
    }
  }
}

}  // namespace
}  // namespace acquisition
