#include "acquisition/manager.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "acquisition/live_fakes_test.h"
#include "acquisition/livedom/livedom.h"
#include "base/test_peak.h"
#include "platform/paths.h"
#include "platform/test_util.h"

namespace acquisition {
namespace {

using namespace std::chrono_literals;
using testing::C;
using testing::J;
using testing::JO;
using testing::Starter;
using testing::World;
using Lines = std::vector<std::string>;

class FailingSv final : public SvMonitor {
 public:
  void Start(const ObjectPtr&, bool installed) override {
    started_with = installed;
    throw std::runtime_error("no capture right");
  }
  void Stop() override { ++stops; }
  ObjectPtr Snapshot() override { return status ? status : pyjson::NewObject(); }
  void SetStatus(ObjectPtr s) override { status = std::move(s); }
  std::optional<bool> started_with;
  int stops = 0;
  ObjectPtr status;
};

struct Fixture {
  std::shared_ptr<World> world = std::make_shared<World>();
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  Starter starter;
  std::unique_ptr<Manager> manager;

  explicit Fixture(std::string executable = "/bin/sh", Manager::Parts parts = {},
                   std::shared_ptr<native::DeviceBudget> budget = nullptr,
                   std::shared_ptr<native::DeviceBudget> kept = nullptr) {
    Deps deps = testing::MakeDeps(world, starter, clock, executable);
    deps.Budget = std::move(budget);
    deps.Kept = std::move(kept);
    manager = std::make_unique<Manager>(std::move(deps), std::move(parts));
  }
  bool AwaitState(const std::string& state, size_t n = 1,
                  std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return world->Await([&] { return world->CountStates(state) >= n; }, limit);
  }
};

ObjectPtr Real(const std::string& id, const char* ip = "10.0.0.5") {
  return pyv::O({"id", id, "name", "IED " + id, "role", "real", "live",
                 pyv::O({"ip", ip, "port", 102, "access", "polling"})});
}

TEST(ManagerTest, StartWithNothingToWatchNeedsNoLiveClient) {
  Fixture f("/nonexistent/tavrin_live");
  ObjectPtr project = pyv::O(
      {"ieds", pyjson::NewList({pyv::O({"id", "S", "role", "simulated"}), Value("not an IED")})});
  EXPECT_NO_THROW(f.manager->Start(project, std::set<std::string>{"S"}));
  EXPECT_TRUE(f.manager->Sessions().empty());
  // The GOOSE monitor was still started (and found nothing to watch).
  EXPECT_EQ(pyv::GetStr(f.manager->Goose().Snapshot(), "state"), "nothing_to_watch");
  EXPECT_EQ(C(Value(f.manager->SV().Snapshot())), R"({"state":"off","message":"","unknown":[]})");
  EXPECT_EQ(C(pyv::GetOr(f.manager->Status(), "sessions")), "[]");
}

TEST(ManagerTest, AGoosePublisherNeedsTheLiveClientEvenWithoutRealIEDs) {
  Fixture f("/nonexistent/tavrin_live");
  for (const char* ied :
       {R"({"id":"S","goose":{"publishes":[{"gocb_ref":"x"}]}})",
        R"({"id":"S","goose":{"subscribes":[{}]}})", R"({"id":"S","sv":{"publishes":[1]}})"}) {
    ObjectPtr project = pyv::O({"ieds", pyjson::NewList({JO(ied)})});
    try {
      f.manager->Start(project, std::nullopt);
      ADD_FAILURE() << ied;
    } catch (const apperr::Error& e) {
      EXPECT_EQ(e.kind(), apperr::Kind::kInvalid);
      EXPECT_EQ(e.message(),
                "The live client (tavrin_live) is not built yet; rebuild the native programs");
    }
  }
  // A folder is no program either.
  Fixture g("/tmp");
  EXPECT_THROW(g.manager->Connect(pyjson::NewObject(), {Real("R")}), apperr::Error);
  EXPECT_NO_THROW(g.manager->Connect(pyjson::NewObject(), {}));
}

TEST(ManagerTest, OnlyRealIEDsOfTheRunGetSessions) {
  Fixture f;
  ObjectPtr project = pyv::O(
      {"ieds", pyjson::NewList({Real("A"), Real("B"), pyv::O({"id", "C", "role", "Real"})})});
  f.manager->Start(project, std::set<std::string>{"B", "C"});
  std::vector<SessionPtr> sessions = f.manager->Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0]->ID(), "B");
  ASSERT_TRUE(f.AwaitState("live"));
  ObjectPtr status = f.manager->Status();
  const Object& first = *pyv::GetList(status, "sessions")[0].AsObject();
  EXPECT_TRUE(first.Find("comparison")->IsNull());
  EXPECT_TRUE(first.Find("health")->IsNull());
  EXPECT_EQ(pyv::GetStr(&first, "state"), "live");
  EXPECT_TRUE(status->Has("goose"));
  EXPECT_EQ(f.manager->Session("B"), sessions[0]);
  try {
    f.manager->Session("A");
    ADD_FAILURE();
  } catch (const apperr::Error& e) {
    EXPECT_EQ(e.message(),
              "This IED is not connected as a real device. Set it to 'real' and press Run.");
  }
  f.manager->Stop();
}

// `n` real IEDs D0 .. on 10.0.0.1 ..
ListPtr Devices(size_t n) {
  ListPtr ieds = pyjson::NewList();
  for (size_t i = 0; i < n; ++i) {
    ieds->push_back(Real("D" + std::to_string(i), ("10.0.0." + std::to_string(i + 1)).c_str()));
  }
  return ieds;
}

// What a session keeps of a device's model that its SCD does not describe, in the kept
// budget's bytes of memory.
size_t KeptBytes(const std::string& model, const ObjectPtr& ied) {
  return livedom::DeviceBytes(*livedom::Compare(ied.get(), pyjson::Decode(model)));
}

// A model of points no SCD describes (of references `pad` octets longer) whose rows cost as
// much of the engine's memory as one device's share of what is kept allows, or a little less;
// or, where the reply that brings them would be larger than a worker's frame can be (their
// rows cost less than the reply's octets), as large as a frame.
std::string ModelAtTheKeptShare(size_t pad, size_t* leaves) {
  size_t octets = 4'000'000;
  std::string model = testing::ModelText(octets, leaves, pad);
  size_t charge = KeptBytes(model, Real("D0"));
  octets = std::min<size_t>(octets * (native::kDeviceShareOctets / 64 * 63) / charge, 16'000'000);
  model = testing::ModelText(octets, leaves, pad);
  return model;
}

// Devices at Run, each with a model of points no SCD describes whose rows take about one
// device's whole share of what the engine keeps (of long references, so that the models are
// read in a short time): every model is read (the budget in transit lets them through as others are
// compared), the engine keeps as many such comparisons as its kept budget holds, the others
// fail with its text and try again, and the engine grows by what the budgets admit, not by all
// devices' worth. Two devices leaving give their share back for two of the others; the stop
// gives back everything, and a second Run costs no more than the first.
TEST(ManagerTest, DevicesAtTheirShareOfWhatIsKeptShareOneEngineTotal) {
  constexpr size_t kDevices = 16;
  size_t leaves = 0;
  auto model = std::make_shared<const std::string>(ModelAtTheKeptShare(200, &leaves));
  const size_t charge = KeptBytes(*model, Real("D0"));
  ASSERT_LE(charge, native::kDeviceShareOctets);
  const size_t fit = native::kKeptDeviceOctets / charge;
  ASSERT_GE(fit, 12u);
  ASSERT_LE(fit, kDevices - 2);
  const base::testing::Outcome outcome = base::testing::InChild([&]() -> char {
    auto budget = native::DeviceBudget::New(native::kEngineDeviceOctets, 300s);
    auto kept = native::DeviceBudget::Kept();
    Fixture f("/bin/sh", {}, budget, kept);
    testing::Reply large;
    large.frame = model;
    f.starter.Set("discover", large);
    World* world = f.world.get();
    base::FakeClock* clock = f.clock.get();
    Manager& manager = *f.manager;
    const ObjectPtr project = pyv::O({"ieds", Devices(kDevices)});
    manager.Start(project, std::nullopt);
    auto settled = [&](size_t n) {
      return world->Await(
          [&] { return world->CountStates("live") + world->CountStates("retrying") >= n; }, 300s);
    };
    if (!settled(kDevices)) return 'w';
    if (world->CountStates("live") != fit) return 'l';
    if (kept->Held() != fit * charge || budget->Held() != 0) return 'h';
    for (const std::string& state : world->States()) {
      if (state.rfind("retrying:", 0) == 0 &&
          state != "retrying: " + kept->RefusalText() + ". Trying again in 2 s.") {
        return 't';
      }
    }
    size_t left = 0;
    for (const SessionPtr& s : manager.Sessions()) {
      if (left < 2 && s->State() == "live") {
        manager.Disconnect(s->ID());
        ++left;
      }
    }
    if (kept->Held() != (fit - 2) * charge) return 'g';
    if (!clock->AwaitSleepers(kDevices - 2, 60s)) return 's';
    clock->Advance(30s);
    if (!world->Await([&] { return world->CountStates("live") >= fit + 2; }, 300s)) return 'r';
    if (!settled(fit + 2 + 2 * (kDevices - fit) - 2)) return 'v';
    if (kept->Held() != fit * charge) return 'k';
    manager.Stop();
    if (kept->Held() != 0 || budget->Held() != 0) return 'z';
    // A second Run: the memory the first let go serves it, and it holds as much again.
    const size_t live = world->CountStates("live");
    manager.Start(project, std::nullopt);
    if (!world->Await([&] { return world->CountStates("live") >= live + fit; }, 300s)) return 'n';
    if (kept->Held() != fit * charge) return 'm';
    manager.Stop();
    return kept->Held() == 0 && budget->Held() == 0 ? 'a' : 'e';
  });
  EXPECT_EQ(outcome.how, 'a');
  EXPECT_GE(outcome.grown_mib, 0);
  EXPECT_LE(outcome.grown_mib, 1024 * base::testing::kHeapFactor);
  std::printf("%zu devices of %zu leaves (%zu octets) at once: the engine grew %ld MiB\n", kDevices,
              leaves, model->size(), outcome.grown_mib);
  std::fflush(stdout);
}

// Devices at Run whose models of points no SCD describes are read and compared a few at a time
// and are kept while there is room, few and many, with budgets scaled down so that the work is
// short: what the engine keeps of each is charged at what its rows cost in memory (about the
// octets of the leaves' text), so once the totals are reached the devices beyond
// them cost the engine only the work of being read and refused, and the engine's peak with many
// devices is within a small margin of its peak with as many as the budget in transit lets
// through at once.
TEST(ManagerTest, TheEngineGrowsByItsTotalsNotByTheNumberOfDevices) {
  size_t leaves = 0;
  auto model = std::make_shared<const std::string>(testing::ModelText(1'000'000, &leaves));
  constexpr size_t kTransit = size_t{4} << 20;
  constexpr size_t kKept = size_t{2} << 20;
  const size_t at_once = kTransit / model->size();
  ASSERT_EQ(at_once, 4u);
  const size_t fit = kKept / KeptBytes(*model, Real("D0"));
  ASSERT_EQ(fit, 2u);
  auto peak_of = [&](size_t devices) {
    const base::testing::Outcome outcome = base::testing::InChild([&]() -> char {
      auto budget = native::DeviceBudget::New(kTransit, 300s);
      auto kept = native::DeviceBudget::Kept(kKept);
      Fixture f("/bin/sh", {}, budget, kept);
      testing::Reply large;
      large.frame = model;
      f.starter.Set("discover", large);
      f.manager->Start(pyv::O({"ieds", Devices(devices)}), std::nullopt);
      if (!f.world->Await(
              [&] {
                return f.world->CountStates("live") + f.world->CountStates("retrying") >= devices;
              },
              300s)) {
        return 'w';
      }
      const std::string refused = "retrying: " + kept->RefusalText() + ". Trying again in 2 s.";
      for (const std::string& state : f.world->States()) {
        if (state.rfind("retrying:", 0) == 0 && state != refused) return 't';
      }
      if (f.world->CountStates("live") != fit) return 'l';
      if (budget->Held() != 0) return 'h';
      f.manager->Stop();
      return 'a';
    });
    EXPECT_EQ(outcome.how, 'a') << devices << " devices";
    EXPECT_GE(outcome.grown_mib, 0);
    std::printf("%zu devices of %zu leaves (%zu octets): the engine grew %ld MiB\n", devices,
                leaves, model->size(), outcome.grown_mib);
    std::fflush(stdout);
    return outcome.grown_mib;
  };
  const long few = peak_of(at_once);
  const long many = peak_of(4 * at_once);
  EXPECT_LE(many, few + few / 4 + 16 * base::testing::kHeapFactor);
}

// A station of 26 IEDs whose devices each discover 2.9 MB of model, together more than the
// engine's budget in transit holds at once, beside three hostile devices that send models of
// points no SCD describes whose rows take one device's whole share of what the engine keeps.
// Every IED goes live and none is ever refused: their comparisons keep nothing of the devices'
// own models (the rows are their SCD's), and a reply holds the budget in transit only while it
// is read and compared. The
// hostile devices hold no more than the budget in transit, keep no more than their share of
// what is kept, and give back what they hold when their session ends; a hostile device that
// tries again while the station is live changes nothing for it.
TEST(ManagerTest, EveryAdmittedIEDGoesLiveBesideHostileDevices) {
  constexpr size_t kHonest = 26;
  constexpr size_t kHostile = 3;
  // Long references, so that the models are read in a short time under the sanitizers: the
  // budgets count octets and bytes, not points.
  constexpr size_t kPad = 200;
  size_t leaves = 0;
  size_t hostile_leaves = 0;
  auto model = std::make_shared<const std::string>(testing::ModelText(2'900'000, &leaves, kPad));
  auto hostile = std::make_shared<const std::string>(ModelAtTheKeptShare(kPad, &hostile_leaves));
  ASSERT_GT(kHonest * model->size(), native::kEngineDeviceOctets);
  // The honest IEDs' SCD describes every point their devices have.
  ListPtr signals = pyjson::NewList();
  for (size_t i = 0; i < leaves; ++i) {
    signals->push_back(pyv::O({"ref", testing::ModelRef(i, kPad), "fc", "ST"}));
  }
  ListPtr ieds = pyjson::NewList();
  for (size_t i = 0; i < kHonest + kHostile; ++i) {
    const bool honest = i < kHonest;
    const std::string ip = (honest ? "10.0.0." : "10.0.1.") + std::to_string(i + 1);
    ObjectPtr ied = Real((honest ? "H" : "X") + std::to_string(i), ip.c_str());
    if (honest) ied->Set("signals", signals);
    ieds->push_back(ied);
  }
  ASSERT_EQ(KeptBytes(*model, ieds->front().AsObject()), 0u);
  const size_t charge = KeptBytes(*hostile, ieds->back().AsObject());
  ASSERT_LE(charge, native::kDeviceShareOctets);
  ASSERT_LE(kHostile * charge, native::kKeptDeviceOctets);
  const base::testing::Outcome outcome = base::testing::InChild([&]() -> char {
    // A reply may wait for room while the station's other models are read and compared, which
    // takes several seconds of a quiet machine under the sanitizers.
    auto budget = native::DeviceBudget::New(native::kEngineDeviceOctets, 300s);
    auto kept = native::DeviceBudget::Kept();
    Fixture f("/bin/sh", {}, budget, kept);
    testing::Reply honest_reply;
    honest_reply.frame = model;
    testing::Reply hostile_reply;
    hostile_reply.frame = hostile;
    f.starter.Set("discover", honest_reply);
    for (size_t i = kHonest; i < kHonest + kHostile; ++i) {
      f.starter.by_peer["10.0.1." + std::to_string(i + 1)]["discover"] = hostile_reply;
    }
    World* world = f.world.get();
    Manager& manager = *f.manager;
    manager.Start(pyv::O({"ieds", ieds}), std::nullopt);
    if (!world->Await([&] { return world->CountStates("live") >= kHonest + kHostile; }, 300s)) {
      return 'l';
    }
    if (world->CountStates("retrying") != 0) return 'r';
    if (budget->Held() != 0) return 't';
    if (kept->Held() != kHostile * charge) return 'k';
    // A hostile device goes and comes back: what it kept goes with it, and its new attempt
    // reads and keeps its model again beside the live station.
    SessionPtr last = manager.Sessions().back();
    manager.Disconnect(last->ID());
    if (kept->Held() != (kHostile - 1) * charge) return 'g';
    manager.Connect(pyv::O({"ieds", ieds}), {ieds->back().AsObject()});
    if (!world->Await([&] { return world->CountStates("live") >= kHonest + kHostile + 1; }, 300s)) {
      return 'b';
    }
    if (kept->Held() != kHostile * charge || budget->Held() != 0) return 'h';
    size_t live = 0;
    for (const SessionPtr& s : manager.Sessions()) live += s->State() == "live";
    if (live != kHonest + kHostile) return 'n';
    manager.Stop();
    return kept->Held() == 0 && budget->Held() == 0 ? 'a' : 'e';
  });
  EXPECT_EQ(outcome.how, 'a');
  EXPECT_GE(outcome.grown_mib, 0);
  EXPECT_LE(outcome.grown_mib, 1500 * base::testing::kHeapFactor);
  std::printf(
      "%zu IEDs of %zu leaves (%zu octets) and %zu hostile devices of %zu octets: the "
      "engine grew %ld MiB\n",
      kHonest, leaves, model->size(), kHostile, hostile->size(), outcome.grown_mib);
  std::fflush(stdout);
}

// A hundred devices whose models are larger than an honest IED's (150 kB each, where an honest
// one is a few tens) and describe points no SCD has all go live: their replies pass the budget
// in transit one after another, and each keeps what its comparison holds of them.
TEST(ManagerTest, AHundredDevicesGoLiveWithinTheEngineBudget) {
  constexpr size_t kDevices = 100;
  size_t leaves = 0;
  testing::Reply model;
  model.frame = std::make_shared<const std::string>(testing::ModelText(150'000, &leaves));
  const size_t charge = KeptBytes(*model.frame, Real("D0"));
  ASSERT_LE(kDevices * charge, native::kKeptDeviceOctets);
  auto budget = native::DeviceBudget::New();
  auto kept = native::DeviceBudget::Kept();
  Fixture f("/bin/sh", {}, budget, kept);
  f.starter.Set("discover", model);
  ListPtr ieds = pyjson::NewList();
  for (size_t i = 0; i < kDevices; ++i) ieds->push_back(Real("D" + std::to_string(i)));
  f.manager->Start(pyv::O({"ieds", ieds}), std::nullopt);
  // A hundred models read and compared take seconds of a quiet machine under the sanitizers:
  // the wait leaves room for one several times slower.
  ASSERT_TRUE(f.AwaitState("live", kDevices, 120s));
  EXPECT_EQ(f.world->CountStates("retrying"), 0u);
  EXPECT_EQ(budget->Held(), 0u);
  EXPECT_EQ(kept->Held(), kDevices * charge);
  f.manager->Stop();
  EXPECT_EQ(kept->Held(), 0u);
}

TEST(ManagerTest, ConnectReplacesInPlaceAndStopsTheOldSessionFirst) {
  Fixture f;
  f.manager->Connect(pyjson::NewObject(), {Real("A"), Real("B")});
  ASSERT_TRUE(f.AwaitState("live", 2));
  f.manager->Connect(pyjson::NewObject(), {Real("A", "10.0.0.6")});
  std::vector<SessionPtr> sessions = f.manager->Sessions();
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0]->ID(), "A");
  EXPECT_EQ(pyv::GetStr(sessions[0]->Status(), "host"), "10.0.0.6");
  ASSERT_TRUE(f.AwaitState("live", 3));
  // A's "stopped" came before its new "connecting".
  std::vector<std::string> a;
  for (const std::string& e : f.world->Named("live_status")) {
    if (e.find(R"("ied_id":"A")") != std::string::npos) a.push_back(pyv::GetStr(JO(e), "state"));
  }
  EXPECT_EQ(a, (Lines{"connecting", "discovering", "live", "stopped", "connecting", "discovering",
                      "live"}));

  f.manager->Disconnect("nobody");
  f.manager->Disconnect("B");
  ASSERT_EQ(f.manager->Sessions().size(), 1u);
  EXPECT_EQ(f.manager->Sessions()[0]->ID(), "A");
  f.manager->Stop();
}

TEST(ManagerTest, StopEndsEverySessionInParallelAndSaysWhetherBlocksWereGivenBack) {
  Fixture f;
  f.manager->Connect(pyjson::NewObject(), {Real("A"), Real("B")});
  ASSERT_TRUE(f.AwaitState("live", 2));
  f.manager->Stop();
  EXPECT_TRUE(f.manager->Sessions().empty());
  EXPECT_THROW(f.manager->Session("A"), apperr::Error);
  Lines states = f.world->States();
  EXPECT_EQ(Lines(states.end() - 2, states.end()),
            (Lines{"stopped: Disconnected; every report block Trevalinor used was given back",
                   "stopped: Disconnected; every report block Trevalinor used was given back"}));
  // Start afresh after a stop.
  f.manager->Start(pyv::O({"ieds", pyjson::NewList({Real("A")})}), std::nullopt);
  ASSERT_TRUE(f.AwaitState("live", 3));
  f.manager->Stop();
}

TEST(ManagerTest, GooseAndSampledValuesFailuresDoNotFailTheRun) {
  auto sv = std::make_shared<FailingSv>();
  Fixture f("/bin/sh", {sv});
  f.starter.Set("goose_start", {Value(), "capture failed"});
  ObjectPtr project =
      pyv::O({"ieds", pyjson::NewList({JO(R"({"id":"S","role":"simulated","goose":{"publishes":[
        {"gocb_ref":"S1/LLN0$GO$g","app_id":1,"mac":"01-0C-CD-01-00-01","go_id":"g","dataset_ref":"S1/LLN0$ds","conf_rev":1}]}})")})});
  EXPECT_NO_THROW(f.manager->Start(project, std::nullopt));
  EXPECT_EQ(pyv::GetStr(f.manager->Goose().Snapshot(), "state"), "failed");
  EXPECT_EQ(f.world->Named("goose_listener_failed").size(), 1u);
  EXPECT_EQ(sv->started_with, std::optional<bool>(true));
  EXPECT_EQ(
      C(Value(sv->status)),
      R"({"state":"failed","message":"Sampled Values listener could not start: no capture right"})");
  EXPECT_EQ(f.world->Named("sv_listener_failed"), Lines{R"({"message":"no capture right"})"});
  f.manager->Stop();
  EXPECT_EQ(sv->stops, 1);
}

TEST(ManagerTest, StartGooseHandsTheEngineItsUplinkAndTheMonitorShowsTheShare) {
  // The live client and the GOOSE engine beside it exist; the fake starter plays both.
  platform::testing::TempFolder dir;
  for (const char* name : {"tavrin_live", "tavrin_goose"}) {
    std::ofstream(dir / platform::ProgramFile(name)) << "program";
  }
  Fixture f(dir / platform::ProgramFile("tavrin_live"));
  f.starter.Set("hello", {J(R"({"capabilities":["goose_engine_v1","goose_engine_v2"]})")});
  f.starter.Set("goose_start", {J(R"({"listening":true,"inbox_port":40001})")});
  f.starter.Set("uplink", {J(R"({"share":"sharing"})")});
  ObjectPtr project =
      pyv::O({"ieds", pyjson::NewList({JO(R"({"id":"S","role":"simulated","goose":{"publishes":[
        {"gocb_ref":"S1/LLN0$GO$g","app_id":1,"mac":"01-0C-CD-01-00-01","go_id":"g","dataset_ref":"S1/LLN0$ds","conf_rev":1}]}})")})});
  f.world->project = project;
  f.manager->Start(project, std::nullopt);
  // No adapter and GOOSE inside: the engine's uplink is closed and nothing is shared.
  Lines log = f.world->Log();
  EXPECT_NE(std::find(log.begin(), log.end(),
                      R"(request uplink {"adapter_guid":"","share":false,"confirm_real":false})"),
            log.end());
  // While the listener runs, the monitor shows the share's state, not its own "inside".
  ObjectPtr status = f.manager->Goose().Snapshot();
  EXPECT_EQ(pyv::GetStr(status, "state"), "sharing");
  EXPECT_EQ(pyv::GetStr(status, "message").rfind("GOOSE is shared on ", 0), 0u);
  // The share asks the monitor whether a stream still waits: after 10 s of sharing with the
  // stream waiting and no frame from the wire, nobody is there.
  EXPECT_EQ(pyv::GetOr(f.manager->Share().Preview(*project), "alone").AsBool(), false);
  f.clock->Advance(std::chrono::seconds(10));
  EXPECT_EQ(pyv::GetOr(f.manager->Share().Preview(*project), "alone").AsBool(), true);
  f.manager->Stop();
}

TEST(ManagerTest, StationHealthWhileStoppedAndRefreshWithoutSessions) {
  Fixture f;
  f.world->run_state = "stopped";
  f.world->project = pyv::O({"ieds", pyjson::NewList({Real("A")})});
  ObjectPtr health = f.manager->StationHealth();
  EXPECT_EQ(C(pyv::GetOr(health, "simulation_sources")), "[]");
  EXPECT_FALSE(pyv::Truthy(pyv::GetOr(health, "running")));
  EXPECT_TRUE(health->Has("modes"));
  EXPECT_TRUE(health->Has("verdict"));
  EXPECT_EQ(C(Value(f.manager->RefreshHealth())), "{}");
}

TEST(ManagerTest, RefreshHealthListsTheSessionsThatFailed) {
  Fixture f;
  f.manager->Connect(pyjson::NewObject(), {Real("A")});
  ASSERT_TRUE(f.AwaitState("live"));
  f.starter.Set("read", {Value(), "Native read request timed out"});
  // A's IED has no GOOSE or mode signals and no controls: nothing to read, nothing fails.
  EXPECT_EQ(C(Value(f.manager->RefreshHealth())), "{}");
  f.manager->Connect(pyjson::NewObject(), {Real("B", "")});
  ASSERT_TRUE(f.AwaitState("no_address"));
  EXPECT_EQ(C(Value(f.manager->RefreshHealth())), R"({"B":"IED B is not connected yet"})");
  f.manager->Stop();
}

}  // namespace
}  // namespace acquisition
