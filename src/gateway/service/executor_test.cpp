/*
 * Drives the command executor through a manager built by the shared fixture and checks the
 * resulting log entry, operator calls, status watch, saved points and worker answers. Send and Run
 * finish on the test's own thread, so their results can be checked at once. Forwarded commands
 * given to Event pass through the executor's queue and run on its thread, so those tests must poll
 * until the effect shows. Two fakes record what would have reached an IED, one for the plain
 * operate and one for the typed controls. Time moves only when a test advances the fake clock and
 * then runs the due timers.
 */
#include "gateway/service/executor.h"

#include <gtest/gtest.h>

#include <condition_variable>

#include "gateway/service/manager_fixture.h"

namespace gateway::service {
namespace {

using namespace std::chrono_literals;
using testing::GoodWorker;
using testing::Obj;
using testing::ScriptedProcess;
using testing::Sig;

// Stands in for the plain control client. A test can hold a call inside Operate with blocked, or
// make it end in a timeout with fail.
class FakeOperator : public tools::control::Operator {
 public:
  ObjectPtr Operate(const std::string& host, const Value& port, const std::string& ref,
                    const Value& value, const Value& options) override {
    std::unique_lock lock(mu);
    // The call is recorded before the wait, so Calls() already counts a command that is still
    // held. The queue test relies on this to know that the executor's thread is busy.
    calls.push_back(host + " " + pyjson::Compact(port) + " " + ref + " " + pyjson::Compact(value) +
                    " " + pyjson::Compact(options));
    cv.notify_all();
    // Waiting gives up the mutex, so Calls() and Release() still work from the test's thread while
    // the executor's thread is held here.
    cv.wait(lock, [&] { return !blocked; });
    if (fail) throw native::TimeoutError("operate");
    return Obj(R"({"ok":true,"model":"direct-with-normal-security"})");
  }
  void Release() {
    std::lock_guard lock(mu);
    blocked = false;
    cv.notify_all();
  }
  // Takes the lock because the executor's thread may be adding a call. Reading calls directly is
  // fine only after Send or Run, which operate on the test's thread.
  size_t Calls() {
    std::lock_guard lock(mu);
    return calls.size();
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> calls;
  bool blocked = false, fail = false;
};

// Records typed requests in order and has no lock, so use it only with commands that run on the
// test's thread.
class FakeTyped : public TypedCommands {
 public:
  int64_t Select(const TypedRequest& r) override {
    log.push_back("select " + r.ref + " " + pyjson::Compact(r.value) + " " +
                  std::to_string(r.or_cat) + " " + r.or_ident + (r.test ? " test" : ""));
    return select_ms;
  }
  ObjectPtr Operate(const TypedRequest& r) override {
    log.push_back("operate " + r.ref + " " + pyjson::Compact(r.value));
    return Obj(R"({"ok":true,"model":"sbo-with-normal-security"})");
  }
  void Cancel(const std::string&, const std::string& ref) override {
    log.push_back("cancel " + ref);
  }
  std::vector<std::string> log;
  int64_t select_ms = 10'000;
};

// An IED with a breaker (DPC with status), a switch without status and a tap changer; command
// points for each and an own command that drives an own double point.
constexpr const char* kCommandSection = R"({"protocol":"iec104","listen":"this_pc","settings":{},
  "points":{"iec104":[
    {"id":"cb","kind":"command_double","ied":"i1","ref":"LD/XCBR1.Pos","address":50001,"scale":1.0},
    {"id":"sw","kind":"command_single","ied":"i1","ref":"LD/CSWI1.Pos","address":50002,"scale":1.0},
    {"id":"tap","kind":"command_step","ied":"i1","ref":"LD/YLTC1.TapChg","address":50003,"scale":1.0},
    {"id":"own:1","kind":"double","source":"manual","address":20001,"description":"Valve","value":1},
    {"id":"own:2","kind":"command_double","source":"manual","address":50004,"description":"Open valve","target":"own:1"}]}})";
// The IED is simulated and running and lists all three controls, so the refusal rules let its
// commands through. CSWI1.Pos has no status on purpose: it is the case where nothing can be
// watched after the operate.
constexpr const char* kCommandIEDs =
    R"([{"id":"i1","name":"IED1","role":"simulated","state":"running",
  "signals":[],"controls":[
    {"ref":"LD/XCBR1.Pos","cdc":"DPC","status":"LD/XCBR1.Pos.stVal"},
    {"ref":"LD/CSWI1.Pos","cdc":"SPC"},
    {"ref":"LD/YLTC1.TapChg","cdc":"BSC","status":"LD/YLTC1.TapPos.valWTr.posVal"}]}])";

// The plain operator is in place for each test, while the typed fake counts only where a test
// calls SetTyped. Without that call the executor has no typed commands to use.
class ExecutorTest : public testing::ManagerFixture {
 protected:
  void SetUp() override {
    control_ = &op_;
    ManagerFixture::SetUp();
    projects_.section = Obj(kCommandSection);
    projects_.ieds = pyjson::Decode(kCommandIEDs).AsList();
    rt_.endpoints["i1"] = {"127.0.0.21", int64_t{10102}};
  }
  // Gives the newest log entry, or the one back places before it. At least back + 1 commands must
  // have been logged, because the index is unsigned and would wrap.
  ObjectPtr Entry(size_t back = 0) {
    auto entries = manager_->Commands().After(0, 200)->Find("entries")->AsList();
    return entries->at(entries->size() - 1 - back).AsObject();
  }
  // Joins result and reason, so comparing with "ok:" also proves that a success carries no reason.
  std::string Send(const std::string& id, Value v) {
    auto r = manager_->Send(id, v);
    return std::string(r->Find("ok")->AsBool() ? "ok" : "refused") + ":" + Text(r, "reason");
  }
  // value and wire are pasted in as raw JSON: "true" becomes a Boolean and "2" an integer. With a
  // null wire the field is left out altogether.
  ObjectPtr Forwarded(const std::string& id, const char* value, const char* wire = nullptr) {
    std::string json = R"({"event":"gw_command","token":"cmd-1","point_id":")" + id +
                       R"(","value":)" + value + R"(,"protocol":"iec104","peer":"10.0.0.9:2000")";
    if (wire) json += std::string(R"(,"wire":)") + wire;
    return Obj(json + "}");
  }
  // Polls in real time for up to 500 x 10 ms, about 5 s, because the executor's thread does not
  // follow the fake clock.
  template <typename F>
  bool Eventually(F f) {
    for (int i = 0; i < 500; ++i) {
      if (f()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  FakeOperator op_;
  FakeTyped typed_;
};

TEST_F(ExecutorTest, IEDControlIsOperatedAndItsStatusWatched) {
  // The double position starts at 1, open, so the first check after the close command finds no
  // match and the watch stays active.
  rt_.signals[{"i1", "LD/XCBR1.Pos.stVal"}] = Sig(int64_t{1});
  EXPECT_EQ(Send("cb", true), "ok:");
  ASSERT_EQ(op_.calls.size(), 1u);
  EXPECT_EQ(op_.calls[0], R"(127.0.0.21 10102 LD/XCBR1.Pos true {"originator":"station"})");
  EXPECT_EQ(Text(Entry(), "label"), "LD/XCBR1.Pos ON / close");
  EXPECT_EQ(Text(Entry(), "applied").rfind("operated: ", 0), 0u);

  // A DPC waits for the integer 2; a float 2.0 never matches.
  timers_.RunDue();
  EXPECT_EQ(Text(Entry(), "observed"), "");
  rt_.signals[{"i1", "LD/XCBR1.Pos.stVal"}] = Sig(2.0);
  // The watch looks again only after a change is reported and the due timers have run, so each new
  // signal value needs both steps.
  rt_.observers.back()(Change{"i1", "LD/XCBR1.Pos.stVal"});
  timers_.RunDue();
  EXPECT_EQ(Text(Entry(), "observed"), "");
  rt_.signals[{"i1", "LD/XCBR1.Pos.stVal"}] = Sig(int64_t{2});
  // A change with an empty IED and reference must also make the watch look again.
  rt_.observers.back()(Change{"", ""});
  timers_.RunDue();
  EXPECT_EQ(Text(Entry(), "observed"), "LD/XCBR1.Pos.stVal is now closed (ON)");

  // Off, and the status stays: the 3 s run out.
  EXPECT_EQ(Send("cb", false), "ok:");
  // Off expects 1 while the status still holds 2 from the close. This pass finds no match, and the
  // one after the 3 s advance ends the watch.
  timers_.RunDue();
  clock_.Advance(kObserveTime);
  timers_.RunDue();
  EXPECT_EQ(Text(Entry(), "observed"), "LD/XCBR1.Pos.stVal did not change within 3 s");

  // A control without a status operated fine: a success, with nothing to watch.
  EXPECT_EQ(Send("sw", "0"), "ok:");
  EXPECT_EQ(Text(Entry(), "observed"), "");
  // No pending timer also shows that the two finished watches on the breaker left nothing behind.
  EXPECT_EQ(timers_.Pending(), 0u);

  // A timeout does not tell whether the breaker moved, so the command is refused to the caller but
  // its result is reported as unknown, not as failed.
  op_.fail = true;
  EXPECT_EQ(Send("cb", true),
            "refused:IED1 did not answer in time; result unknown \u2014 check the position before "
            "trying again");
  EXPECT_EQ(rt_.events.back().first, "gateway_command");
  EXPECT_NE(rt_.events.back().second.find(R"("result":"unknown")"), std::string::npos);
}

// The rules run in a fixed order and the first that applies gives the text, so each row passes the
// checks before its own. An empty text means the command may go ahead.
TEST_F(ExecutorTest, RefusalRules) {
  struct Case {
    const char* point;
    const char* ied;  // null: none
    bool allowed;
    const char* want;
  };
  const Case cases[] = {
      {R"({"kind":"single","ref":"X"})", nullptr, true, "this point is not a command"},
      {R"({"kind":"command_single","ref":"X"})", nullptr, true, "its IED is not in the project"},
      {R"({"kind":"command_single","ref":"X"})", R"({"name":"A","role":"off"})", true,
       "A is switched off in Devices"},
      {R"({"kind":"command_single","ref":"X"})", R"({"name":"A","role":"real"})", false,
       "commands to real IEDs are switched off in the gateway settings"},
      {R"({"kind":"command_single","ref":"X"})", R"({"name":"A","role":"real"})", true,
       "A is a real device with commands off; turn on Allow commands in Devices"},
      {R"({"kind":"command_single","ref":"X"})", R"({"name":"A","state":"stopped"})", true,
       "A is not running; press Run first"},
      {R"({"kind":"command_single","ref":"X"})",
       R"({"name":"A","role":"real","live":{"allow_commands":true,"ip":""}})", true,
       "A has no address; type it in Devices"},
      {R"({"kind":"command_single","ref":"X"})",
       R"({"name":7,"role":"real","live":{"allow_commands":true,"ip":"10.0.0.1"}})", true,
       "7 has no controllable object X"},
      {R"({"kind":"command_single","ref":"X"})",
       R"({"name":"A","role":"real","live":{"allow_commands":true},"scl_address":{"ip":"10.0.0.2"},
           "controls":[{"ref":"X"}]})",
       true, ""},
  };
  Executor ex(*manager_, clock_, timers_);
  for (const auto& c : cases) {
    auto ied = c.ied ? Obj(c.ied) : nullptr;
    EXPECT_EQ(ex.Refusal(Obj(c.point).get(), ied.get(), c.allowed), c.want) << c.point << c.ied;
  }
  EXPECT_EQ(ex.Refusal(nullptr, nullptr, true), "this point is not in the gateway point list");
  EXPECT_EQ(Send("nothing", true), "refused:this point is not in the gateway point list");
  EXPECT_EQ(Text(Entry(), "label"), "nothing ON / close");
  ex.Close();
}

TEST_F(ExecutorTest, SelectKeepsTheSelectionForTheTypedExecute) {
  manager_->SetTyped(&typed_);
  manager_->Start();
  auto select = Forwarded("cb", "true", R"({"type_id":46,"select":true,"cot":6,"test":true})");
  // This executor is gone when the statement ends, yet the manager's own executor finds the
  // selection in the next Send. The selection must therefore be kept outside the executor.
  EXPECT_EQ(Executor(*manager_, clock_, timers_).Run(*select).ok, true);
  EXPECT_EQ(typed_.log.back(), "select LD/XCBR1.Pos true 3 Trevalinor gateway iec104 test");
  EXPECT_EQ(Text(Entry(), "label"), "LD/XCBR1.Pos ON / close (select)");
  EXPECT_EQ(Text(Entry(), "request"), "select received");
  EXPECT_EQ(Text(Entry(), "applied"), "selected in the IED");
  // The execute of the selected point takes the typed road.
  EXPECT_EQ(Send("cb", true), "ok:");
  EXPECT_EQ(typed_.log.back(), "operate LD/XCBR1.Pos true");
  EXPECT_EQ(op_.Calls(), 0u);
  EXPECT_EQ(Text(Entry(), "observed"), "see the IED value in Points");
  // A cancel with nothing selected never reaches the IED.
  auto cancel = Forwarded("cb", "true", R"({"cot":8})");
  Executor ex(*manager_, clock_, timers_);
  EXPECT_TRUE(ex.Run(*cancel).ok);
  EXPECT_EQ(Text(Entry(), "applied"), "cancel confirmed; nothing was selected in the IED");
  EXPECT_EQ(typed_.log.size(), 2u);
  // A step of 0 is refused with its label.
  EXPECT_EQ(Send("tap", int64_t{0}),
            "refused:the step must be lower (1) or higher / raise (2); 0 and 3 are not allowed");
  EXPECT_EQ(Text(Entry(), "label"), "LD/YLTC1.TapChg invalid step");
  ex.Close();
  manager_->Stop(false);
}

TEST_F(ExecutorTest, WithoutTypedCommandsASelectFallsBackToThePlainOperate) {
  Executor ex(*manager_, clock_, timers_);
  auto select = Forwarded("cb", "true", R"({"cot":6,"select":true})");
  EXPECT_TRUE(ex.Run(*select).ok);
  EXPECT_EQ(Text(Entry(), "applied"),
            "select confirmed by Trevalinor; the execute operates the IED");
  EXPECT_TRUE(ex.Run(*Forwarded("cb", "true", R"({"cot":6,"select":false})")).ok);
  // One call after both commands shows that the select was confirmed without touching the IED and
  // only the execute operated it.
  EXPECT_EQ(op_.Calls(), 1u);
  // A typed kind has no plain operation to fall back to.
  auto step = Forwarded("tap", "2", R"({"cot":6,"select":true})");
  EXPECT_EQ(
      ex.Run(*step).reason,
      "the IED refused the select: typed IEC 61850 commands are not available in this engine");
  ex.Close();
}

TEST_F(ExecutorTest, OwnCommandDrivesItsTargetAndIsSaved) {
  manager_->Start();
  EXPECT_EQ(Send("own:2", true), "ok:");
  EXPECT_EQ(Text(Entry(), "applied"), "done: own point, no device is operated");
  EXPECT_EQ(Text(Entry(), "observed"), "Valve is now closed (ON)");
  // The command's true is turned into the target's own coding: a double point stores 2 for on, and
  // further down false gives 1.
  EXPECT_EQ(pyjson::Compact(manager_->Own().Get("own:1").value), "2");
  auto saved = manager_->SavedPoint("own:2");
  EXPECT_EQ(pyjson::Compact(*saved->Find("value")), "2");
  EXPECT_EQ(pyjson::Compact(*manager_->SavedPoint("own:1")->Find("value")), "2");
  // The syncer sends the new value on its next pass.
  clock_.Advance(100ms);
  timers_.RunDue();
  clock_.Advance(100ms);
  timers_.RunDue();
  EXPECT_NE(pyjson::Compact(Value(last_->requests.back())).find(R"("id":"own:1","value":2)"),
            std::string::npos);

  EXPECT_EQ(manager_->SetOwnValue("own:1", false)->Find("value")->AsInt(), 1);
  auto failure = [&](const std::string& id, Value v) {
    try {
      manager_->SetOwnValue(id, v);
      return std::string("ok");
    } catch (const apperr::Error& e) {
      return e.message();
    }
  };
  EXPECT_EQ(failure("own:2", true),
            "A command point has no value to type in; use its Send buttons.");
  EXPECT_EQ(failure("own:9", true),
            "This own point is not in the saved point list. Press Save point list first.");
  EXPECT_EQ(failure("own:1", int64_t{7}).rfind("The value was not changed: ", 0), 0u);
  manager_->Stop(false);
  // Stopped: only the saved list takes the value, and the row shows it.
  EXPECT_EQ(Text(manager_->SetOwnValue("own:1", int64_t{2}), "value_text"), "ON (closed)");
  EXPECT_FALSE(manager_->Own().Get("own:1").source_ok);
}

TEST_F(ExecutorTest, QueuedCommandsStaleOverflowAndDrain) {
  manager_->Start();
  // Kept so that the answers can still be counted after the stop.
  auto process = last_;
  op_.blocked = true;
  manager_->Event(Forwarded("sw", "true"));
  ASSERT_TRUE(Eventually([&] { return op_.Calls() == 1; }));
  // While the first runs, one waits past the worker's 15 s.
  manager_->Event(Forwarded("sw", "false"));
  // The clock must move before the release. Otherwise the second command could be taken from the
  // queue while it is still fresh and be operated.
  clock_.Advance(kWorkerWait + 1s);
  op_.Release();
  ASSERT_TRUE(Eventually([&] {
    return Text(Entry(), "applied") ==
           "refused: this command waited longer than 15 s; SCADA was already told it failed, so "
           "it was not run";
  }));
  EXPECT_EQ(op_.Calls(), 1u);

  // A full queue refuses at once and answers from the refusal task.
  {
    std::lock_guard lock(op_.mu);
    op_.blocked = true;
  }
  manager_->Event(Forwarded("sw", "true"));
  // Once the second call is held, its command has left the queue. The next 1024 then fill the
  // queue exactly, and the last one of the 1025 overflows.
  ASSERT_TRUE(Eventually([&] { return op_.Calls() == 2; }));
  for (size_t i = 0; i < kCommandQueue + 1; ++i) manager_->Event(Forwarded("sw", "true"));
  EXPECT_EQ(Text(Entry(), "applied"),
            "refused: too many commands are waiting; the gateway refused this one");
  ASSERT_TRUE(Eventually([&] {
    auto ops = process->Ops();
    return std::count(ops.begin(), ops.end(), "command_result") >= 2;
  }));

  // Stop refuses the 1024 waiting commands, answering each.
  manager_->Stop(false);
  EXPECT_EQ(Text(Entry(), "applied"), "refused: the gateway stopped before this command ran");
  op_.Release();
  auto ops = process->Ops();
  // Counts the two answers already awaited above plus one for each of the 1024 drained commands.
  // It is a lower bound, as further answers may have arrived.
  EXPECT_GE(std::count(ops.begin(), ops.end(), "command_result"), 1 + 1 + 1024);
  // After the stop a forwarded command finds no worker.
  manager_->Event(Forwarded("sw", "true"));
  EXPECT_EQ(Text(Entry(), "applied"), "refused: the gateway stopped before this command ran");
}

}  // namespace
}  // namespace gateway::service
