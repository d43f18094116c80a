// The Find registers run and the cyclic command sender of the Master, on a scripted Modbus
// worker and a hand-moved clock.
#include <gtest/gtest.h>

#include <thread>

#include "gateway/service/master.h"
#include "gateway/service/master_fixture.h"
#include "native/frame.h"

namespace gateway::service {
namespace {

using namespace std::chrono_literals;
using testing::GoodMaster;
using testing::Obj;

class ProbeTest : public testing::MasterFixture {
 protected:
  void SetUp() override {
    MasterFixture::SetUp();
    SetMaster("protocol", "modbus");
  }
  // Waits (real time) until the run has left "running".
  ObjectPtr Finished() {
    for (int i = 0; i < 2000 && master_->FindProbe().Running(); ++i)
      std::this_thread::sleep_for(1ms);
    return master_->FindProbe().Snapshot();
  }
};

TEST_F(ProbeTest, StoppedRunKeepsItsFindingsAndLateProgressIsIgnored) {
  EXPECT_EQ(pyjson::Compact(master_->FindProbe().Snapshot()), R"({"state":"idle"})");
  EXPECT_EQ(Failure([&] { master_->FindRegisters("holding_registers", 0, 99); }),
            "1 Not connected to the device; press Connect first");
  Connected();
  base::Latch stop_asked;
  script_ = [&](const std::string& op, const Object* a) -> Value {
    if (op == "probe") {
      stop_asked.Wait();
      return pyjson::Decode(
          R"({"found":[{"table":"holding_registers","start":10,"count":4}],"requests":37,"stopped":true})");
    }
    if (op == "probe_stop") {
      stop_asked.Set();
      return true;
    }
    return GoodMaster(op, a);
  };
  auto snap = master_->FindRegisters("holding_registers", 0, 999);
  EXPECT_EQ(pyjson::Compact(snap),
            R"({"state":"running","table":"holding_registers","start":0,"end":999,"requests":0,)"
            R"("address":0,"found":[],"message":""})");
  EXPECT_EQ(Failure([&] { master_->FindRegisters("coils", 0, 9); }),
            "1 Find registers is already running");
  Event(R"({"event":"master_probe","address":250,"requests":2})");
  snap = master_->FindProbe().Snapshot();
  EXPECT_EQ(snap->Find("address")->AsInt(), 250);
  EXPECT_EQ(snap->Find("requests")->AsInt(), 2);
  EXPECT_EQ(Text(master_->Status()->Find("probe")->AsObject(), "state"), "running");
  // No Modbus poll while the run goes on.
  size_t polls = Count("poll");
  Tick(500ms);
  EXPECT_EQ(Count("poll"), polls);

  auto stopped = master_->StopFindRegisters();
  EXPECT_EQ(last_->timeouts["probe_stop"], 10s);
  snap = Finished();
  EXPECT_EQ(Text(snap, "state"), "stopped");
  EXPECT_EQ(Text(snap, "message"), "Stopped by you after 37 requests.");
  EXPECT_EQ(pyjson::Compact(*snap->Find("found")),
            R"([{"table":"holding_registers","start":10,"count":4}])");
  EXPECT_EQ(last_->timeouts["probe"], 1500s);
  Event(R"({"event":"master_probe","address":999,"requests":99})");
  EXPECT_EQ(master_->FindProbe().Snapshot()->Find("requests")->AsInt(), 37);
  auto lines = TrafficTexts();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Find registers: holding_registers 0 to 999"),
            lines.end());
  // The completion line follows the run's end on its own task.
  for (int i = 0; i < 1000 && TrafficTexts().back() != "Find registers stopped: 1 ranges answer";
       ++i)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(TrafficTexts().back(), "Find registers stopped: 1 ranges answer");

  // Stop with nothing running sends nothing; a new run replaces the old result.
  size_t stops = Count("probe_stop");
  EXPECT_EQ(Text(master_->StopFindRegisters()->Find("probe")->AsObject(), "state"), "stopped");
  EXPECT_EQ(Count("probe_stop"), stops);
  script_ = [](const std::string& op, const Object* a) -> Value {
    if (op == "probe") return pyjson::Decode(R"({"found":[],"requests":1,"stopped":false})");
    return GoodMaster(op, a);
  };
  master_->FindRegisters("coils", 0, 9);
  snap = Finished();
  EXPECT_EQ(Text(snap, "state"), "done");
  EXPECT_EQ(Text(snap, "table"), "coils");
  EXPECT_EQ(Text(snap, "message"), "");
}

TEST_F(ProbeTest, TimedOutOrRefusedRunEndsFailed) {
  Connected();
  script_ = [](const std::string& op, const Object* a) -> Value {
    if (op == "probe") throw native::TimeoutError("probe");
    return GoodMaster(op, a);
  };
  master_->FindRegisters("holding_registers", 0, 9);
  auto snap = Finished();
  EXPECT_EQ(Text(snap, "state"), "failed");
  EXPECT_EQ(Text(snap, "message"), "Native probe request timed out");

  script_ = [](const std::string& op, const Object* a) -> Value {
    if (op == "probe")
      throw apperr::Error(apperr::Kind::kUnavailable,
                          "Find registers checks 1 to 10000 addresses from 0 to 65535");
    return GoodMaster(op, a);
  };
  master_->FindRegisters("holding_registers", 100, 10100);
  snap = Finished();
  EXPECT_EQ(Text(snap, "state"), "failed");
  EXPECT_EQ(Text(snap, "message"), "Find registers checks 1 to 10000 addresses from 0 to 65535");
}

// ---- the cyclic sender --------------------------------------------------------------------

class CyclicTest : public testing::MasterFixture {
 protected:
  // The address and value of every command sent, in order.
  std::vector<std::string> Sent() {
    std::lock_guard lock(last_->mu);
    std::vector<std::string> out;
    for (size_t i = 0; i < last_->ops.size(); ++i) {
      if (last_->ops[i] != "command") continue;
      const ObjectPtr& r = last_->requests[i];
      out.push_back(pyjson::Compact(*r->Find("address")) + "=" + pyjson::Compact(*r->Find("value")));
    }
    return out;
  }
};

TEST(CyclicToggle, ValuesFlipByKind) {
  struct Case {
    const char* kind;
    bool flip;
    double x;
    const char* want;
  };
  const Case cases[] = {
      {"coil", true, 1, "0"},         {"single", true, 0, "1"},
      {"binary_output", true, 1, "0"}, {"double", true, 2, "1"},
      {"regulating", true, 1, "2"},   {"double", true, 2.5, "0.5"},
      {"register", true, 7, "7"},     {"coil", false, 1, "1"},
      {"setpoint_float", false, 2.5, "2.5"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pyjson::Compact(ToggledValue(c.kind, c.flip, c.x)), c.want) << c.kind << " " << c.x;
}

TEST_F(CyclicTest, Bounds) {
  auto cmd = Obj(R"({"kind":"single","address":1,"value":1})");
  EXPECT_EQ(Failure([&] { master_->StartCyclic(cmd, 1000, 0, false); }),
            "1 Not connected to the device; press Connect first");
  EXPECT_EQ(pyjson::Compact(master_->CyclicState()),
            R"({"running":false,"sends":0,"interval_ms":0})");
  Connected();
  struct Case {
    int64_t every, step;
    const char* want;
  };
  const Case cases[] = {
      {99, 0, "1 The cycle time is milliseconds from 100 to 600000"},
      {600001, 0, "1 The cycle time is milliseconds from 100 to 600000"},
      {100, -1, "1 The address step is a whole number from 0 to 65535"},
      {100, 65536, "1 The address step is a whole number from 0 to 65535"},
      {100, 0, "ok"},
      {600000, 65535, "ok"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Failure([&] { master_->StartCyclic(cmd, c.every, c.step, false); }), c.want)
        << c.every << " " << c.step;
  EXPECT_EQ(pyjson::Compact(master_->StopCyclic()),
            R"({"running":false,"sends":0,"interval_ms":600000})");
}

TEST_F(CyclicTest, SteppedTogglingCommandsUntilTheLinkDrops) {
  Connected();
  auto snap = master_->StartCyclic(Obj(R"({"kind":"single","address":100,"value":1,"select":false})"),
                                   250, 2, true);
  EXPECT_EQ(pyjson::Compact(snap), R"({"running":true,"sends":0,"interval_ms":250})");
  timers_.RunDue();  // the first command leaves at once
  Tick(249ms);
  EXPECT_EQ(Sent(), (std::vector<std::string>{"100=1"}));
  Tick(1ms);
  Tick(250ms);
  EXPECT_EQ(Sent(), (std::vector<std::string>{"100=1", "102=0", "104=1"}));
  EXPECT_EQ(master_->CyclicState()->Find("sends")->AsInt(), 3);
  auto log = master_->Commands().After(0, 10)->Find("entries")->AsList();
  EXPECT_EQ(Text(log->back().AsObject(), "who"), "Cyclic · this page");

  // A refused command keeps the cycle going.
  script_ = [](const std::string& op, const Object* a) -> Value {
    if (op == "command")
      throw apperr::Error(apperr::Kind::kUnavailable, "Unknown IEC 104 command kind single");
    return GoodMaster(op, a);
  };
  Tick(250ms);
  EXPECT_TRUE(master_->CyclicState()->Find("running")->AsBool());
  EXPECT_EQ(master_->CyclicState()->Find("sends")->AsInt(), 4);

  // The link drops: the next command fails and the cycle ends with its count.
  Event(R"({"event":"master_link","state":"closed","reason":"gone"})");
  Tick(250ms);
  EXPECT_EQ(pyjson::Compact(master_->CyclicState()),
            R"({"running":false,"sends":4,"interval_ms":250})");
}

TEST_F(CyclicTest, AnOldCyclesFailureNeverStopsTheNewOne) {
  Connected();
  script_ = [&](const std::string& op, const Object* a) -> Value {
    if (op == "command" && a->Find("address")->AsInt() == 1) {
      gate_.Wait();
      throw native::TimeoutError("command");
    }
    return GoodMaster(op, a);
  };
  master_->StartCyclic(Obj(R"({"kind":"coil","address":1,"value":1})"), 1000, 0, false);
  std::thread first([&] { timers_.RunDue(); });  // the old cycle's send, parked in the worker
  for (int i = 0; i < 1000 && Count("command") == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(Count("command"), 1u);
  master_->StartCyclic(Obj(R"({"kind":"coil","address":2,"value":1})"), 1000, 0, false);
  gate_.Set();
  first.join();
  timers_.RunDue();
  EXPECT_EQ(pyjson::Compact(master_->CyclicState()),
            R"({"running":true,"sends":1,"interval_ms":1000})");
  // Disconnect stops the cycle first.
  master_->Disconnect(false);
  EXPECT_FALSE(master_->CyclicState()->Find("running")->AsBool());
}

}  // namespace
}  // namespace gateway::service
