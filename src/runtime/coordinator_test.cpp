/*
 * Tests the runtime coordinator through its public calls, without real time passing in the
 * fixture-based cases. The coordinator's cadence thread waits through an injected function, so a
 * test hands it a clock move, lets one cycle run and reads back the delay it asks for next.
 * Results are checked from three sides: the events a recording bus collected, the state changes
 * reported through the callback, and the coordinator's own getters. A fixture must see the thread
 * parked in its first wait before a test steps it. The last test is different: it uses the native
 * simulator binary and is skipped when that binary is absent.
 */
#include "runtime/coordinator.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "apperr/error.h"

namespace runtime {
namespace {

using namespace std::chrono_literals;

struct Event {
  std::string kind;
  pyjson::ObjectPtr payload;
};

// Bus double that keeps what is published for later inspection. The mutex is needed because events
// come from the cadence thread as well as from the test's own calls.
class RecordingBus final : public Bus {
 public:
  pyjson::ObjectPtr Publish(const std::string& kind, const pyjson::ObjectPtr& payload) override {
    std::lock_guard lock(mu);
    // Stored before the refusal check, so a refused publish still counts in Take() although the
    // caller gets null.
    events.push_back({kind, payload});
    if (refuse) return nullptr;
    auto record = pyjson::NewObject();
    record->Set("kind", kind).Set("payload", payload);
    return record;
  }
  std::vector<Event> Take() {
    std::lock_guard lock(mu);
    // Swapping in an empty vector means a later Take() returns only events published since this
    // one.
    return std::exchange(events, {});
  }
  std::mutex mu;
  std::vector<Event> events;
  bool refuse = false;
};

// Drives the cadence thread by hand: each wait of the thread records the asked delay and blocks
// until the test moves the clock on.
class HandCadence {
 public:
  bool Wait(double seconds, std::stop_token stop) {
    // Runs on the cadence thread. Recording the delay under the lock and then notifying is what
    // releases Started() or Step(), so by then the previous cycle is over.
    std::unique_lock lock(mu_);
    asked_.push_back(seconds);
    cv_.notify_all();
    cv_.wait(lock, stop, [&] { return !moves_.empty(); });
    // A stop also ends the wait, possibly with no move queued, so this check must come before
    // moves_.front() is read. The clock stays where it was.
    if (stop.stop_requested()) return false;
    // The clock moves before the return, so the cycle that follows already sees the new time. The
    // cast is explicit because going from floating seconds to whole nanoseconds can lose
    // precision.
    clock.Advance(std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(moves_.front())));
    moves_.pop_front();
    return true;
  }
  // Moves the clock by the given seconds, lets one cycle run and gives the next asked delay.
  double Step(double seconds) {
    std::unique_lock lock(mu_);
    // Taken under the lock before the move is queued. The thread must already be parked in Wait(),
    // otherwise its very first request would be mistaken for the answer to this move.
    const size_t seen = asked_.size();
    moves_.push_back(seconds);
    cv_.notify_all();
    // Waits on the number of requests, not on their value, since two cycles in a row may ask for
    // the same delay, such as 0.
    cv_.wait(lock, [&] { return asked_.size() > seen; });
    return asked_.back();
  }
  // Blocks until the thread has asked for its first delay, which Step() relies on.
  void Started() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !asked_.empty(); });
  }
  base::FakeClock clock;

 private:
  std::mutex mu_;
  // The _any variant is used because its wait accepts a stop_token.
  std::condition_variable_any cv_;
  std::vector<double> asked_;
  std::deque<double> moves_;
};

// Builds a coordinator on the fakes. The options hold a pointer to the clock and lambdas that
// capture this, so the fixture must stay at one address. Members are destroyed in reverse order,
// so c, declared last, goes first, while hand and states are still alive for its callbacks.
struct Fixture {
  Fixture() {
    Options opt;
    opt.native_dir = "/nonexistent";
    opt.bus = bus;
    opt.clock = &hand.clock;
    opt.wait = [this](double s, std::stop_token stop) { return hand.Wait(s, stop); };
    opt.on_state = [this](const std::string& s) { states.push_back(s); };
    c = std::make_unique<Coordinator>(std::move(opt));
    hand.Started();
  }
  std::shared_ptr<RecordingBus> bus = std::make_shared<RecordingBus>();
  HandCadence hand;
  std::vector<std::string> states;
  std::unique_ptr<Coordinator> c;
};

TEST(CoordinatorTest, FreshAndDefaults) {
  Fixture f;
  EXPECT_EQ(f.c->State(), "stopped");
  // An unknown IED gives an empty state and no goose flag rather than an error. The live and lab
  // options, which the fixture leaves unset, must have been filled with callable defaults.
  EXPECT_TRUE(f.c->Running().empty());
  auto [state, goose] = f.c->IedState("X");
  EXPECT_EQ(state, "");
  EXPECT_FALSE(goose);
  EXPECT_TRUE(f.c->options().live->BusFor({}).empty());
  EXPECT_NO_THROW(f.c->options().live->Start(nullptr, {}));
  EXPECT_TRUE(f.c->options().lab_addresses("eth0", {"A"}).empty());
  f.c->options().lab_release();
  // ForceState reaches the state callback but publishes nothing: the single event found after
  // Close() is the "stopped" one.
  f.c->ForceState("running");
  EXPECT_EQ(f.states, std::vector<std::string>{"running"});
  f.c->Close();
  // A second Close() must change nothing, so it adds neither a state nor an event below.
  f.c->Close();
  EXPECT_EQ(f.c->State(), "stopped");
  // Close runs the whole stop: through "stopping", one runtime event at the end.
  EXPECT_EQ(f.states, (std::vector<std::string>{"running", "stopping", "stopped"}));
  const auto events = f.bus->Take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, "runtime");
  EXPECT_EQ(events[0].payload->MarshalJSON(), R"({"state":"stopped"})");
}

TEST(CoordinatorTest, CadenceLatenessAndCatchUp) {
  Fixture f;
  std::vector<double> times;
  // Safe to set and to read times without a lock, because the thread is parked in Wait() whenever
  // Step() has returned.
  f.c->seams().work = [&](double t) { times.push_back(t); };
  // Idle outside "running": no work, one wake-up per period.
  EXPECT_NEAR(f.hand.Step(0.1), 0.1, 1e-9);
  EXPECT_NEAR(f.hand.Step(0.3), 0.1, 1e-9);
  EXPECT_TRUE(times.empty());
  f.c->ForceState("running");
  // The clock goes from 0.4 to 0.55 while the tick was due at 0.5. The next is due at 0.6, hence a
  // delay of 0.05: lateness doesn't shift the grid.
  EXPECT_NEAR(f.hand.Step(0.15), 0.05, 1e-9);  // 0.05 late: on the grid, no event
  EXPECT_TRUE(f.bus->Take().empty());
  // 0.1 late (and a microsecond, clear of rounding): reported, the next tick follows at once.
  EXPECT_NEAR(f.hand.Step(0.150001), 0, 1e-9);
  EXPECT_NEAR(f.hand.Step(0), 0.099999, 1e-9);
  auto late = f.bus->Take();
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0].kind, "automation_late");
  EXPECT_NEAR(late[0].payload->Get("lateness_seconds")->AsFloat(), 0.100001, 1e-9);
  EXPECT_EQ(late[0].payload->Get("skipped_ticks")->AsInt(), 0);

  // 0.75 late: three ticks dropped, four catch-ups at once, the first three late themselves.
  EXPECT_NEAR(f.hand.Step(0.849999), 0, 1e-9);
  std::vector<double> waits;
  for (int i = 0; i < 4; i++) waits.push_back(f.hand.Step(0));
  EXPECT_NEAR(waits[0], 0, 1e-9);
  EXPECT_NEAR(waits[3], 0.05, 1e-9);
  auto events = f.bus->Take();
  ASSERT_EQ(events.size(), 4u);
  const double want[] = {0.75, 0.35, 0.25, 0.15};
  for (size_t i = 0; i < 4; i++) {
    EXPECT_EQ(events[i].kind, "automation_late");
    EXPECT_NEAR(events[i].payload->Get("lateness_seconds")->AsFloat(), want[i], 1e-9) << i;
    EXPECT_EQ(events[i].payload->Get("skipped_ticks")->AsInt(), i == 0 ? 3 : 0) << i;
  }
  // Run time follows the clock; a pause keeps it.
  const double before = times.back();
  f.c->ForceState("paused");
  // These 2.05 seconds pass while paused, so only the 0.1 stepped after resuming may show up in
  // the run time.
  f.hand.Step(0.05);
  f.hand.Step(2.0);
  f.c->ForceState("running");
  f.hand.Step(0.1);
  EXPECT_NEAR(times.back() - before, 0.1, 1e-9);
}

TEST(CoordinatorTest, FailingCycleWorkPauses) {
  Fixture f;
  int calls = 0;
  f.c->seams().work = [&](double) {
    calls++;
    throw std::runtime_error("boom");
  };
  f.c->ForceState("running");
  f.hand.Step(0.1);
  EXPECT_EQ(f.c->State(), "paused");
  auto events = f.bus->Take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, "automation_failed");
  EXPECT_EQ(events[0].payload->Get("message")->AsString(), "internal error: boom");
  EXPECT_EQ(events[1].kind, "runtime");
  EXPECT_EQ(pyjson::Compact(events[1].payload),
            R"({"state":"paused","message":"Automation failed; MMS remains active"})");
  // One more cycle after the failure: calls stays at 1 because paused cycles skip the work.
  f.hand.Step(0.1);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(f.states, (std::vector<std::string>{"running", "paused"}));
}

TEST(CoordinatorTest, EmitLogsOnlyPublishedRecords) {
  Fixture f;
  auto dir = std::filesystem::path(::testing::TempDir()) / "coordinator_emit";
  // Clears files left by an earlier run, which the text search below would otherwise pick up.
  std::filesystem::remove_all(dir);
  EXPECT_EQ(f.c->SetLog(RunLog::Open(dir.string(), "test", f.hand.clock)), nullptr);
  auto record = f.c->Emit("hello", pyjson::NewObject());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->Get("kind")->AsString(), "hello");
  f.bus->refuse = true;
  EXPECT_EQ(f.c->Emit("lost", pyjson::NewObject()), nullptr);
  f.bus->refuse = false;
  f.c->Publish("bus_only", pyjson::NewObject());
  // All three reached the bus, the refused one included; the log must hold only "hello", since
  // Emit() logs after a successful publish and Publish() bypasses the log.
  EXPECT_EQ(f.bus->Take().size(), 3u);
  // SetLog() hands back the log it replaces, which lets the test close it before reading the
  // files.
  auto log = f.c->SetLog(nullptr);
  ASSERT_TRUE(log);
  log->Close();
  std::string text;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path());
    std::stringstream ss;
    ss << in.rdbuf();
    text += ss.str();
  }
  EXPECT_NE(text.find(R"("kind":"hello")"), std::string::npos);
  EXPECT_EQ(text.find("lost"), std::string::npos);
  EXPECT_EQ(text.find("bus_only"), std::string::npos);
}

TEST(CoordinatorTest, WorkerFailureMarksTheIed) {
  Fixture f;
  auto event = pyjson::NewObject();
  event->Set("event", "worker_failed").Set("message", "gone");
  f.c->OnWorkerEvent("IED1", event);
  EXPECT_EQ(f.c->IedState("IED1").first, "failed");
  auto events = f.bus->Take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, "worker_failed");
  EXPECT_EQ(events[0].payload->Get("ied_id")->AsString(), "IED1");
}

TEST(CoordinatorTest, RunIndexAndStandIns) {
  Fixture f;
  struct Case {
    pyjson::Value flag;
    bool bands;
  };
  // Only a JSON boolean true turns bands on; the number 1 and the string "true" do not.
  for (const auto& [flag, bands] : {Case{true, true}, Case{1, false}, Case{"true", false}}) {
    auto ied = pyjson::NewObject();
    ied->Set("id", "A").Set("scd_deadbands", flag);
    EXPECT_EQ(Running(nullptr, nullptr, ied).bands.load(), bands) << pyjson::Compact(flag);
  }
  auto ied = pyjson::NewObject();
  ied->Set("id", "A").Set("name", "A").Set("signals", pyjson::NewList());
  auto model = std::make_shared<const IedModel>(ied);
  auto run = std::make_shared<Running>(model, f.c->tables().ForModel(model), ied);
  {
    // Both Locked calls expect the state lock to be held by the caller. The block ends before the
    // getters below are used. Index and run set are filled separately because they have different
    // lifetimes, as the end of the test shows.
    std::lock_guard lock(f.c->StateLock());
    f.c->ReindexLocked({{"A", run}});
    f.c->SetRunLocked({{"A", run}});
  }
  EXPECT_EQ(f.c->IndexTable("A"), run->table);
  EXPECT_EQ(f.c->IndexTable("B"), nullptr);
  EXPECT_EQ(f.c->Running(), std::vector<std::string>{"A"});
  // No worker, no actor: the IED is not running for the simulation's writes and reads.
  for (auto op : {std::function<void()>([&] {
                    f.c->Apply("A", {{"x", 1}});
                  }),
                  std::function<void()>([&] { f.c->ReadSnapshots("A", {"x"}); }),
                  std::function<void()>([&] { f.c->Apply("B", {}); })}) {
    try {
      op();
      ADD_FAILURE();
    } catch (const apperr::Error& e) {
      EXPECT_EQ(e.message(), "IED is not running");
    }
  }
  f.c->Close();
  EXPECT_TRUE(f.c->Running().empty());
  EXPECT_EQ(f.c->IndexTable("A"), run->table);  // a stop leaves the index in place
}

TEST(CoordinatorTest, Services) {
  Fixture f;
  int calls = 0;
  f.c->Stopped([&] { calls++; });
  f.c->ForceState("paused");
  try {
    f.c->Stopped([&] { calls++; });
    ADD_FAILURE();
  } catch (const apperr::Error& e) {
    EXPECT_EQ(e.code(), "validation");
    EXPECT_EQ(e.message(), "Stop the simulation before editing its structure");
  }
  // Still 1: the callback ran while stopped, and was rejected before being called while paused.
  EXPECT_EQ(calls, 1);

  f.c->SetIedState("A", "running");
  auto event = pyjson::NewObject();
  // No message this time; the event name alone is enough to mark the IED failed.
  event->Set("event", "worker_failed");
  f.c->OnWorkerEvent("B", event);
  auto states = f.c->IedStates();
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states["A"].state, "running");
  EXPECT_FALSE(states["A"].has_goose);
  EXPECT_EQ(states["B"].state, "failed");

  EXPECT_EQ(f.c->Source("A", "x"), nullptr);
  EXPECT_EQ(f.c->Source(1, "x"), nullptr);
  EXPECT_FALSE(f.c->Record("A", "x"));
  f.c->SetEndpoint("A", "127.0.0.2", 102);
  EXPECT_EQ(f.c->Endpoint("A").first, "127.0.0.2");
  EXPECT_THROW(f.c->Endpoint("B"), apperr::Error);
  EXPECT_THROW(f.c->ReadNative("A", "x"), apperr::Error);
}

// Project double that serves one fixed document and ignores writes.
class StaticProject final : public Project {
 public:
  explicit StaticProject(pyjson::ObjectPtr doc) : doc_(std::move(doc)) {}
  pyjson::ObjectPtr Current() override { return doc_; }
  void AssignIP(const std::string&, const std::string&) override {}
  void NodeData(const std::string&, const pyjson::ObjectPtr&) override {}
  void Source(const std::string&, const std::string&, const pyjson::ObjectPtr&) override {}

 private:
  pyjson::ObjectPtr doc_;
};

// The real simulator: one spare per simulated IED, only while stopped, none after Close.
TEST(CoordinatorSpares, PreparedForTheProjectWhileStopped) {
  const std::string native = TRV_BIN_DIR "/native";
  if (!std::filesystem::exists(native + "/tavrin_ied")) GTEST_SKIP() << "no tavrin_ied";
  Options opt;
  opt.native_dir = native;
  opt.bus = std::make_shared<RecordingBus>();
  opt.project = std::make_shared<StaticProject>(
      pyjson::Decode(
          R"({"ieds":[{"id":"A"},{"id":"B","role":"simulated"},{"id":"C","role":"real"}]})")
          .AsObject());
  Coordinator c(std::move(opt));
  c.ForceState("running");
  c.PrepareSpares();
  // Waits for the filling to settle, so that the count of 0 isn't just read too early.
  c.spares().WaitFill();
  EXPECT_EQ(c.spares().Ready(), 0u);
  c.ForceState("stopped");
  c.PrepareSpares();
  c.spares().WaitFill();
  EXPECT_EQ(c.spares().Ready(), 2u);
  c.Close();
  EXPECT_EQ(c.spares().Ready(), 0u);
}

}  // namespace
}  // namespace runtime
