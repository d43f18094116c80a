#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "apperr/error.h"
#include "runtime/equipment/tap_changer.h"
#include "runtime/pyval/pyval.h"

namespace runtime {
namespace {

using pyjson::ObjectPtr;
using pyjson::Value;

ObjectPtr J(const std::string& text) { return pyjson::Decode(text).AsObject(); }

const char* kTap = "LD0/ATCC1.TapPos.stVal";
const char* kLV = "LD0/MMXU1.PhV.mag.f";

// IED A is a running simulated IED with the two single commands R and L, the ENC control M and
// the tap, LV and Auto/Manual signals; X is a real IED. Every write, command and event is
// recorded; the run time and the run state are the test's.
class TapRun {
 public:
  TapRun() {
    project_ = J(R"({"ieds": [
        {"id": "A", "name": "Bay A", "controls": [
          {"ref": "R", "cdc": "SPC"}, {"ref": "L", "cdc": "SPC"},
          {"ref": "M", "cdc": "ENC", "status": "M.stVal"}, {"ref": "S", "cdc": "SPC"},
          {"ref": "B", "cdc": "BSC", "status": "LD0/ATCC1.TapPos"}]},
        {"id": "X", "name": "Relay", "role": "real", "controls": []}]})");
    kinds_ = {{kTap, "INT32"}, {kLV, "FLOAT32"}, {"Auto", "BOOLEAN"}, {"Code", "INT32"}};
    TapHooks h;
    h.project = [this] { return project_; };
    h.read = [this](const std::string& ied, const std::string& ref) {
      std::lock_guard lock(mu_);
      auto it = values_.find(ied + " " + ref);
      return it == values_.end() ? Value() : it->second;
    };
    h.simulated = [this](const std::string& ied,
                         const std::string& ref) -> std::optional<std::string> {
      if (ied != "A") return std::nullopt;
      auto it = kinds_.find(ref);
      return it == kinds_.end() ? "" : it->second;
    };
    h.apply = [this](const std::string& ied, const std::string& ref, const Value& value,
                     const std::string& kind) {
      std::lock_guard lock(mu_);
      log_.push_back("write " + ref + "=" + pyjson::Compact(value) + " " + kind);
      if (fail_[ref] > 0) {
        fail_[ref]--;
        throw apperr::ValueError("IED is not running");
      }
      values_[ied + " " + ref] = value;
    };
    h.operate_typed = [this](const TypedCommand& c) {
      std::lock_guard lock(mu_);
      log_.push_back("typed " + c.ied_id + " " + c.ref + "=" + pyjson::Compact(c.value));
      return J(R"({"ok": true})");
    };
    h.operate_spc = [this](const pyjson::Object& ied, const std::string& ref, bool value) {
      std::unique_lock lock(mu_);
      log_.push_back("spc " + pyval::Str(&ied, "id") + " " + ref + "=" + (value ? "1" : "0"));
      gate_cv_.wait(lock, [&] { return !gated_ || opened_ > 0 || opened_ref_[ref] > 0; });
      if (gated_ && opened_ref_[ref] > 0) {
        opened_ref_[ref]--;
      } else if (gated_) {
        opened_--;
      }
      return J(R"({"ok": true})");
    };
    h.emit = [this](const std::string& event, const ObjectPtr& payload) {
      std::lock_guard lock(mu_);
      events_.emplace_back(event, payload);
    };
    h.clock = [this] { return std::pair<double, bool>(now_, running_); };
    h.new_id = [this] { return "c" + std::to_string(++ids_); };
    taps = std::make_unique<TapChangers>(std::move(h));
  }
  ~TapRun() {
    Open(100);
    taps->Close();
  }

  // A diagram of one tap changer T1 whose "tap_changer" object is the given JSON, reset as at
  // run start.
  ObjectPtr Start(const std::string& tap_changer) {
    node_ = J(R"({"id": "T1", "data": {"kind": "TAP_TRANSFORMER", "label": "T1", "tap_changer": )" +
              tap_changer + "}}");
    auto nodes = pyjson::NewList();
    nodes->push_back(node_);
    taps->Reset(pyval::Obj({"nodes", nodes}));
    return node_;
  }
  ObjectPtr Operate(const std::string& action) { return taps->Operate(*node_, action); }
  std::string OperateError(const std::string& action) {
    try {
      Operate(action);
    } catch (const apperr::Error& e) {
      return e.message();
    }
    return "<no error>";
  }
  void Set(const std::string& ref, Value v) {
    std::lock_guard lock(mu_);
    values_["A " + ref] = std::move(v);
  }
  void FailWrites(const std::string& ref, int n) {
    std::lock_guard lock(mu_);
    fail_[ref] = n;
  }
  // Single commands wait until Open lets them through.
  void Gate() { gated_ = true; }
  void Open(int n) {
    {
      std::lock_guard lock(mu_);
      opened_ += n;
    }
    gate_cv_.notify_all();
  }
  // Lets one single command of the given control through.
  void OpenRef(const std::string& ref) {
    {
      std::lock_guard lock(mu_);
      opened_ref_[ref]++;
    }
    gate_cv_.notify_all();
  }
  // The events so far as "kind field", with the given payload key (or the whole payload).
  std::vector<std::string> Events(const std::string& kind, const std::string& key = "") {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [k, p] : events_) {
      if (k != kind) continue;
      const Value* v = key.empty() ? nullptr : p->Find(key);
      out.push_back(key.empty()     ? pyjson::Compact(p)
                    : !v            ? "<none>"
                    : v->IsString() ? v->AsString()
                                    : pyjson::Compact(*v));
    }
    return out;
  }
  std::string LastStatus() {
    auto states = Events("equipment_state");
    return states.empty() ? "" : states.back();
  }
  std::vector<std::string> Log() {
    std::lock_guard lock(mu_);
    return log_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    events_.clear();
    log_.clear();
  }

  double now_ = 0;
  bool running_ = true;
  std::unique_ptr<TapChangers> taps;

 private:
  std::mutex mu_;
  std::condition_variable gate_cv_;
  bool gated_ = false;
  int opened_ = 0;
  std::map<std::string, int> opened_ref_;
  ObjectPtr project_;
  ObjectPtr node_;
  std::map<std::string, std::string> kinds_;
  std::map<std::string, Value> values_;
  std::map<std::string, int> fail_;
  std::vector<std::string> log_;
  std::vector<std::pair<std::string, ObjectPtr>> events_;
  int ids_ = 0;
};

const std::string kSpcPair = R"("command_mode": "spc_pair",
    "raise_control": {"ied_id": "A", "ref": "R"}, "lower_control": {"ied_id": "A", "ref": "L"},
    "tap_source": {"ied_id": "A", "ref": "LD0/ATCC1.TapPos.stVal"})";
const std::string kWithLV =
    kSpcPair + R"(, "voltage_source": {"ied_id": "A", "ref": "LD0/MMXU1.PhV.mag.f"})";

// 140 kV on the HV side, every other setting at its default: from tap 9 the regulator lowers one
// tap every 30 s of run time until the LV voltage is back in band at tap 5.
TEST(TapChangersTest, WorkedRunAt140kV) {
  TapRun f;
  f.Start("{" + kWithLV + R"(, "avr": {"enabled": true, "source_kv": 140}})");
  f.Set(kTap, 9);
  f.taps->Advance(0);  // a fresh run in Manual publishes its status, decides nothing
  EXPECT_EQ(f.LastStatus(),
            R"({"node_id":"T1:avr","value":{"auto":false,"regulator":true,"state":"manual",)"
            R"("remaining_s":0.0,"deviation_pct":0.0,"lv_kv":11.6667}})");
  EXPECT_TRUE(f.Events("avr_decision").empty());

  f.Gate();
  auto result = f.Operate("auto");
  EXPECT_EQ(pyjson::Compact(result),
            R"({"node_id":"T1","action":"auto","wire_value":null,"correlation_id":"c1"})");
  EXPECT_EQ(f.LastStatus(),
            R"({"node_id":"T1:avr","value":{"auto":true,"regulator":true,"state":"timing",)"
            R"("remaining_s":30.0,"deviation_pct":6.1,"lv_kv":11.6667}})");
  int handled = 0;
  for (int i = 1; i <= 1300; ++i) {
    f.now_ = i * 0.1;
    f.taps->Advance(f.now_);
    auto events = f.Events("avr_decision", "event");
    if (std::count(events.begin(), events.end(), "step") > handled) {  // a step is being sent
      f.taps->Advance(f.now_ + 0.05);
      EXPECT_NE(f.LastStatus().find(R"("state":"sending","remaining_s":0.0,"deviation_pct":0.0)"),
                std::string::npos);
      f.Open(1);
      f.taps->Join();
      ++handled;
    }
  }
  EXPECT_EQ(f.Events("avr_decision", "event"),
            (std::vector<std::string>{"mode_auto", "out_of_band", "step", "step", "step", "step",
                                      "back_in_band"}));
  EXPECT_EQ(f.Events("avr_decision", "tap"),
            (std::vector<std::string>{"<none>", "9", "9", "8", "7", "6", "5"}));
  EXPECT_EQ(f.Log(),
            (std::vector<std::string>{"write LD0/MMXU1.PhV.mag.f=11.6667 tap_changer", "spc A L=1",
                                      "write LD0/ATCC1.TapPos.stVal=8 control_feedback",
                                      "write LD0/MMXU1.PhV.mag.f=11.5208 tap_changer", "spc A L=1",
                                      "write LD0/ATCC1.TapPos.stVal=7 control_feedback",
                                      "write LD0/MMXU1.PhV.mag.f=11.375 tap_changer", "spc A L=1",
                                      "write LD0/ATCC1.TapPos.stVal=6 control_feedback",
                                      "write LD0/MMXU1.PhV.mag.f=11.2292 tap_changer", "spc A L=1",
                                      "write LD0/ATCC1.TapPos.stVal=5 control_feedback",
                                      "write LD0/MMXU1.PhV.mag.f=11.0833 tap_changer"}));
  // Steps every 30 s of run time; each step's events share its decision's correlation id.
  auto steps = f.Events("avr_decision");
  EXPECT_EQ(steps[2],
            R"({"node_id":"T1","ied_id":"A","event":"step","state":"timing","action":"lower",)"
            R"("tap":9,"lv_kv":11.6667,"target_kv":11.0,"deviation_pct":6.060909090909095,)"
            R"("correlation_id":"c3","origin":"avr","message":"T1"})");
  EXPECT_EQ(f.Events("tap_command_requested").front(),
            R"({"node_id":"T1","ied_id":"A","ref":"L","action":"lower","tap":9,)"
            R"("correlation_id":"c3","origin":"avr"})");
  EXPECT_EQ(f.Events("tap_command_applied", "tap_after"),
            (std::vector<std::string>{"8", "7", "6", "5"}));
  EXPECT_EQ(f.LastStatus(),
            R"({"node_id":"T1:avr","value":{"auto":true,"regulator":true,"state":"in_band",)"
            R"("remaining_s":0.0,"deviation_pct":0.8,"lv_kv":11.0833}})");
  EXPECT_EQ(f.taps->States().size(), 1u);
}

// While the run is paused the regulator stands still: switching to Auto publishes the status,
// but neither the delay nor a step starts until the run goes on.
TEST(TapChangersTest, PauseFreezesRegulation) {
  TapRun f;
  f.Start("{" + kSpcPair + R"(, "avr": {"enabled": true, "source_kv": 140, "delay_s": 2}})");
  f.Set(kTap, 9);
  f.now_ = 5;
  f.running_ = false;
  f.Operate("auto");
  EXPECT_EQ(f.Events("avr_decision", "event"), std::vector<std::string>{"mode_auto"});
  EXPECT_NE(f.LastStatus().find(R"("state":"timing","remaining_s":2.0)"), std::string::npos);
  f.taps->Advance(5, false);  // more passes while paused change nothing
  EXPECT_TRUE(f.Events("tap_command_requested").empty());

  f.taps->Advance(5.1);  // the run goes on: the delay starts now
  f.taps->Advance(7.0);
  EXPECT_EQ(f.Events("avr_decision", "event"),
            (std::vector<std::string>{"mode_auto", "out_of_band"}));
  f.taps->Advance(7.1);
  f.taps->Join();
  EXPECT_EQ(f.Events("avr_decision", "event").back(), "step");
  EXPECT_EQ(f.Events("tap_command_applied", "tap_after"), std::vector<std::string>{"8"});
}

// A step still being sent when a new run starts ends without touching the new run: while the new
// run's own step is held at its command the regulator keeps "sending" and starts no other.
TEST(TapChangersTest, AStepOfAnEarlierRunLeavesTheNewRunsStepAlone) {
  TapRun f;
  f.Gate();
  // Regulates for 4 s of run time; the step decided on the way is sent on a thread of its own,
  // so wait (bounded) until its command is held at the gate.
  auto regulate_until_held = [&](double from, const std::string& command) {
    for (int i = 0; i <= 40; ++i) f.taps->Advance(from + i * 0.1);
    for (int i = 0; !command.empty() && i < 2000; ++i) {
      auto log = f.Log();
      if (std::count(log.begin(), log.end(), command) > 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  f.Start("{" + kSpcPair + R"(, "avr": {"enabled": true, "source_kv": 140, "delay_s": 1}})");
  f.Set(kTap, 9);
  f.Operate("auto");
  regulate_until_held(0, "spc A L=1");
  ASSERT_EQ(f.Events("tap_command_requested", "action"), std::vector<std::string>{"lower"});

  // The next run's HV side is low, so it raises; its step waits at the raise control.
  f.Start("{" + kSpcPair + R"(, "avr": {"enabled": true, "source_kv": 120, "delay_s": 1}})");
  f.Operate("auto");
  regulate_until_held(10, "spc A R=1");
  ASSERT_EQ(f.Events("tap_command_requested", "action"),
            (std::vector<std::string>{"lower", "raise"}));

  f.OpenRef("L");  // the earlier run's step ends
  for (int i = 0; i < 2000 && f.Events("tap_command_applied").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(f.Events("tap_command_applied").size(), 1u);
  // The step's thread is done a moment after its last event; the new run must not care.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  regulate_until_held(20, "");
  EXPECT_EQ(f.Events("tap_command_requested", "action"),
            (std::vector<std::string>{"lower", "raise"}));
  EXPECT_NE(f.LastStatus().find(R"("state":"sending")"), std::string::npos);
  f.Open(100);
  f.taps->Join();
  EXPECT_EQ(f.Events("tap_command_applied").size(), 2u);
}

// A failed LV write is tried again at most once a second of run time, each failure reported.
TEST(TapChangersTest, FailedVoltageWriteIsRetried) {
  TapRun f;
  f.Start("{" + kWithLV + R"(, "avr": {"enabled": true}})");
  f.Set(kTap, 9);
  f.FailWrites(kLV, 2);
  for (int i = 0; i <= 30; ++i) f.taps->Advance(i * 0.1);
  EXPECT_EQ(f.Log(), std::vector<std::string>(3, "write LD0/MMXU1.PhV.mag.f=11.0 tap_changer"));
  auto failed = f.Events("avr_decision");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0],
            R"({"node_id":"T1","ied_id":"A","event":"voltage_write_failed",)"
            R"("ref":"LD0/MMXU1.PhV.mag.f","lv_kv":11.0,"correlation_id":"c1","origin":"avr",)"
            R"("message":"T1: IED is not running"})");
}

// Auto/Manual and raise/lower requests by how the tap changer is bound.
TEST(TapChangersTest, ModeSwitching) {
  struct Case {
    std::string tap_changer;
    std::vector<std::string> actions;  // all but the last succeed
    std::string error;                 // of the last action; empty: it succeeds too
    std::vector<std::string> log;
  };
  const std::string on = R"(, "avr": {"enabled": true})";
  const std::vector<Case> cases = {
      {"{" + kSpcPair + on + "}",
       {"auto", "raise"},
       "T1 is in Auto: the voltage regulator moves the tap itself. Switch to Manual first, then "
       "raise or lower.",
       {}},
      {"{" + kSpcPair + on + "}",
       {"auto", "manual", "raise"},
       "",
       {"spc A R=1", "write LD0/ATCC1.TapPos.stVal=10 control_feedback"}},
      {"{" + kSpcPair + "}",
       {"auto"},
       "Auto needs a voltage regulator. Turn on the simulated voltage regulator in the "
       "properties while the IEDs are stopped, or choose an Auto/Manual command of the IED.",
       {}},
      {"{" + kSpcPair + R"(, "mode_source": {"ied_id": "A", "ref": "Auto"}})",
       {"manual"},
       "Auto/Manual of T1 comes from its IED, and no Auto/Manual command is chosen. Choose the "
       "command in the properties while the IEDs are stopped.",
       {}},
      {R"({"mode_control": {"ied_id": "A", "ref": "S"}, "mode_source": {"ied_id": "A", "ref": "Auto"}})",
       {"auto"},
       "",
       {"spc A S=1", "write Auto=true control_feedback"}},
      {R"({"mode_control": {"ied_id": "A", "ref": "M"}, "mode_source": {"ied_id": "A", "ref": "Code"},
          "auto_value": 3})",
       {"auto"},
       "",
       {"typed A M=3", "write Code=3 control_feedback"}},
      {R"({"mode_control": {"ied_id": "A", "ref": "M"}, "mode_source": {"ied_id": "A", "ref": "M.stVal"}})",
       {"manual"},
       "",
       {"typed A M=0"}},
      {R"({"mode_control": {"ied_id": "A", "ref": "L"}, "mode_source": {"ied_id": "X", "ref": "Auto"}})",
       {"auto"},
       "",
       {"spc A L=1"}},
      {R"({"mode_control": {"ied_id": "Z", "ref": "M"}})", {"auto"}, "Unknown IED", {}},
      {R"({"mode_control": {"ied_id": "A", "ref": "Q"}})",
       {"auto"},
       "This IED has no single command (SPC) Q. Choose the command again.",
       {}},
      {"{" + kSpcPair + "}",
       {"open"},
       "Unknown transformer action. Use raise, lower, auto or manual.",
       {}},
  };
  for (const Case& c : cases) {
    TapRun f;
    f.Start(c.tap_changer);
    f.Set(kTap, 9);
    for (size_t i = 0; i + 1 < c.actions.size(); ++i) f.Operate(c.actions[i]);
    f.Clear();
    EXPECT_EQ(f.OperateError(c.actions.back()), c.error.empty() ? "<no error>" : c.error)
        << c.tap_changer;
    EXPECT_EQ(f.Log(), c.log) << c.tap_changer;
  }
  // A failed status write after the command: the failed event, then the unavailable error.
  TapRun f;
  f.Start(R"({"mode_control": {"ied_id": "A", "ref": "S"},
      "mode_source": {"ied_id": "A", "ref": "Auto"}})");
  f.FailWrites("Auto", 1);
  EXPECT_EQ(f.OperateError("auto"),
            "The command was sent, but the simulated Auto/Manual status could not be written");
  EXPECT_EQ(f.Events("tap_command_failed", "message"),
            std::vector<std::string>{"T1: IED is not running"});
  EXPECT_TRUE(f.Events("tap_command_applied").empty());
}

TEST(TapChangersTest, RaiseEventsAndFailures) {
  TapRun f;
  f.Start("{" + kSpcPair + "}");
  f.Set(kTap, 9);
  auto result = f.Operate("raise");
  EXPECT_EQ(pyjson::Compact(result),
            R"({"node_id":"T1","action":"raise","wire_value":true,"command":{"ok":true},)"
            R"("tap":10,"feedback":true,"correlation_id":"c1"})");
  EXPECT_EQ(f.Events("tap_command_applied").at(0),
            R"({"node_id":"T1","ied_id":"A","ref":"R","action":"raise","tap":9,)"
            R"("correlation_id":"c1","origin":"tavrin_api","message":"T1","tap_after":10,)"
            R"("feedback":true})");
  // A failed position write after the command: failed event, then the unavailable error.
  f.Clear();
  f.FailWrites(kTap, 1);
  EXPECT_EQ(f.OperateError("lower"),
            "The command was sent, but the simulated tap position could not be written: IED is "
            "not running");
  EXPECT_EQ(f.Events("tap_command_failed", "message"),
            std::vector<std::string>{
                "T1: The command was sent, but the simulated tap position could not be "
                "written: IED is not running"});
  // An unknown position: the command is still sent, nothing is written back.
  f.Clear();
  f.Set(kTap, Value());
  result = f.Operate("raise");
  EXPECT_EQ(f.Log(), std::vector<std::string>{"spc A R=1"});
  EXPECT_FALSE(result->Find("feedback")->AsBool());
  EXPECT_TRUE(result->Find("tap")->IsNull());
  // A BSC step whose status is the tap signal's object: the IED moves the tap itself.
  f.Start(R"({"command_mode": "step", "step_control": {"ied_id": "A", "ref": "B"},
      "tap_source": {"ied_id": "A", "ref": "LD0/ATCC1.TapPos.stVal"}})");
  f.Set(kTap, 9);
  f.Clear();
  result = f.Operate("raise");
  EXPECT_EQ(f.Log(), std::vector<std::string>{R"(typed A B="higher")"});
  EXPECT_FALSE(result->Find("feedback")->AsBool());
}

// Blocks are reported once; a decision taken without a position carries no LV voltage.
TEST(TapChangersTest, BlockedAndUnknownPosition) {
  TapRun f;
  f.Start(R"({"command_mode": "spc_pair", "raise_control": {"ied_id": "X", "ref": "R"},
      "lower_control": {"ied_id": "A", "ref": "L"}, "avr": {"enabled": true}})");
  f.taps->Advance(0);
  f.taps->Advance(0.1);
  EXPECT_EQ(f.Events("avr_decision", "reason"), std::vector<std::string>{"real_ied"});
  EXPECT_EQ(f.LastStatus(), R"({"node_id":"T1:avr","value":{"auto":false,"regulator":true,)"
                            R"("state":"blocked","reason":"real_ied"}})");

  f.Start("{" + kSpcPair + R"(, "avr": {"enabled": true}})");
  f.Clear();
  f.Operate("auto");
  f.taps->Advance(0.1);
  auto decisions = f.Events("avr_decision");
  ASSERT_EQ(decisions.size(), 2u);
  EXPECT_NE(decisions[1].find(R"("event":"no_position","state":"no_position","action":"",)"
                              R"("tap":null,"lv_kv":null)"),
            std::string::npos);
  EXPECT_EQ(f.LastStatus(), R"({"node_id":"T1:avr","value":{"auto":true,"regulator":true,)"
                            R"("state":"no_position","remaining_s":0.0,"deviation_pct":0.0}})");
}

}  // namespace
}  // namespace runtime
