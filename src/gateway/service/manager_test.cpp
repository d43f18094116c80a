/*
 * Drives a Manager through whole runs against the fixture's scripted worker, fake project and
 * hand-moved clock, and checks what reaches each of them. A test arranges the section or the
 * worker script, calls Start, injects worker events or advances the clock and runs the due timers,
 * then compares the status, the requests sent, the runtime events and the stored flags. The script
 * has to be in place before the Start that spawns the worker, and clock time has no effect on
 * timers until RunDue. Further tests cover the rules for monitor-only points, the point table and
 * the lookup by address, which need no run.
 */
#include "gateway/service/manager.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "gateway/service/manager_fixture.h"

namespace gateway::service {
namespace {

using namespace std::chrono_literals;
using testing::FakeProjects;
using testing::FakeRuntime;
using testing::GoodWorker;
using testing::Obj;
using testing::ScriptedProcess;
using testing::Sig;

class ManagerTest : public testing::ManagerFixture {};

// Follows one good run from start to stop, checking both sides: what the worker was asked and what
// the project and runtime were told.
TEST_F(ManagerTest, StartServesThePointsAndStopReleasesTheRun) {
  auto status = manager_->Start();
  EXPECT_EQ(Text(status, "state"), "running");
  EXPECT_EQ(Text(status, "message"), "Listening on 127.0.0.1:2404");
  EXPECT_EQ(spawned_exe_, exe_);
  EXPECT_EQ(last_->Ops(), (std::vector<std::string>{"hello", "start"}));
  // Index 1 is the start request, because the hello precedes it.
  const ObjectPtr& start = last_->requests[1];
  // kSection has empty settings, so the values here other than bind are filled in by the Manager.
  // The bind address comes from listen "this_pc".
  EXPECT_EQ(
      pyjson::Compact(*start->Find("settings")),
      R"({"port":2404,"common_address":1,"t1":15,"t2":10,"t3":20,"k":12,"w":8,"bind":"127.0.0.1"})");
  // The stored point has no scale; it goes to the worker as 1.0. Fields the worker has no use for,
  // such as source and description, are left out.
  EXPECT_EQ(pyjson::Compact(start->Find("points")->AsList()->at(0)),
            R"({"id":"own:1","kind":"single","address":10001,"scale":1.0,"monitor_only":false})");
  EXPECT_TRUE(start->Find("typed_commands")->AsBool());
  // kSection starts with the flag false, so this shows that a successful Start stored it.
  EXPECT_TRUE(projects_.section->Find("auto_start")->AsBool());
  ASSERT_EQ(rt_.events.size(), 1u);
  // The count takes in the command point, so it is 3 although just two points have values to send.
  EXPECT_EQ(rt_.events[0].second, R"({"protocol":"iec104","port":2404,"points":3})");

  // The first pass sends both monitored values.
  clock_.Advance(100ms);
  timers_.RunDue();
  EXPECT_EQ(last_->Ops().back(), "update");
  // own:2 is a command and has no value, so it is absent from the update. The IED's boolean true
  // arrives as the number 1.
  EXPECT_EQ(
      pyjson::Compact(*last_->requests.back()->Find("values")),
      R"([{"id":"own:1","value":1,"quality":0,"time_ms":0,"source_ok":true},)"
      R"({"id":"i1:LD/XCBR1.Ind.stVal:single","value":1,"quality":0,"time_ms":0,"source_ok":true}])");

  // The digit in front of the text is the error's kind. A kUnavailable error shows as 3, as the
  // case "worker refuses start" below demonstrates.
  EXPECT_EQ(Failure([&] { manager_->Start(); }), "1 The gateway is already running; stop it first");
  EXPECT_EQ(topics_.back(), "gateway.status");

  auto process = last_;
  // The argument marks a user's stop, which clears auto_start; a stop with false leaves the flag
  // alone.
  status = manager_->Stop(true);
  EXPECT_EQ(Text(status, "state"), "stopped");
  EXPECT_TRUE(status->Find("opened")->IsNull());
  EXPECT_FALSE(projects_.section->Find("auto_start")->AsBool());
  EXPECT_EQ(process->Ops().back(), "halt");
  EXPECT_TRUE(process->closed);
  EXPECT_EQ(rt_.EventNames().back(), "gateway_stopped");
  // The points of the last start still answer after the stop.
  EXPECT_NE(manager_->Point("own:1"), nullptr);
}

// Each case spoils one precondition of a start and expects the exact error. Whatever the reason,
// the gateway must end stopped, a spawned worker closed and no runtime event raised.
TEST_F(ManagerTest, StartRefusals) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    const char* want;
  };
  // Replaces the capabilities in the hello answer and leaves other requests to GoodWorker. The
  // script holds the bare pointer, so pass string literals, which outlive it.
  auto caps = [this](const char* list) {
    script_ = [list](const std::string& op, const Object* a) -> Value {
      if (op == "hello") return pyjson::Decode(std::string(R"({"capabilities":)") + list + "}");
      return GoodWorker(op, a);
    };
  };
  const Case cases[] = {
      {"no program", [&] { std::filesystem::remove(exe_); },
       "3 The gateway program (tavrin_gateway) is not built yet; rebuild the native programs"},
      {"outdated", [&] { caps(R"(["gateway_iec104","gateway_modbus","gateway_dnp3"])"); },
       "3 The gateway program is outdated; rebuild the native programs"},
      {"typed without typed_commands",
       [&] {
         // This list lacks typed_commands, which a step_position point needs. The section is
         // replaced as well, because the points of kSection would not call for that capability.
         caps(R"(["gateway_iec104","gateway_modbus","gateway_dnp3","commands_via_backend"])");
         projects_.section = Obj(R"({"protocol":"iec104","listen":"this_pc","points":{"iec104":[
           {"id":"own:1","kind":"step_position","source":"manual","address":45001,"value":0}]}})");
       },
       "3 The gateway program is too old for tap position, step and set point points; rebuild the "
       "native programs"},
      {"empty list",
       [&] {
         projects_.section =
             Obj(R"({"protocol":"iec104","listen":"this_pc","points":{"iec104":[]}})");
         // The IEDs must go too: with one left, Start would propose points from it, as
         // EmptyListIsProposedAndStoredBeforeTheStart shows, and not fail.
         projects_.ieds = pyjson::NewList();
       },
       "1 The point list is empty. Press 'Propose from IEDs' or import a CSV point list first."},
      {"worker refuses start",
       [&] {
         script_ = [](const std::string& op, const Object* a) -> Value {
           if (op == "start")
             throw apperr::Error(apperr::Kind::kUnavailable, "Two points use address 1 (single)");
           return GoodWorker(op, a);
         };
       },
       "3 Two points use address 1 (single)"},
  };
  for (const auto& c : cases) {
    // SetUp restores the program, section and IEDs but not script_. A case that sets no script
    // therefore runs with that of the case before it: "empty list" still has the shortened
    // capabilities. Keep this in mind when reordering or adding cases.
    SetUp();
    c.setup();
    EXPECT_EQ(Failure([&] { manager_->Start(); }), c.want) << c.name;
    EXPECT_EQ(manager_->State(), "stopped") << c.name;
    // last_ is null when the start was refused before a worker was spawned, as with the missing
    // program.
    if (last_) {
      EXPECT_TRUE(last_->closed) << c.name;
    }
    EXPECT_TRUE(rt_.events.empty()) << c.name;
    TearDown();
    // Without this, a later case that spawns no worker would check the worker of an earlier one.
    last_.reset();
  }
}

TEST_F(ManagerTest, EmptyListIsProposedAndStoredBeforeTheStart) {
  // The list of the chosen protocol is empty while another protocol has an entry, so the test can
  // tell filling one list from replacing the whole points object.
  projects_.section =
      Obj(R"({"protocol":"iec104","listen":"this_pc","points":{"iec104":[],"modbus":[{"x":1}]}})");
  manager_->Start();
  auto saved = projects_.section->Find("points")->AsObject();
  // IED1 has one signal, hence one proposed point. It is read from the project's section, so the
  // proposal was saved and not just used for the run.
  EXPECT_EQ(saved->Find("iec104")->AsList()->size(), 1u);
  EXPECT_EQ(pyjson::Compact(*saved->Find("modbus")), R"([{"x":1}])");
  manager_->Stop(false);
}

TEST_F(ManagerTest, WorkerFailureThenStartAndAFailedHalt) {
  manager_->Start();
  Event(R"({"event":"gw_client","state":"open","peer":"127.0.0.1:50000"})");
  // The raw string needs the js delimiter because the text "I(0,0)" contains a closing parenthesis
  // followed by a quote, which would end a plain R"( literal early.
  Event(
      R"js({"event":"gw_traffic","dir":"rx","peer":"127.0.0.1:50000","text":"I(0,0)","skipped_before":3})js");
  auto status = manager_->Status();
  EXPECT_EQ(pyjson::Compact(*status->Find("clients")), R"(["127.0.0.1:50000"])");
  auto traffic = manager_->Traffic().After(0, 10);
  auto entries = traffic->Find("entries")->AsList();
  // The count from skipped_before is added to the line's text, so a reader of the log sees that
  // there is a gap of 3.
  EXPECT_EQ(Text(entries->back().AsObject(), "text"), "I(0,0) (3 lines skipped)");

  // The event has just an error text, so the message is the general one and "gone" does not appear
  // in it. Compare the memory ceiling test, where the worker's own text is shown.
  Event(R"({"event":"worker_failed","error":"gone"})");
  status = manager_->Status();
  EXPECT_EQ(Text(status, "state"), "failed");
  EXPECT_EQ(Text(status, "message"),
            "The gateway program stopped unexpectedly. Press Start again.");
  // A failed run keeps its opened details until it is released, but its clients are dropped at
  // once.
  EXPECT_TRUE(status->Find("opened")->IsObject());
  EXPECT_EQ(pyjson::Compact(*status->Find("clients")), "[]");

  // Start releases the failed run (its halt fails) and starts a new worker.
  auto failed = last_;
  // The next worker will have ended by the time it is halted.
  script_ = [](const std::string& op, const Object* a) -> Value {
    // Halt is the one request that fails, so the new worker starts normally and the error appears
    // at Stop.
    if (op == "halt") throw apperr::Error(apperr::Kind::kUnavailable, "Native worker exited: 1");
    return GoodWorker(op, a);
  };
  EXPECT_EQ(Text(manager_->Start(), "state"), "running");
  EXPECT_NE(last_, failed);
  EXPECT_TRUE(failed->closed);

  // A halt that fails at Stop: the error, and the gateway stopped all the same.
  EXPECT_EQ(Failure([&] { manager_->Stop(false); }), "3 Native worker exited: 1");
  // The error was thrown to the caller and is kept in the status message too. The state is
  // stopped, not failed, so a later Start is not blocked by it.
  status = manager_->Status();
  EXPECT_EQ(Text(status, "state"), "stopped");
  EXPECT_EQ(Text(status, "message"),
            "The gateway program did not stop cleanly: Native worker exited: 1");
  EXPECT_EQ(pyjson::Compact(*status->Find("clients")), "[]");
  EXPECT_TRUE(last_->closed);
}

// A worker ended at its memory ceiling is a failure as any other loss, and the gateway says why.
TEST_F(ManagerTest, AWorkerStoppedAtItsMemoryCeilingSaysWhy) {
  manager_->Start();
  Event(R"({"event":"gw_client","state":"open","peer":"127.0.0.1:50000"})");
  // With memory_ceiling present, the error text itself becomes the message, followed by the advice
  // to press Start again.
  Event(R"({"event":"worker_failed","memory_ceiling":1073741824,)"
        R"("error":"tavrin_gateway used more than 1 GB and was stopped"})");
  auto status = manager_->Status();
  EXPECT_EQ(Text(status, "state"), "failed");
  EXPECT_EQ(Text(status, "message"),
            "tavrin_gateway used more than 1 GB and was stopped. Press Start again.");
  EXPECT_EQ(pyjson::Compact(*status->Find("clients")), "[]");
  auto failed = last_;
  EXPECT_EQ(Text(manager_->Start(), "state"), "running");
  EXPECT_NE(last_, failed);
  EXPECT_TRUE(failed->closed);
}

// Covers both ways of leaving auto_start alone: a failed automatic start and a stop that no user
// asked for.
TEST_F(ManagerTest, AutostartFailureAndEngineStopKeepsTheFlag) {
  projects_.section->Set("auto_start", true);
  std::filesystem::remove(exe_);
  // Autostart does not throw here; the failure shows up as the state and message of the status.
  manager_->Autostart();
  auto status = manager_->Status();
  EXPECT_EQ(Text(status, "state"), "failed");
  EXPECT_EQ(Text(status, "message"),
            "Automatic start failed: The gateway program (tavrin_gateway) is not built yet; "
            "rebuild the native programs");
  EXPECT_FALSE(status->Find("available")->AsBool());

  // Any file at this path makes the program count as built. Its content is not run, because the
  // spawn hook returns a scripted process.
  std::ofstream(exe_) << "#!/bin/sh\n";
  manager_->Autostart();
  EXPECT_EQ(manager_->State(), "running");
  manager_->Stop(false);
  // The flag was set before the stop and survives it, so the gateway would start by itself again
  // next time.
  EXPECT_TRUE(projects_.section->Find("auto_start")->AsBool());
  // A user Stop clears the flag even when nothing runs.
  manager_->Stop(true);
  EXPECT_FALSE(projects_.section->Find("auto_start")->AsBool());
}

TEST_F(ManagerTest, AddressGoneAndBack) {
  script_ = [](const std::string& op, const Object* a) -> Value {
    if (op == "start") return pyjson::Decode(R"({"bind":"127.50.0.2","port":2404})");
    return GoodWorker(op, a);
  };
  bool present = true;
  // The lambda reads present by reference at each check, so flipping the variable between ticks
  // takes the address away and brings it back.
  manager_->SetHasAddress([&](const std::string& address) {
    EXPECT_EQ(address, "127.50.0.2");
    return present;
  });
  manager_->Start();
  present = false;
  // The clock must pass one watch tick before RunDue finds the check due.
  clock_.Advance(kWatchTick);
  timers_.RunDue();
  auto status = manager_->Status();
  EXPECT_TRUE(status->Find("address_gone")->AsBool());
  EXPECT_EQ(Text(status, "message"),
            "Address gone: 127.50.0.2 is no longer on this PC (it was taken off its network card), "
            "so SCADA cannot connect to the gateway. Give the card its address back in the "
            "network settings of this PC, then press Stop and Start.");
  present = true;
  clock_.Advance(kWatchTick);
  timers_.RunDue();
  status = manager_->Status();
  // The key is removed when the address returns, not set to false, and the message goes back to
  // that of a normal run.
  EXPECT_FALSE(status->Has("address_gone"));
  EXPECT_EQ(Text(status, "message"), "Listening on 127.50.0.2:2404");
  auto names = rt_.EventNames();
  // One event for each change of presence, not one for each tick on which the address is missing.
  EXPECT_EQ(std::count(names.begin(), names.end(), "gateway_address_gone"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "gateway_address_back"), 1);
  // Both changes are information lines of the traffic log, in order.
  std::vector<std::string> lines;
  const ObjectPtr traffic = manager_->Traffic().After(0, 10);
  for (const Value& e : *traffic->Find("entries")->AsList())
    if (Text(e.AsObject(), "dir") == "info") lines.push_back(Text(e.AsObject(), "text"));
  // Guards the iterator arithmetic below, which steps back two entries from the end. At least one
  // information line precedes these two.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
            (std::vector<std::string>{
                "Address 127.50.0.2 is gone from this PC; SCADA cannot connect",
                "Address 127.50.0.2 is back on this PC"}));
  manager_->Stop(false);
  // Stop must leave no timer behind, since one that fired later would act on a run that has ended.
  EXPECT_EQ(timers_.Pending(), 0u);

  for (const char* a : {"0.0.0.0", "127.0.0.1", "::1", "localhost"}) EXPECT_FALSE(Watched(a)) << a;
  EXPECT_TRUE(Watched("127.50.0.2"));
}

// A manual point is never monitor-only in these cases, whatever the section says. A remote one is
// when real_commands is false; a missing flag counts as allowed. For an IED point the role
// decides: simulated takes commands, off or unknown does not, and real needs allow_commands and no
// real_commands false.
TEST_F(ManagerTest, MonitorOnlyRules) {
  struct Case {
    const char* point;
    const char* section;
    const char* ied;  // null: no IED
    bool want;
  };
  const Case cases[] = {
      {R"({"source":"remote"})", R"({"real_commands":false})", nullptr, true},
      {R"({"source":"remote"})", R"({})", nullptr, false},
      {R"({"source":"manual"})", R"({"real_commands":false})", nullptr, false},
      {R"({"ied":"x"})", R"({})", nullptr, true},
      {R"({"ied":"x"})", R"({})", R"({"role":"simulated"})", false},
      {R"({"ied":"x"})", R"({})", R"({"role":"off"})", true},
      {R"({"ied":"x"})", R"({"real_commands":false})",
       R"({"role":"real","live":{"allow_commands":true}})", true},
      {R"({"ied":"x"})", R"({})", R"({"role":"real","live":{"allow_commands":true}})", false},
      {R"({"ied":"x"})", R"({})", R"({"role":"real","live":{}})", true},
  };
  for (const auto& c : cases) {
    // A null case text becomes a null IED pointer, which stands for a point whose IED is not in
    // the project.
    auto ied = c.ied ? Obj(c.ied) : nullptr;
    EXPECT_EQ(MonitorOnly(*Obj(c.point), *Obj(c.section), ied.get()), c.want)
        << c.point << c.section << (c.ied ? c.ied : "none");
  }
}

TEST_F(ManagerTest, TableAndMapped) {
  // Adds a fourth point whose IED does not exist and whose scale is no number, to show that such a
  // row is listed and does not fail the table.
  projects_.section->Find("points")->AsObject()->Find("iec104")->AsList()->push_back(
      Obj(R"({"id":"gone","kind":"float","ied":"removed","ref":"r","address":30001,"scale":"x"})"));
  auto rows = manager_->Table("iec104");
  ASSERT_EQ(rows->size(), 4u);
  auto row = [&](size_t i) { return rows->at(i).AsObject(); };
  EXPECT_EQ(Text(row(0), "ied_name"), "Own point");
  EXPECT_EQ(Text(row(0), "value_text"), "ON");
  EXPECT_TRUE(row(0)->Find("online")->AsBool());
  EXPECT_EQ(Text(row(1), "value_text"), "No command yet");
  // A command point has no online key at all, so a reader must test for presence and not take a
  // missing key for false.
  EXPECT_FALSE(row(1)->Has("online"));
  EXPECT_EQ(Text(row(2), "ied_name"), "IED1");
  EXPECT_EQ(Text(row(2), "value_text"), "ON");
  EXPECT_EQ(Text(row(3), "ied_name"), "?");
  EXPECT_EQ(Text(row(3), "ied_role"), "off");
  EXPECT_TRUE(row(3)->Find("monitor_only")->AsBool());
  EXPECT_FALSE(row(3)->Find("online")->AsBool());

  // A point is found by protocol, address and kind together. The last check asks for address 10001
  // with another kind and finds nothing.
  auto m = manager_->Mapped("iec104", 10002, "single");
  EXPECT_TRUE(m.found && m.online);
  EXPECT_EQ(m.source, "IED1 LD/XCBR1.Ind.stVal");
  EXPECT_EQ(m.scale, 1.0);
  m = manager_->Mapped("iec104", 10001, "single");
  EXPECT_EQ(m.source, "made-up value of the gateway");
  EXPECT_EQ(pyjson::Compact(m.value), "1");
  m = manager_->Mapped("iec104", 30001, "float");
  EXPECT_TRUE(m.found);
  EXPECT_FALSE(m.online);
  // The scale "x" cannot be read as a number, so 1.0 is used.
  EXPECT_EQ(m.scale, 1.0);
  // With no IED to take a name from, the source shows the raw id "removed", whereas the table
  // shows "?" in its name column.
  EXPECT_EQ(m.source, "removed r");
  EXPECT_FALSE(manager_->Mapped("iec104", 10001, "double").found);
}

TEST_F(ManagerTest, StatusOfANewManager) {
  // With no stored gateway section, the status must still be complete, built from defaults such as
  // iec104 and this_pc.
  projects_.section = nullptr;
  auto s = manager_->Status();
  EXPECT_EQ(
      pyjson::Compact(s),
      R"({"state":"stopped","message":"","opened":null,"protocol":"iec104","listen":"this_pc",)"
      R"("clients":[],"problems":[],"run_state":"running","available":true,"traffic_last":0,)"
      R"("real_commands":true,"auto_start":false,"role":"gateway"})");
}

}  // namespace
}  // namespace gateway::service
