#include "acquisition/session.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "acquisition/live_fakes_test.h"
#include "acquisition/livedom/livedom.h"
#include "base/test_peak.h"

namespace acquisition {
namespace {

using namespace std::chrono_literals;
using testing::C;
using testing::J;
using testing::JO;
using testing::Reply;
using testing::Starter;
using testing::World;
using Lines = std::vector<std::string>;

// A real IED with one watched measurement, a report block whose dataset carries a breaker
// position, and a live address.
ObjectPtr RealIED(const char* access = "polling") {
  ObjectPtr ied = JO(R"({"id":"R","name":"Relay","role":"real",
    "live":{"ip":"10.0.0.5","port":102,"poll_ms":250},
    "scl_address":{"ip":"10.9.9.9"},
    "signals":[{"ref":"LD/MMXU1.Hz.mag.f","fc":"MX","kind":"FLOAT32"},
               {"ref":"LD/XCBR1.Pos.stVal","fc":"ST","kind":"Dbpos"}],
    "reports":[{"ref":"LD/LLN0.RP.r01","dataset_ref":"LD/LLN0$ds"}],
    "datasets":[{"ref":"LD/LLN0$ds","signal_refs":["LD/XCBR1.Pos.stVal"]}]})");
  ied->Find("live")->AsObject()->Set("access", access);
  return ied;
}

ListPtr Watched() {
  return J(R"([{"ref":"LD/XCBR1.Pos.stVal","fc":"ST"},{"ref":"LD/MMXU1.Hz.mag.f","fc":"MX"}])")
      .AsList();
}

struct Fixture {
  std::shared_ptr<World> world = std::make_shared<World>();
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  Starter starter;
  Deps deps;
  std::shared_ptr<LiveValues> values;
  SessionPtr session;

  explicit Fixture(ObjectPtr ied = RealIED(), ListPtr watched = Watched(),
                   std::shared_ptr<native::DeviceBudget> budget = nullptr,
                   std::shared_ptr<native::DeviceBudget> kept = nullptr) {
    deps = testing::MakeDeps(world, starter, clock);
    deps.Budget = std::move(budget);
    deps.Kept = std::move(kept);
    world->project = pyv::O({"ieds", pyjson::NewList({ied})});
    world->tables = {"R"};
    values = std::make_shared<LiveValues>(deps);
    session = RealSession::Create(values, std::make_shared<ModeViews>(), ied, watched, deps);
  }
  ~Fixture() {
    if (session) session->Stop();
  }
  bool AwaitState(const std::string& state, size_t n = 1,
                  std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return world->Await([&] { return world->CountStates(state) >= n; }, limit);
  }
  bool AwaitLog(const std::string& line) {
    return world->Await([&] {
      for (const std::string& l : world->Log()) {
        if (l == line) return true;
      }
      return false;
    });
  }
  // The request lines in order, without their payloads.
  Lines Ops() {
    Lines out;
    for (const std::string& l : world->Log()) {
      if (l.rfind("request ", 0) == 0) {
        out.push_back(l.substr(8, l.find(' ', 8) - 8));
      } else if (l == "kill" || l == "close" || l == "start") {
        out.push_back(l);
      }
    }
    return out;
  }
};

TEST(RealSessionTest, StatusAndEndpoint) {
  Fixture f;
  EXPECT_EQ(
      C(Value(f.session->Status())),
      R"({"ied_id":"R","name":"Relay","state":"starting","host":"10.0.0.5","port":102,"endpoint_source":"override","message":"","access":null,"comparison":null,"polling":[],"health":null})");
  struct Case {
    const char* ied;
    const char* want;
  };
  const Case cases[] = {
      {R"({"live":{"ip":"1.2.3.4","port":"102"},"scl_address":{"ip":"5.6.7.8"}})",
       "'1.2.3.4' '102' override"},
      {R"({"scl_address":{"ip":"5.6.7.8"}})", "'5.6.7.8' 102 scd"},
      {R"({"live":{},"scl_address":{"ip":"5.6.7.8"}})", "'5.6.7.8' 102 scd"},
      {R"({"live":{"access":"polling"}})", "'' None missing"},
      {R"({})", "'' 102 missing"},
  };
  for (const Case& c : cases) {
    RealSession::Endpoint e = RealSession::RealEndpoint(*JO(c.ied));
    EXPECT_EQ(pyv::Repr(e.host) + " " + pyv::Repr(e.port) + " " + e.origin, c.want) << c.ied;
  }
}

TEST(RealSessionTest, PollsUntilStoppedThenDisconnects) {
  Fixture f;
  f.starter.Set("read",
                {J(R"({"values":[{"ref":"LD/XCBR1.Pos.stVal","value":{"bits":2,"le":1,"be":2}},
                                           {"ref":"LD/MMXU1.Hz.mag.f","value":50}]})")});
  f.session->Start();
  ASSERT_TRUE(f.AwaitState("live"));
  ASSERT_TRUE(f.world->Await([&] { return f.world->Named("signal").size() >= 2; }));
  EXPECT_EQ(f.session->State(), "live");
  ObjectPtr status = f.session->Status();
  EXPECT_EQ(C(pyv::GetOr(status, "polling")), C(Value(Watched())));
  EXPECT_EQ(C(pyv::GetOr(pyv::GetObj(status, "access"), "reports")), "[]");
  // The poll interval runs on the session's clock: one more poll per 250 ms.
  ASSERT_TRUE(f.clock->AwaitSleepers(1, 20s));
  f.clock->Advance(250ms);
  ASSERT_TRUE(f.world->Await([&] { return f.world->Named("signal").size() >= 4; }));

  f.session->Stop();
  EXPECT_EQ(
      f.world->States(),
      (Lines{"connecting: Connecting to 10.0.0.5:102", "discovering: Reading the device data model",
             "live: Receiving live values by polling",
             "stopped: Disconnected; every report block Trevalinor used was given back"}));
  Lines ops = f.Ops();
  ASSERT_GE(ops.size(), 7u);
  EXPECT_EQ(Lines(ops.begin(), ops.begin() + 5),
            (Lines{"start", "hello", "connect", "discover", "read"}));
  EXPECT_EQ(Lines(ops.end() - 2, ops.end()), (Lines{"disconnect", "close"}));
  // No report block and no rcb request under polling.
  for (const std::string& op : ops) EXPECT_NE(op.rfind("rcb_", 0), 0u) << op;
  EXPECT_TRUE(f.AwaitLog("state R real_live"));
  EXPECT_EQ(f.world->Log().back(), "state R stopped");
  EXPECT_TRUE(f.AwaitLog(R"(request connect {"ip":"10.0.0.5","port":102})"));
  EXPECT_EQ(f.world->CountStates("retrying"), 0u);
}

// Polls keep their schedule: a read that takes part of the interval does not push the next poll
// back, and one that runs past the next due times skips those polls (counted) instead of
// starting them late, one behind the other.
TEST(RealSessionTest, PollsKeepTheScheduleAndSkipWhatAnOverrunMissed) {
  Fixture f;
  f.starter.Set("read", {J(R"({"values":[{"ref":"LD/MMXU1.Hz.mag.f","value":50}]})")});
  // Each poll's read takes the next of these times on the session's clock.
  struct Slow final : Worker, Killer {
    WorkerPtr inner;
    std::shared_ptr<base::FakeClock> clock;
    std::mutex mu;
    std::vector<std::chrono::milliseconds> takes;
    std::vector<base::Clock::MonoTime> starts;
    Value Request(std::string_view op, std::chrono::milliseconds t, const ObjectPtr& p) override {
      Value v = inner->Request(op, t, p);
      if (op == "read") {
        std::lock_guard lock(mu);
        starts.push_back(clock->Monotonic());
        if (!takes.empty()) {
          clock->Advance(takes.front());
          takes.erase(takes.begin());
        }
      }
      return v;
    }
    void Close() override { inner->Close(); }
    void Kill() override { dynamic_cast<Killer&>(*inner).Kill(); }
  };
  auto slow = std::make_shared<Slow>();
  slow->clock = f.clock;
  slow->takes = {100ms, 600ms, 0ms};
  f.deps.Start = [start = f.deps.Start, slow](const std::string& exe, EventFunc on_event) {
    slow->inner = start(exe, std::move(on_event));
    return WorkerPtr(slow);
  };
  f.session =
      RealSession::Create(f.values, std::make_shared<ModeViews>(), RealIED(), Watched(), f.deps);
  f.session->Start();
  ASSERT_TRUE(f.AwaitState("live"));
  auto starts = [&] {
    std::lock_guard lock(slow->mu);
    return slow->starts;
  };
  auto await_reads = [&](size_t n) {
    for (int i = 0; i < 2000 && starts().size() < n; ++i) std::this_thread::sleep_for(10ms);
    return starts().size() >= n;
  };
  // The first poll took 100 ms: the second is still due 250 ms after the first began.
  ASSERT_TRUE(f.clock->AwaitSleepers(1, 20s));
  const auto first = starts().at(0);
  EXPECT_EQ(f.clock->Deadlines(), std::vector<base::Clock::MonoTime>{first + 250ms});
  EXPECT_EQ(f.session->SkippedPolls(), 0);
  // The second took 600 ms, past the polls due at 500 and 750 ms: both skipped, the next at 1 s.
  f.clock->Advance(150ms);
  ASSERT_TRUE(await_reads(2));
  ASSERT_TRUE(f.clock->AwaitSleepers(1, 20s));
  EXPECT_EQ(starts().at(1), first + 250ms);
  EXPECT_EQ(f.clock->Deadlines(), std::vector<base::Clock::MonoTime>{first + 1000ms});
  EXPECT_EQ(f.session->SkippedPolls(), 2);
  f.clock->Advance(150ms);
  ASSERT_TRUE(await_reads(3));
  EXPECT_EQ(starts().at(2), first + 1000ms);
}

// The worker's reason for an association it ended goes with the loss, to this attempt only.
TEST(RealSessionTest, ALossTheWorkerExplainsCarriesItsReason) {
  Fixture f;
  f.session->Start();
  ASSERT_TRUE(f.AwaitState("live"));
  f.starter.Last()->Event(JO(R"({"event":"live_connection","state":"closed","error":)"
                             R"("10.0.0.5:102 sent faster than it could be read for 10004 ms; )"
                             R"(the association was ended"})"));
  ASSERT_TRUE(f.AwaitState("retrying", 1));
  const std::string reason =
      "Connection to the device was lost: 10.0.0.5:102 sent faster than it could be read for "
      "10004 ms; the association was ended";
  EXPECT_EQ(f.world->States()[3], "retrying: " + reason + ". Trying again in 2 s.");
  EXPECT_TRUE(f.AwaitLog("stale R"));
  EXPECT_EQ(f.world->Named("live_stale"), Lines{R"({"ied_id":"R","message":")" + reason + R"("})"});
  // The next attempt's loss has no reason of its own.
  ASSERT_TRUE(f.clock->AwaitSleepers(1, 20s));
  f.clock->Advance(2s);
  ASSERT_TRUE(f.AwaitState("live", 2));
  f.starter.Last()->Event(JO(R"({"event":"live_connection","state":"closed"})"));
  ASSERT_TRUE(f.AwaitState("retrying", 2));
  EXPECT_EQ(f.world->States().back(),
            "retrying: Connection to the device was lost. Trying again in 4 s.");
  f.session->Stop();
}

TEST(RealSessionTest, BackOffDoublesToThirtyAndIsNotSetBackByLive) {
  Fixture f;
  f.session->Start();
  // First attempt: live, then the device goes away.
  ASSERT_TRUE(f.AwaitState("live"));
  f.starter.Last()->Event(JO(R"({"event":"live_connection","state":"open"})"));  // nothing
  f.starter.Set("connect", {Value(), "Could not connect to 10.0.0.5:102 (MMS error 2)"});
  f.starter.Last()->Event(JO(R"({"event":"live_connection","state":"closed"})"));
  ASSERT_TRUE(f.AwaitState("retrying", 1));
  EXPECT_TRUE(f.AwaitLog("stale R"));
  EXPECT_EQ(f.world->Named("live_stale"),
            Lines{R"({"ied_id":"R","message":"Connection to the device was lost"})"});
  const int delays[] = {2, 4, 8, 16, 30, 30};
  for (size_t i = 0; i < std::size(delays); ++i) {
    ASSERT_TRUE(f.AwaitState("retrying", i + 1));
    ASSERT_TRUE(f.clock->AwaitSleepers(1, 20s));
    EXPECT_EQ(f.clock->Deadlines().front() - f.clock->Monotonic(), std::chrono::seconds(delays[i]));
    f.clock->Advance(std::chrono::seconds(delays[i]));
  }
  ASSERT_TRUE(f.AwaitState("retrying", 7));
  Lines states = f.world->States();
  EXPECT_EQ(states[3], "retrying: Connection to the device was lost. Trying again in 2 s.");
  EXPECT_EQ(states[5],
            "retrying: Could not connect to 10.0.0.5:102 (MMS error 2). Trying again in 4 s.");
  f.session->Stop();
  EXPECT_EQ(f.world->States().back(),
            "stopped: Disconnected; every report block Trevalinor used was given back");
}

TEST(RealSessionTest, StopDuringBackOffEndsAtOnce) {
  Fixture f;
  f.starter.start_error = "fork: Resource temporarily unavailable";
  f.session->Start();
  ASSERT_TRUE(f.AwaitState("retrying"));
  ASSERT_TRUE(f.clock->AwaitSleepers(1, 20s));
  f.session->Stop();
  EXPECT_EQ(f.world->States(),
            (Lines{"connecting: Connecting to 10.0.0.5:102",
                   "retrying: fork: Resource temporarily unavailable. Trying again in 2 s.",
                   "stopped: Disconnected; every report block Trevalinor used was given back"}));
  f.clock->Advance(1h);
  EXPECT_EQ(f.world->CountStates("connecting"), 1u);
}

TEST(RealSessionTest, StopDuringDiscoverKillsTheWorkerWithoutDisconnect) {
  Fixture f;
  f.starter.Set("discover", {Value(), std::nullopt, true});
  f.session->Start();
  ASSERT_TRUE(f.AwaitState("discovering"));
  ASSERT_TRUE(f.AwaitLog("request discover {}"));
  f.session->Stop();
  Lines ops = f.Ops();
  EXPECT_EQ(ops, (Lines{"start", "hello", "connect", "discover", "kill"}));
  EXPECT_EQ(f.world->CountStates("retrying"), 0u);
  EXPECT_EQ(f.world->States().back(),
            "stopped: Disconnected; every report block Trevalinor used was given back");
  // A failure event of the killed worker changes nothing after the stop.
  EXPECT_TRUE(f.world->Named("live_stale").empty());
}

// A discovery reply no worker writes, whose points cost the engine more than their octets:
// {"ok", "devices": [one device, one node, `leaves` leaves]}, each leaf only a number for its
// reference, which the comparison holds as a text beside the "None" of its missing constraint
// and the device type text of its missing kind. None of them is in any SCD.
std::string DenseModelText(size_t count, size_t* leaves) {
  std::string text = R"({"ok":true,"devices":[{"name":"LD","nodes":[{"name":"GGIO1","leaves":[)";
  for (size_t i = 0; i < count; ++i) {
    text += fmt::format("{}{{\"ref\":{}}}", i == 0 ? "" : ",", 100000 + i);
  }
  *leaves = count;
  return text + "]}]}]}";
}

// A device whose model's points beyond its SCD cost more than one device's share of what the
// engine keeps: each attempt's model is decoded anew, as from a worker's frame, and compared,
// and is refused with the share's text before a row is made, and the session keeps nothing;
// its retries and a second session of the device grow the engine by at most 300 MB.
TEST(RealSessionTest, ALargeModelIsRefusedBeforeItsRowsAreMade) {
  size_t leaves = 0;
  const std::string text = DenseModelText(500'000, &leaves);
  ASSERT_GT(leaves, 200000u);
  const std::string refused = "retrying: " + native::EngineKeptBudget()->Share()->RefusalText() +
                              ". Trying again in ";
  const base::testing::Outcome outcome = base::testing::InChild([&]() -> char {
    for (int session = 0; session < 2; ++session) {
      Fixture f;
      f.starter.made["discover"] = [&] { return pyjson::Decode(text); };
      f.session->Start();
      // Two attempts of the first session, one of the second.
      const size_t attempts = session == 0 ? 2 : 1;
      // An attempt decodes and compares 500,000 leaves: over ten seconds of a quiet machine
      // under the sanitizers, so the wait leaves room for one several times slower.
      for (size_t attempt = 1; attempt <= attempts; ++attempt) {
        if (!f.world->Await([&] { return f.world->CountStates("retrying") >= attempt; }, 400s)) {
          return 'r';
        }
        if (f.world->States().back().rfind(refused, 0) != 0) return 't';
        if (!pyv::GetOr(f.session->Status(), "comparison").IsNull()) return 'c';
        if (native::EngineKeptBudget()->Held() != 0) return 'k';
        if (attempt == attempts) break;
        if (!f.clock->AwaitSleepers(1, 60s)) return 's';
        f.clock->Advance(30s);
      }
      f.session->Stop();
    }
    return 'a';
  });
  EXPECT_EQ(outcome.how, 'a');
  EXPECT_GE(outcome.grown_mib, 0);
  EXPECT_LE(outcome.grown_mib, 300 * base::testing::kHeapFactor);
  std::printf("a model of %zu leaves (%zu octets): the engine grew %ld MiB\n", leaves, text.size(),
              outcome.grown_mib);
  std::fflush(stdout);
}

// A device at the discovery limit whose SCD describes none of its points (an SCD older than the
// device, say): 199,980 leaves, as a worker writes them of two nodes of 9,999 structures of 10.
// It goes live alone, and what its comparison keeps of them fits one device's share of what the
// engine keeps, at less than the octets the device's answer spent on them.
TEST(RealSessionTest, AModelAtTheDiscoveryLimitGoesLiveWithinOneDevicesShare) {
  std::string text = R"({"ok":true,"devices":[{"name":"LD0","nodes":[)";
  for (int node = 1; node <= 2; ++node) {
    text += fmt::format(R"({}{{"name":"GGIO{}","leaves":[)", node == 1 ? "" : ",", node);
    for (int i = 0; i < 9999; ++i) {
      for (int d = 0; d < 10; ++d) {
        text += fmt::format(R"({}{{"ref":"LD0/GGIO{}.ST({}).D{}","fc":"ST","mms_type":3}})",
                            i == 0 && d == 0 ? "" : ",", node, i, d);
      }
    }
    text += "]}";
  }
  text += "]}]}";
  const auto kept = native::DeviceBudget::Kept();
  Fixture f(RealIED(), Watched(), nullptr, kept);
  f.starter.made["discover"] = [&] { return pyjson::Decode(text); };
  f.session->Start();
  // Reading and comparing 199,980 leaves takes seconds of a quiet machine under the sanitizers:
  // the wait leaves room for one several times slower.
  ASSERT_TRUE(f.AwaitState("live", 1, 180s));
  EXPECT_EQ(f.world->CountStates("retrying"), 0u);  // however long it took, nothing gave up
  const ObjectPtr comparison = pyv::GetObj(f.session->Status(), "comparison");
  ASSERT_TRUE(comparison);
  EXPECT_EQ(pyjson::ListSize(pyv::GetOr(comparison, "signals")), 199980u + 2);
  EXPECT_EQ(kept->Held(), livedom::DeviceBytes(*comparison));
  EXPECT_LE(kept->Held(), native::kDeviceShareOctets);
  EXPECT_LT(kept->Held(), text.size());
  f.session->Stop();
  EXPECT_EQ(kept->Held(), 0u);
}

// What a session's model holds: the discovery reply's frame only while it is read and compared
// (the budget in transit), and what its comparison keeps of the device's own model for as long
// as it is kept, once however many attempts read it (a device that grows only on its second
// attempt included), and nothing after the stop, so that another device whose points did not
// fit beside it then fits.
TEST(RealSessionTest, EachAttemptAndTheStopGiveTheModelsShareBack) {
  size_t leaves = 0;
  auto model = std::make_shared<const std::string>(testing::ModelText(1'000'000, &leaves));
  const size_t charge =
      livedom::DeviceBytes(*livedom::Compare(RealIED().get(), pyjson::Decode(*model)));
  ASSERT_GT(charge, model->size() / 2);
  auto budget = native::DeviceBudget::New(model->size() * 3 / 2, 100ms);
  auto kept = native::DeviceBudget::Kept(charge * 3 / 2);
  Fixture f(RealIED(), Watched(), budget, kept);
  auto retry = [&](Fixture& x, size_t attempt) {
    x.starter.Last()->Event(JO(R"({"event":"live_connection","state":"closed"})"));
    ASSERT_TRUE(x.AwaitState("retrying", attempt));
    ASSERT_TRUE(x.clock->AwaitSleepers(1, 20s));
    x.clock->Advance(30s);
    ASSERT_TRUE(x.AwaitState("live", attempt + 1));
  };
  f.session->Start();
  ASSERT_TRUE(f.AwaitState("live"));
  EXPECT_EQ(budget->Held(), 0u);  // a small model passes unmetered
  EXPECT_EQ(kept->Held(), 0u);    // and its points are the SCD's
  Reply large;
  large.frame = model;
  f.starter.Set("discover", large);
  for (size_t attempt = 1; attempt <= 3; ++attempt) {
    retry(f, attempt);
    EXPECT_EQ(budget->Held(), 0u) << "attempt " << attempt + 1;
    EXPECT_EQ(kept->Held(), charge) << "attempt " << attempt + 1;
  }
  const Value comparison = pyv::GetOr(f.session->Status(), "comparison");
  ASSERT_TRUE(comparison.IsObject());

  // A second device of the same size is read beside the first, but its points beyond the SCD
  // do not fit beside the first's: it fails with the text of what is kept and tries again.
  ObjectPtr other = RealIED();
  other->Set("id", "S");
  Fixture g(other, Watched(), budget, kept);
  g.starter.Set("discover", large);
  g.session->Start();
  ASSERT_TRUE(g.AwaitState("retrying"));
  EXPECT_EQ(g.world->States().back(),
            "retrying: " + kept->RefusalText() + ". Trying again in 2 s.");
  EXPECT_EQ(budget->Held(), 0u);
  EXPECT_EQ(kept->Held(), charge);

  f.session->Stop();
  EXPECT_EQ(kept->Held(), 0u);
  EXPECT_TRUE(pyv::GetOr(f.session->Status(), "comparison").IsNull());
  ASSERT_TRUE(g.clock->AwaitSleepers(1, 20s));
  g.clock->Advance(30s);
  ASSERT_TRUE(g.AwaitState("live"));
  EXPECT_EQ(kept->Held(), charge);
  g.session->Stop();
  EXPECT_EQ(budget->Held(), 0u);
  EXPECT_EQ(kept->Held(), 0u);
}

TEST(RealSessionTest, ReservedBlocksAreGivenBackAndReportsApplied) {
  Fixture f(RealIED("auto_reports"));
  f.starter.Set("rcb_status",
                {J(R"({"blocks":[{"rcb":"LD/LLN0.RP.r01","readable":true,"free":true}]})")});
  f.session->Start();
  ASSERT_TRUE(f.AwaitState("live"));
  EXPECT_EQ(f.world->States().back(),
            "live: Receiving live values by report, and polling the rest");
  ObjectPtr status = f.session->Status();
  EXPECT_EQ(C(pyv::GetOr(pyv::GetObj(status, "access"), "reports")), R"(["LD/LLN0.RP.r01"])");
  // The position comes by report, so only the measurement is polled.
  EXPECT_EQ(C(pyv::GetOr(status, "polling")), R"([{"ref":"LD/MMXU1.Hz.mag.f","fc":"MX"}])");
  EXPECT_FALSE(pyv::GetOr(pyv::GetObj(status, "health"), "rcbs").IsNull());
  f.starter.Last()->Event(JO(R"({"event":"live_report","rcb":"LD/LLN0.RP.r01",
      "values":{"LD/XCBR1.Pos.stVal":{"bits":2,"le":2,"be":1}}})"));
  EXPECT_TRUE(f.AwaitLog("set_live R LD/XCBR1.Pos.stVal=1"));
  // The first poll of the rest comes on its own once live; it is done when the poll loop waits
  // for the next one, so that no poll is on its way to the worker as the session stops.
  ASSERT_TRUE(f.clock->AwaitSleepers(1, 20s));

  f.session->Stop();
  Lines ops = f.Ops();
  EXPECT_EQ(Lines(ops.end() - 2, ops.end()), (Lines{"disconnect", "close"}));
  EXPECT_TRUE(f.AwaitLog(R"(request rcb_reserve {"rcb":"LD/LLN0.RP.r01"})"));
  EXPECT_EQ(f.world->States().back(),
            "stopped: Disconnected; every report block Trevalinor used was given back");
}

TEST(RealSessionTest, AFailedDisconnectAfterAReservationSaysABlockMayBeHeld) {
  Fixture f(RealIED("auto_reports"));
  f.starter.Set("rcb_status",
                {J(R"({"blocks":[{"rcb":"LD/LLN0.RP.r01","readable":true,"free":true}]})")});
  f.starter.Set("disconnect", {Value(), "Native disconnect request timed out"});
  f.session->Start();
  ASSERT_TRUE(f.AwaitState("live"));
  f.session->Stop();
  EXPECT_EQ(f.world->States().back(),
            "stopped: Disconnected; the device may still hold a report block that Trevalinor "
            "reserved");
}

TEST(RealSessionTest, ABusyBlockIsPolledInstead) {
  Fixture f(RealIED("auto_reports"));
  f.starter.Set("rcb_status",
                {J(R"({"blocks":[{"rcb":"LD/LLN0.RP.r01","readable":true,"free":true}]})")});
  f.starter.Set("rcb_reserve", {J(R"({"reserved":false})")});
  f.session->Start();
  ASSERT_TRUE(f.AwaitState("live"));
  ObjectPtr status = f.session->Status();
  EXPECT_EQ(f.world->States().back(), "live: Receiving live values by polling");
  EXPECT_EQ(C(pyv::GetOr(status, "polling")), C(Value(Watched())));
  const List& notes = pyv::GetList(pyv::GetObj(status, "access"), "notes");
  ASSERT_FALSE(notes.empty());
  EXPECT_EQ(notes.back().AsString(), "Report block r01 became busy; polling instead.");
}

TEST(RealSessionTest, OutdatedWorkerAndLostWorkerAreRetried) {
  Fixture f;
  f.starter.Set("hello", {J(R"({"capabilities":["live_discover","live_reports","live_poll"]})")});
  f.session->Start();
  ASSERT_TRUE(f.AwaitState("retrying"));
  EXPECT_EQ(
      f.world->States().back(),
      "retrying: The live client is outdated; rebuild the native programs. Trying again in 2 s.");
  ASSERT_TRUE(f.AwaitLog("close"));
  EXPECT_EQ(f.Ops(), (Lines{"start", "hello", "disconnect", "close"}));
  // The next attempt reaches live and then its worker ends unasked.
  f.starter.Set("hello", testing::GoodScript()["hello"]);
  ASSERT_TRUE(f.clock->AwaitSleepers(1, 20s));
  f.clock->Advance(2s);
  ASSERT_TRUE(f.AwaitState("live"));
  f.starter.Last()->Event(JO(R"({"event":"worker_failed","error":"Native worker exited: 1"})"));
  ASSERT_TRUE(f.AwaitState("retrying", 2));
  EXPECT_EQ(f.world->States().back(),
            "retrying: Connection to the device was lost. Trying again in 4 s.");
  EXPECT_EQ(f.world->Named("live_stale"),
            Lines{R"({"ied_id":"R","message":"Connection to the device was lost"})"});
}

// A worker the engine ended at its memory ceiling is a loss like any other, retried, and the
// loss says why for that attempt only.
TEST(RealSessionTest, AWorkerStoppedAtItsMemoryCeilingIsALossThatSaysWhy) {
  Fixture f;
  // Stopped in the discovery: the attempt fails with the worker's text.
  const std::string text =
      "tavrin_live used more than 1 GB while talking to 10.0.0.5 and was stopped";
  f.starter.Set("discover", testing::Reply(Value(), text));
  f.session->Start();
  ASSERT_TRUE(f.AwaitState("retrying"));
  EXPECT_TRUE(f.AwaitLog("peer 10.0.0.5"));
  EXPECT_EQ(f.world->States().back(), "retrying: " + text + ". Trying again in 2 s.");
  // Stopped while live: a loss that says why.
  f.starter.Set("discover", testing::GoodScript()["discover"]);
  ASSERT_TRUE(f.clock->AwaitSleepers(1, 20s));
  f.clock->Advance(2s);
  ASSERT_TRUE(f.AwaitState("live"));
  f.starter.Last()->Event(JO(
      R"({"event":"worker_failed","memory_ceiling":1073741824,)"
      R"("error":"tavrin_live used more than 1 GB while talking to 10.0.0.5 and was stopped"})"));
  ASSERT_TRUE(f.AwaitState("retrying", 2));
  EXPECT_EQ(f.world->States().back(),
            "retrying: Connection to the device was lost: tavrin_live used more than 1 GB while "
            "talking to 10.0.0.5 and was stopped. Trying again in 4 s.");
  // The reason went with that loss only.
  ASSERT_TRUE(f.clock->AwaitSleepers(1, 20s));
  f.clock->Advance(4s);
  ASSERT_TRUE(f.AwaitState("live", 2));
  f.starter.Last()->Event(JO(R"({"event":"worker_failed","error":"Native worker exited: 1"})"));
  ASSERT_TRUE(f.AwaitState("retrying", 3));
  EXPECT_EQ(f.world->States().back(),
            "retrying: Connection to the device was lost. Trying again in 8 s.");
}

TEST(RealSessionTest, NoAddressEndsAtOnce) {
  Fixture f(JO(R"({"id":"R","name":"Relay","live":{"access":"polling"}})"));
  f.session->Start();
  ASSERT_TRUE(f.AwaitState("no_address"));
  EXPECT_TRUE(f.AwaitLog("state R real_no_address"));
  f.session->Stop();
  EXPECT_EQ(f.world->States(),
            (Lines{"no_address: This IED has no address in the SCD. Type the device address first.",
                   "stopped: Disconnected; every report block Trevalinor used was given back"}));
  EXPECT_TRUE(f.Ops().empty());
  // A second stop sets "stopped" again.
  f.session->Stop();
  EXPECT_EQ(f.world->CountStates("stopped"), 2u);
}

TEST(RealSessionTest, ReadsNeedALiveSessionAndCapTheirPoints) {
  Fixture f(RealIED(), pyjson::NewList());
  try {
    f.session->Read({}, "live_poll");
    ADD_FAILURE();
  } catch (const apperr::Error& e) {
    EXPECT_EQ(e.kind(), apperr::Kind::kInvalid);
    EXPECT_STREQ(e.what(), "Relay is not connected yet");
  }
  EXPECT_THROW(f.session->RefreshHealth(), apperr::Error);
  f.session->Start();
  ASSERT_TRUE(f.AwaitState("live"));
  EXPECT_EQ(f.world->States().back(),
            "live: Connected. Use 'Read these now' below to read values from the device");
  // 2500 points: 2000 are sent.
  pyjson::List points;
  for (int i = 0; i < 2500; ++i)
    points.push_back(pyv::O({"ref", "p" + std::to_string(i), "fc", "ST"}));
  f.starter.Set("read", {J(R"j({"values":[{"ref":"LD/MMXU1.Hz.mag.f","value":49.5},
      {"ref":"x","structure":{"LD/XCBR1.Pos.stVal":{"bits":2,"le":1,"be":2}}},
      {"ref":"bad","error":"access_error"},{"ref":"bad2","error":22},
      {"ref":"bad3","error":20,"error_text":"read: timeout (no answer within 5000 ms)"}]})j")});
  ObjectPtr result = f.session->Read(points, "live_poll");
  EXPECT_EQ(C(Value(result)), R"({"applied":2,"errors":{}})");
  std::string sent;
  for (const std::string& l : f.world->Log()) {
    if (l.rfind("request read ", 0) == 0) sent = l.substr(13);
  }
  EXPECT_EQ(pyv::GetList(JO(sent), "refs").size(), 2000u);
  EXPECT_EQ(
      f.world->Named("live_read_error"),
      (Lines{
          R"x({"ied_id":"R","ref":"bad","message":"The device could not read this point (error access_error)"})x",
          R"x({"ied_id":"R","ref":"bad2","message":"The device could not read this point (error 22)"})x",
          R"x({"ied_id":"R","ref":"bad3","message":"The device could not read this point (error 20: read: timeout (no answer within 5000 ms))"})x"}));
  // ReadOne answers with what the table holds afterwards.
  auto [value, found] = f.session->ReadOne("LD/MMXU1.Hz.mag.f", "MX");
  EXPECT_TRUE(found);
  EXPECT_EQ(C(value), "49.5");
  // A silent device: nothing applied, no error events.
  const size_t errors = f.world->Named("live_read_error").size();
  f.starter.Set("read", {J(R"({"values":[{"ref":"a","error":20}]})")});
  EXPECT_THROW(f.session->Read(points, "live_poll"), apperr::Error);
  EXPECT_EQ(f.world->Named("live_read_error").size(), errors);
  // The health refresh of a live session reads again and checks the controls.
  ObjectPtr health = f.session->RefreshHealth();
  EXPECT_TRUE(pyv::GetOr(health, "rcbs").IsNull());
  EXPECT_TRUE(f.session->Controls() != nullptr);
}

}  // namespace
}  // namespace acquisition
