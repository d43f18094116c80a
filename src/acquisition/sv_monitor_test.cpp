/*
 * Drives the monitor with a faked worker, world and clock. Fixture wires the fakes together, while
 * Project and Blocks produce the project JSON that Start reads. The tests call Start and Stop,
 * inject worker events, and check the snapshots, the emitted events and the log of worker calls.
 * Statuses are compared as whole JSON strings, so the order of members counts as well as their
 * values.
 */
#include "acquisition/sv_monitor.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "acquisition/live_fakes_test.h"

namespace acquisition {
namespace {

using testing::C;
using testing::J;
using testing::JO;
using testing::Starter;
using testing::World;
using Lines = std::vector<std::string>;

// n publishing blocks of IED "P" (the 9-2LE layout at 80 samples per cycle).
std::string Blocks(int n) {
  // Each block gets its own key and app_id, so 2 blocks give MS0 with 16384 and MS1 with 16385.
  // With smp_mod 0 the rate is per cycle, so 80 at 50 Hz gives an expected rate of 4000.
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    out += fmt::format(
        R"({}{{"svcb_ref": "P/LLN0.MS{}", "smp_mod": 0, "smp_rate": 80, "layout": "9-2LE",
             "channels": ["Ia"], "scale": [1], "app_id": {}, "mac": "01-0C-CD-04-00-01",
             "conf_rev": 1}})",
        i ? "," : "", i, 16384 + i);
  }
  return out + "]";
}

// The trailing string in the IED list takes each project through the filter in Start that drops
// entries which are not objects.
ObjectPtr Project(int blocks, const std::string& network) {
  return JO(fmt::format(R"({{"network": {}, "ieds": [{{"id": "p", "name": "P", "role": "simulated",
                           "sv": {{"publishes": {}}}}}, "not an IED"]}})",
                        network, Blocks(blocks)));
}

// Names neither a label nor a frequency, so Start falls back to "the lab adapter" and 50 Hz.
constexpr const char* kLab = R"({"mode": "lab", "adapter_guid": "veth0"})";

struct Fixture {
  std::shared_ptr<World> world = std::make_shared<World>();
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  Starter starter;
  Deps deps;
  std::shared_ptr<LiveSvMonitor> sv;

  Fixture() {
    starter.script = {{"sv_start", {J(R"({"started": true})")}}};
    deps = testing::MakeDeps(world, starter, clock);
    // The fixed time is what the report test reads back in observed_at. It must be set before
    // NewSvMonitor, which keeps its own copy of deps.
    deps.Clock = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)); };
    sv = NewSvMonitor(deps);
  }
  std::string State() { return pyv::GetStr(sv->Snapshot(), "state"); }
  // Leaves out the two stream lists, so that a test can compare the rest as one string.
  std::string Status() {
    ObjectPtr s = sv->Snapshot();
    s->Delete("watches");
    s->Delete("not_supervised");
    return C(Value(s));
  }
  std::vector<std::string> WatchStates() {
    std::vector<std::string> out;
    const ObjectPtr snap = sv->Snapshot();
    for (const Value& w : pyv::GetList(snap, "watches")) {
      out.push_back(pyv::GetStr(w.AsObject(), "state"));
    }
    return out;
  }
};

TEST(SvMonitorTest, InitialAndStatusesWithoutListener) {
  Fixture f;
  EXPECT_EQ(C(Value(f.sv->Snapshot())),
            R"({"state":"off","message":"","unknown":[],"watches":[],"not_supervised":[]})");
  // The starts in this test end at successive checks, before a worker is launched: no streams, no
  // usable adapter, no capture driver.
  f.sv->Start(Project(0, kLab), true);
  EXPECT_EQ(f.Status(),
            R"({"state":"nothing_to_watch","unknown":[],"message":"No IED in this project sends Sampled Values."})");
  EXPECT_TRUE(f.WatchStates().empty());

  f.sv->Start(Project(2, R"({"mode": "loopback", "adapter_guid": "veth0"})"), true);
  EXPECT_EQ(f.Status(),
            R"({"state":"off","unknown":[],"message":"Sampled Values need a network adapter. Set up the lab network to use them."})");
  EXPECT_EQ(f.WatchStates(), (Lines{"stopped", "stopped"}));
  f.sv->Start(Project(2, R"({"mode": "lab", "adapter_guid": ""})"), true);
  EXPECT_EQ(f.State(), "off");

  f.sv->Start(Project(2, kLab), false);
  EXPECT_EQ(f.Status(),
            R"({"state":"needs_npcap","unknown":[],"message":"Install the free Npcap driver to receive Sampled Values."})");
  EXPECT_TRUE(f.starter.started.empty());
}

TEST(SvMonitorTest, ListeningLabelsAndSeventeenBlocks) {
  struct Case {
    const char* network;
    const char* want;
  };
  // The label is absent, a string and a number in turn; the number is printed by Repr.
  const Case cases[] = {
      {R"({"mode": "lab", "adapter_guid": "veth0"})",
       R"({"state":"listening","unknown":[],"nominal_hz":50,"message":"Listening for Sampled Values on the lab adapter"})"},
      {R"({"mode": "lab", "adapter_guid": "veth0", "adapter_label": "Lab port", "nominal_hz": 60})",
       R"({"state":"listening","unknown":[],"nominal_hz":60,"message":"Listening for Sampled Values on Lab port"})"},
      {R"({"mode": "lab", "adapter_guid": "veth0", "adapter_label": 7})",
       R"({"state":"listening","unknown":[],"nominal_hz":50,"message":"Listening for Sampled Values on 7"})"},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.sv->Start(Project(17, c.network), true);
    EXPECT_EQ(f.Status(), c.want) << c.network;
  }
  Fixture f;
  // Seventeen blocks are one more than can be watched: MS0 to MS15 get a place and MS16 lands in
  // not_supervised.
  f.sv->Start(Project(17, kLab), true);
  const ObjectPtr snap = f.sv->Snapshot();
  EXPECT_EQ(pyv::GetList(snap, "watches").size(), 16u);
  EXPECT_EQ(C(Value(pyv::GetOr(snap, "not_supervised"))),
            R"([{"key":"P/LLN0.MS16","publisher":"P"}])");
  EXPECT_EQ(f.WatchStates(), Lines(16, "waiting"));
  const Lines log = f.world->Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], "start");
  const ObjectPtr request = JO(log[1].substr(log[1].find('{')));
  EXPECT_EQ(pyv::GetStr(request, "adapter_guid"), "veth0");
  const List& streams = pyv::GetList(request, "streams");
  ASSERT_EQ(streams.size(), 16u);
  // The wrap is the expected rate, 80 samples times 50 Hz = 4000; expected_rate itself is not
  // sent.
  EXPECT_EQ(C(streams[0]),
            R"({"key":"P/LLN0.MS0","app_id":16384,"mac":"01-0C-CD-04-00-01","layout":"9-2LE","per_cycle":80,"wrap":4000,"channels":["Ia"],"scale":[1]})");
}

TEST(SvMonitorTest, ReportsVerdictsAndUnknownStreams) {
  Fixture f;
  f.sv->Start(Project(1, kLab), true);
  auto worker = f.starter.Last();
  ASSERT_TRUE(worker);
  // Revision and rate match the block and no data_size is given, so the lost counter alone decides
  // the verdict.
  auto rx = [&](int lost) {
    worker->Event(JO(fmt::format(
        R"({{"event": "sv_rx", "key": "P/LLN0.MS0", "state": "receiving", "asdus": 10,
             "rate": 4000, "conf_rev": 1, "lost": {}}})",
        lost)));
  };
  rx(0);  // waiting -> receiving
  rx(0);  // unchanged: nothing emitted
  rx(3);  // sample loss for this report only
  rx(3);  // cleared again
  // A key that is not watched is ignored, so the five reports lead to three events: to receiving,
  // to problem and back.
  worker->Event(JO(R"({"event": "sv_rx", "key": "other", "state": "receiving"})"));
  EXPECT_EQ(f.world->Named("sv_status"),
            (Lines{R"({"key":"P/LLN0.MS0","state":"receiving","problems":[]})",
                   R"({"key":"P/LLN0.MS0","state":"problem","problems":["sample_loss"]})",
                   R"({"key":"P/LLN0.MS0","state":"receiving","problems":[]})"}));
  const ObjectPtr entry = pyv::GetList(f.sv->Snapshot(), "watches")[0].AsObject();
  // The entry mirrors the last report; members it did not carry, such as sv_id, exist as null.
  EXPECT_EQ(C(pyv::GetOr(entry, "received_lost")), "3");
  EXPECT_EQ(C(pyv::GetOr(entry, "received_sv_id")), "null");
  EXPECT_EQ(pyv::GetStr(entry, "observed_at"), "2023-11-14T22:13:20+00:00");
  EXPECT_TRUE(entry->Has("received_raw"));

  const ObjectPtr before = f.sv->Snapshot();
  worker->Event(JO(R"({"event": "sv_unknown", "app_id": 1, "mac": "m", "sv_id": "x", "extra": 1})"));
  worker->Event(JO(R"({"event": "sv_unknown_cap"})"));
  EXPECT_EQ(C(pyv::GetOr(before, "unknown")), "[]");  // a snapshot never changes
  EXPECT_EQ(f.Status(),
            R"({"state":"listening","unknown":[{"app_id":1,"mac":"m","src_mac":null,"vlan_id":null,"sv_id":"x","simulate":null}],"nominal_hz":50,"message":"Listening for Sampled Values on the lab adapter","unknown_limit":null})");
  worker->Event(JO(R"({"event": "sv_unknown_cap", "limit": 500})"));
  EXPECT_EQ(C(pyv::GetOr(f.sv->Snapshot(), "unknown_limit")), "500");

  worker->Event(JO(R"({"event": "worker_failed"})"));
  EXPECT_EQ(f.State(), "failed");
  EXPECT_EQ(pyv::GetStr(f.sv->Snapshot(), "message"),
            "The Sampled Values listener stopped unexpectedly");
  // A failure shows in the status only, so the count of sv_status events stays at three.
  EXPECT_EQ(f.world->Named("sv_status").size(), 3u);
  // Ended at its memory ceiling, the listener says so.
  worker->Event(JO(R"({"event": "worker_failed", "memory_ceiling": 1073741824,)"
                   R"( "error": "tavrin_live used more than 1 GB and was stopped"})"));
  EXPECT_EQ(f.State(), "failed");
  EXPECT_EQ(pyv::GetStr(f.sv->Snapshot(), "message"),
            "tavrin_live used more than 1 GB and was stopped");

  f.sv->Stop();
  f.sv->Stop();  // nothing to close the second time
  Lines log = f.world->Log();
  EXPECT_EQ(std::count(log.begin(), log.end(), "close"), 1);
  // Stop stores a fresh status, so the unknown streams, their limit and the failure text are gone.
  EXPECT_EQ(f.Status(), R"({"state":"off","message":"","unknown":[]})");
  EXPECT_EQ(f.WatchStates(), Lines{"receiving"});  // the last verdicts stay
}

TEST(SvMonitorTest, SecondStartStopsTheFirstProcess) {
  Fixture f;
  f.sv->Start(Project(1, kLab), true);
  f.sv->Start(Project(1, kLab), true);
  // The expected order is start, request, close, start, request. The two request lines are taken
  // from the log itself, so only the order and number of steps are checked.
  EXPECT_EQ(f.world->Log(), (Lines{"start", f.world->Log()[1], "close", "start",
                                   f.world->Log()[4]}));
  EXPECT_EQ(f.starter.started.size(), 2u);
}

TEST(SvMonitorTest, FailedStartsThroughTheManager) {
  struct Case {
    bool start_fails;
    const char* want;
  };
  // The first case fails while the worker is being started, so the monitor never holds one; the
  // second gets a worker whose sv_start is answered with an error.
  for (const Case& c : {Case{true, "spawn refused"}, Case{false, "no such adapter"}}) {
    Fixture f;
    if (c.start_fails) {
      f.starter.start_error = "spawn refused";
    } else {
      f.starter.script["sv_start"] = testing::Reply(Value(), std::string("no such adapter"));
    }
    Manager::Parts parts;
    parts.sv = f.sv;
    Manager manager(f.deps, parts);
    manager.Start(Project(1, kLab), std::set<std::string>{});
    // The failed state and the text before the reason come from the manager, not from the
    // monitor's Start. The watch entry is inserted from a snapshot, so its content is not pinned
    // here.
    EXPECT_EQ(C(Value(manager.SV().Snapshot())),
              fmt::format(R"({{"state":"failed","message":"Sampled Values listener could not start: {}","unknown":[],"watches":[{}],"not_supervised":[]}})",
                          c.want, C(pyv::GetList(f.sv->Snapshot(), "watches")[0])));
    EXPECT_EQ(f.world->Named("sv_listener_failed"),
              Lines{fmt::format(R"({{"message":"{}"}})", c.want)});
    manager.Stop();
    // Both cases must return to off, whether or not there was a process to close.
    EXPECT_EQ(f.State(), "off");
  }
}

}  // namespace
}  // namespace acquisition
