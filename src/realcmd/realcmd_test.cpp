#include "realcmd/realcmd.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <future>
#include <map>

#include "acquisition/pyv/pyv.h"
#include "apperr/error.h"
#include "native/frame.h"

namespace realcmd {
namespace {

using acquisition::pyv::O;
using pyjson::NewList;
using pyjson::List;
namespace pyv = acquisition::pyv;

ObjectPtr RealIED() {
  return O({"id", "r1", "name", "Bay1", "role", "real",
            "live", O({"ip", "10.0.0.5", "port", 102, "allow_commands", true}),
            "controls",
            NewList(List{O({"ref", "LD0/XSPS1.Pos", "cdc", "SPS", "status", "x"}),
                         O({"ref", "LD0/CSWI1.Pos", "cdc", "DPC", "status", "LD0/CSWI1.Pos.stVal"}),
                         O({"ref", "LD0/GGIO1.SPCSO1", "cdc", "SPC",
                            "status", "LD0/GGIO1.SPCSO1.stVal"})})});
}

class FakeSession : public Session {
 public:
  std::mutex mu;
  std::map<std::string, std::deque<Value>> reads;  // the last one repeats
  std::vector<std::string> asked;
  std::string state = "live";
  std::pair<Value, bool> ReadOne(const std::string& ref, const std::string& fc) override {
    std::lock_guard lock(mu);
    asked.push_back(ref + "@" + fc);
    auto it = reads.find(ref);
    if (it == reads.end() || it->second.empty()) throw apperr::RuntimeError("no answer");
    Value v = it->second.front();
    if (it->second.size() > 1) it->second.pop_front();
    return {v, true};
  }
  std::string State() override { return state; }
};

class FakeControl : public tools::control::Operator, public tools::control::TypedOperator {
 public:
  std::function<ObjectPtr()> answer = [] { return O({"ok", true}); };
  std::vector<std::pair<std::string, std::string>> calls;  // op, request json
  ObjectPtr Operate(const std::string& host, const Value& port, const std::string& ref,
                    const Value& value, const Value& options) override {
    calls.push_back({"operate", host + ":" + pyv::Repr(port) + " " + ref + "=" +
                                    pyv::Repr(value) + " " + options.AsObject()->MarshalJSON()});
    return answer();
  }
  ObjectPtr Typed(const std::string& op, const Object& args) override {
    calls.push_back({op, args.MarshalJSON()});
    return answer();
  }
};

struct Rig {
  std::shared_ptr<FakeSession> session = std::make_shared<FakeSession>();
  std::shared_ptr<FakeControl> control = std::make_shared<FakeControl>();
  ObjectPtr ied = RealIED();
  std::vector<ObjectPtr> extended;
  std::vector<std::string> events;
  std::mutex mu;
  Service service;
  Rig() {
    service.FindIED = [this](const std::string& id) {
      if (id != "r1") throw apperr::Coded("not_found", "Unknown IED");
      return ied;
    };
    service.Sessions = [this](const std::string&) -> SessionPtr { return session; };
    service.Control = control;
    service.Typed = control;
    service.Extended = [this](const Object&) { return extended; };
    service.Emit = [this](const std::string& name, const ObjectPtr& payload) {
      std::lock_guard lock(mu);
      events.push_back(name + " " + payload->MarshalJSON());
    };
    service.Observe = std::chrono::milliseconds(100);
    service.Poll = std::chrono::milliseconds(10);
  }
  std::vector<std::string> Names() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.substr(0, e.find(' ')));
    return out;
  }
};

std::string Message(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const apperr::Error& e) {
    return std::to_string(static_cast<int>(e.kind())) + " " + e.message();
  }
  return "no error";
}

TEST(RealcmdRefusal, Order) {
  auto ied = RealIED();
  EXPECT_EQ(Refusal(*ied, "LD0/CSWI1.Pos", true, false, "live"), "Confirm the command first");
  EXPECT_EQ(Refusal(*ied, "LD0/CSWI1.Pos", int64_t{1}, true, "live"),
            "A command here is on/off or close/open");
  EXPECT_EQ(Refusal(*ied, "LD0/XSPS1.Pos", true, true, "live"),
            "Bay1 has no on/off or open/close command LD0/XSPS1.Pos in its CID");
  EXPECT_EQ(Refusal(*ied, "LD0/CSWI1.Pos", true, true, "retrying"),
            "Bay1 is not connected; press Run and wait until it shows Live");
  EXPECT_EQ(Refusal(*ied, "LD0/CSWI1.Pos", true, true, "live"), "");
  auto off = RealIED();
  off->Find("live")->AsObject()->Set("allow_commands", false);
  EXPECT_EQ(Refusal(*off, "LD0/CSWI1.Pos", int64_t{1}, true, ""),
            "Bay1 has Allow commands off; turn it on in Devices first");
  auto sim = RealIED();
  sim->Set("role", "simulated");
  EXPECT_EQ(Refusal(*sim, "nothing", int64_t{1}, true, ""),
            "Bay1 is not set to Monitor real device, so nothing was sent from here");

  EXPECT_EQ(StepRefusal(*ied, "press", "x", std::nullopt, false, false, ""),
            "A command step is select, operate or cancel");
  EXPECT_EQ(StepRefusal(*ied, "cancel", "x", std::nullopt, false, true, "live"), "");
  EXPECT_EQ(StepRefusal(*ied, "select", "x", std::nullopt, false, true, "live"),
            "Confirm the command first");
  EXPECT_EQ(StepRefusal(*ied, "select", "x", std::nullopt, true, false, "live"),
            "Bay1 has no command x in its CID");
  EXPECT_EQ(StepRefusal(*ied, "operate", "x", std::nullopt, true, true, ""),
            "Choose the value to send first");
  EXPECT_EQ(StepRefusal(*ied, "operate", "x", Value(true), true, true, ""),
            "Bay1 is not connected; press Run and wait until it shows Live");
  EXPECT_EQ(StepRefusal(*sim, "cancel", "x", std::nullopt, false, false, ""),
            "Bay1 is not set to Monitor real device, so nothing was sent from here");
}

TEST(RealcmdExplain, Table) {
  const std::string cause10(CauseText(10));
  struct Case {
    ObjectPtr result;
    Value beh;
    bool test;
    std::string want;
  } cases[] = {
      {O({"add_cause", 10, "error", "locked"}), Value(), false,
       cause10 + " Device answer: locked."},
      {O({"add_cause", 8}), int64_t{5}, false,
       "This function is switched off in the relay (behaviour Off)."},
      {O({"add_cause", 18}), int64_t{5}, false, std::string(CauseText(18))},
      {O({"add_cause", 0, "client_error", 22}), Value(), false,
       "The relay has no such command object."},
      {O({"add_cause", 25}), Value(), false, "The relay refused the command."},
      {O({"add_cause", 25, "error", "nope"}), Value(), false, "nope"},
      {O({}), int64_t{3}, true, "The relay refused the command."},
      {O({"client_error", 26}), int64_t{3}, true, "The relay cannot take the command right now."},
      {O({}), int64_t{4}, true, "This function of the relay is blocked (behaviour Blocked)."},
      {O({}), int64_t{3}, false,
       "The relay is in Test mode, so it acts only on test commands. Tick Test command in "
       "Command options and send again."},
      {O({"add_cause", 8}), int64_t{1}, true,
       "The command was marked as a test, but the relay is not in Test mode. Untick Test "
       "command in Command options."},
      {O({"add_cause", 8}), int64_t{1}, false, std::string(CauseText(8))},
      {O({}), int64_t{2}, false, "This function of the relay is blocked (behaviour Blocked)."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Explain(*c.result, c.beh, c.test), c.want) << c.result->MarshalJSON();
  }
  EXPECT_EQ(CauseText(25), "");
  EXPECT_EQ(BehaviourRef("LD0/CSWI1.Pos"), "LD0/CSWI1.Beh.stVal");
  EXPECT_EQ(BehaviourRef("CSWI1.Pos"), "");
  EXPECT_EQ(BehaviourRef("LD0/CSWI1"), "");
}

TEST(RealcmdTexts, ValuesDurationsExpiry) {
  EXPECT_EQ(ValueText("DPC", int64_t{2}), "closed");
  EXPECT_EQ(ValueText("DPC", int64_t{7}), "unknown");
  EXPECT_EQ(ValueText("INC", int64_t{7}), "7");
  EXPECT_EQ(ValueText("APC", 12.5), "12.5");
  EXPECT_EQ(ValueText("APC", 1234567.0), "1.23457e+06");
  EXPECT_EQ(ValueText("APC", 0.0001), "0.0001");
  EXPECT_EQ(ValueText("APC", 0.00001), "1e-05");
  EXPECT_EQ(ValueText("SPC", false), "off");
  EXPECT_EQ(ValueText("SPC", "x"), "x");
  EXPECT_EQ(ValueText("SPC", Value()), "unknown");
  using std::chrono::milliseconds;
  EXPECT_EQ(DurationText(milliseconds(3000)), "3s");
  EXPECT_EQ(DurationText(milliseconds(90000)), "1m30s");
  EXPECT_EQ(DurationText(milliseconds(500)), "500ms");
  EXPECT_EQ(DurationText(milliseconds(1500)), "1.5s");
  EXPECT_EQ(DurationText(milliseconds(3600000)), "1h0m0s");
  EXPECT_EQ(ExpiresMs(*O({"selected", true, "expires_ms", 10000})), 7000);
  EXPECT_EQ(ExpiresMs(*O({"selected", true, "expires_ms", 6000})), 5400);
  EXPECT_EQ(ExpiresMs(*O({"selected", true, "expires_ms", 5000})), 4500);
  EXPECT_EQ(ExpiresMs(*O({"selected", true, "expires_ms", 0})), 0);
  EXPECT_EQ(ExpiresMs(*O({"selected", false, "expires_ms", 10})), 27000);
  EXPECT_EQ(ExpiresMs(*O({"selected", true, "expires_ms", "10"})), 0);
  auto a = Service::NewID(), b = Service::NewID();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(RealcmdOperate, DPCObservedClosed) {
  Rig rig;
  rig.session->reads["LD0/CSWI1.Pos.stVal"] = {int64_t{1}, int64_t{2}};
  auto reply = rig.service.Operate("r1", "LD0/CSWI1.Pos", true, true);
  EXPECT_TRUE(reply->Find("ok")->AsBool());
  EXPECT_EQ(reply->Find("observed")->AsString(), "LD0/CSWI1.Pos.stVal is closed");
  EXPECT_TRUE(reply->Find("changed")->AsBool());
  EXPECT_EQ(reply->Keys(), (std::vector<std::string>{"ok", "summary", "result", "observed",
                                                      "changed", "correlation_id"}));
  ASSERT_EQ(rig.control->calls.size(), 1u);
  EXPECT_EQ(rig.control->calls[0].second,
            R"(10.0.0.5:102 LD0/CSWI1.Pos=True {"originator":"station"})");
  EXPECT_EQ(rig.Names(), (std::vector<std::string>{"real_command_requested",
                                                    "real_command_applied",
                                                    "real_command_observed"}));
}

TEST(RealcmdOperate, SPCStillOnAndNotRead) {
  Rig rig;
  rig.ied->Find("live")->AsObject()->Set("local", "bay-key");
  rig.session->reads["LD0/GGIO1.SPCSO1.stVal"] = {true};
  auto reply = rig.service.Operate("r1", "LD0/GGIO1.SPCSO1", false, true);
  EXPECT_EQ(reply->Find("observed")->AsString(), "LD0/GGIO1.SPCSO1.stVal still on after 100ms");
  EXPECT_FALSE(reply->Find("changed")->AsBool());
  EXPECT_NE(rig.control->calls[0].second.find(R"("local":"bay-key")"), std::string::npos);
  rig.session->reads.clear();
  reply = rig.service.Operate("r1", "LD0/GGIO1.SPCSO1", false, true);
  EXPECT_EQ(reply->Find("observed")->AsString(),
            "LD0/GGIO1.SPCSO1.stVal still not read after 100ms");
}

TEST(RealcmdOperate, RefusedByDeviceAndTimeout) {
  Rig rig;
  rig.control->answer = [] { return O({"ok", false, "error", "blocked"}); };
  auto reply = rig.service.Operate("r1", "LD0/CSWI1.Pos", true, true);
  EXPECT_FALSE(reply->Find("ok")->AsBool());
  EXPECT_TRUE(reply->Find("observed")->IsNull());
  EXPECT_EQ(rig.Names().back(), "real_command_failed");

  rig.control->answer = []() -> ObjectPtr {
    try {
      throw native::TimeoutError("operate");
    } catch (...) {
      throw apperr::RuntimeError("wrapped").WithCause(std::current_exception());
    }
  };
  rig.events.clear();
  EXPECT_EQ(Message([&] { rig.service.Operate("r1", "LD0/CSWI1.Pos", true, true); }),
            "3 Bay1 did not answer in time; result unknown \xE2\x80\x94 check the position "
            "before trying again");
  EXPECT_EQ(rig.Names(), (std::vector<std::string>{"real_command_requested",
                                                    "real_command_unknown"}));
  rig.control->answer = []() -> ObjectPtr { throw apperr::RuntimeError("worker gone"); };
  rig.events.clear();
  EXPECT_EQ(Message([&] { rig.service.Operate("r1", "LD0/CSWI1.Pos", true, true); }),
            "3 worker gone");
  EXPECT_EQ(rig.Names().back(), "real_command_failed");
  // A refusal publishes nothing.
  rig.events.clear();
  EXPECT_EQ(Message([&] { rig.service.Operate("r1", "LD0/CSWI1.Pos", true, false); }),
            "1 Confirm the command first");
  EXPECT_TRUE(rig.events.empty());
  EXPECT_EQ(Message([&] { rig.service.Operate("zz", "x", true, true); }), "0 Unknown IED");
}

TEST(RealcmdOperate, InFlightRefusal) {
  Rig rig;
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> first{true};
  rig.control->answer = [&] {
    if (first.exchange(false)) {
      entered.set_value();
      released.wait();
    }
    return O({"ok", false});
  };
  auto running = std::async(std::launch::async,
                            [&] { return rig.service.Operate("r1", "LD0/CSWI1.Pos", true, true); });
  entered.get_future().wait();
  EXPECT_EQ(Message([&] { rig.service.Operate("r1", "LD0/CSWI1.Pos", false, true); }),
            "1 A command to LD0/CSWI1.Pos on Bay1 is still running; wait for its result");
  // Another control of the same IED runs.
  EXPECT_FALSE(rig.service.Operate("r1", "LD0/GGIO1.SPCSO1", false, true)->Find("ok")->AsBool());
  release.set_value();
  running.get();
  EXPECT_FALSE(rig.service.Operate("r1", "LD0/CSWI1.Pos", false, true)->Find("ok")->AsBool());
}

TEST(RealcmdCommand, StepsAndObservation) {
  Rig rig;
  rig.extended = {O({"ref", "LD0/ATCC1.TapChg", "cdc", "BSC", "value_kind", "step",
                     "status", "LD0/ATCC1.TapChg.valWTr.posVal"}),
                  O({"ref", "LD0/GAPC1.Int", "cdc", "INC", "value_kind", "int",
                     "status", "LD0/GAPC1.Int.stVal"}),
                  O({"ref", "LD0/GAPC1.Set", "cdc", "APC", "value_kind", "float",
                     "status", "LD0/GAPC1.Set.mxVal.f"}),
                  O({"ref", "LD0/GGIO1.SPCSO1", "cdc", "INC", "value_kind", "int"})};
  typedcmd::Options opts;
  // int "higher": done when the status reads the earlier value plus one.
  rig.session->reads["LD0/GAPC1.Int.stVal"] = {int64_t{4}, int64_t{4}, int64_t{5}};
  auto r = rig.service.Command("r1", "operate", "LD0/GAPC1.Int", Value("higher"), opts, true, true);
  EXPECT_EQ(r->Find("observed")->AsString(), "LD0/GAPC1.Int.stVal is 5");
  EXPECT_EQ(r->Keys(), (std::vector<std::string>{"ok", "action", "summary", "model",
                                                  "expires_ms", "result", "observed", "changed",
                                                  "correlation_id"}));
  EXPECT_NE(rig.control->calls.back().second.find(R"("or_cat":3)"), std::string::npos);
  EXPECT_NE(rig.control->calls.back().second.find(R"("require_select":true)"), std::string::npos);
  // step: done on any change.
  rig.session->reads["LD0/ATCC1.TapChg.valWTr.posVal"] = {int64_t{3}, int64_t{3}, int64_t{2}};
  r = rig.service.Command("r1", "operate", "LD0/ATCC1.TapChg", Value("higher"), opts, true, false);
  EXPECT_EQ(r->Find("observed")->AsString(), "LD0/ATCC1.TapChg.valWTr.posVal is 2");
  // float: only a change counts; no earlier value means no success.
  rig.session->reads["LD0/GAPC1.Set.mxVal.f"] = {1.5};
  r = rig.service.Command("r1", "operate", "LD0/GAPC1.Set", Value(2.5), opts, true, false);
  EXPECT_EQ(r->Find("observed")->AsString(), "LD0/GAPC1.Set.mxVal.f still 1.5 after 100ms");
  EXPECT_EQ(rig.session->asked.back(), "LD0/GAPC1.Set.mxVal.f@MX");
  // A standard control wins over a typed one with the same ref (bool kind).
  rig.session->reads["LD0/GGIO1.SPCSO1.stVal"] = {false, true};
  r = rig.service.Command("r1", "operate", "LD0/GGIO1.SPCSO1", Value(true), opts, true, false);
  EXPECT_EQ(r->Find("observed")->AsString(), "LD0/GGIO1.SPCSO1.stVal is on");
  EXPECT_NE(rig.control->calls.back().second.find(R"("kind":"bool")"), std::string::npos);

  // Select without a value sends no value, kind or require_select; expiry of a grant.
  rig.control->answer = [] { return O({"ok", true, "selected", true, "expires_ms", 10000}); };
  r = rig.service.Command("r1", "select", "LD0/CSWI1.Pos", std::nullopt, opts, true, false);
  EXPECT_EQ(r->Find("expires_ms")->AsInt(), 7000);
  EXPECT_EQ(r->Find("summary")->AsString(),
            "Selected. Press Operate before the time runs out, or Cancel.");
  EXPECT_EQ(rig.control->calls.back().first, "typed_select");
  EXPECT_EQ(rig.control->calls.back().second.find("\"value\""), std::string::npos);
  EXPECT_EQ(rig.control->calls.back().second.find("require_select"), std::string::npos);
  EXPECT_EQ(rig.Names().back(), "real_command_selected");
  // A refused select: explained, behaviour read, expiry 0.
  rig.control->answer = [] { return O({"ok", false, "add_cause", 8, "expires_ms", 10000}); };
  rig.session->reads["LD0/CSWI1.Beh.stVal"] = {int64_t{5}};
  r = rig.service.Command("r1", "select", "LD0/CSWI1.Pos", std::nullopt, opts, true, false);
  EXPECT_EQ(r->Find("expires_ms")->AsInt(), 0);
  EXPECT_EQ(r->Find("summary")->AsString(),
            "Select refused by Bay1: This function is switched off in the relay (behaviour Off).");
  EXPECT_EQ(rig.Names().back(), "real_command_failed");
}

TEST(RealcmdCommand, Options) {
  Rig rig;
  typedcmd::Options opts;
  opts.or_cat = 9;
  EXPECT_EQ(Message([&] {
              rig.service.Command("r1", "cancel", "LD0/CSWI1.Pos", std::nullopt, opts, false, false);
            }),
            "1 Originator category must be between 0 and 8 (3 is remote control)");
  opts.or_cat = -1;
  EXPECT_NE(Message([&] {
              rig.service.Command("r1", "cancel", "LD0/CSWI1.Pos", std::nullopt, opts, false, false);
            }),
            "no error");
  opts.or_cat = 2;
  opts.or_ident = std::string(65, 'a');
  EXPECT_EQ(Message([&] {
              rig.service.Command("r1", "cancel", "LD0/CSWI1.Pos", std::nullopt, opts, false, false);
            }),
            "1 Originator name is at most 64 characters");
  EXPECT_TRUE(rig.events.empty());
  opts.or_ident = std::string(64, 'a');
  auto r = rig.service.Command("r1", "cancel", "LD0/CSWI1.Pos", std::nullopt, opts, false, false);
  EXPECT_EQ(r->Find("summary")->AsString(), "Nothing was selected, so there was nothing to cancel.");
  EXPECT_NE(rig.control->calls.back().second.find(R"("or_cat":2)"), std::string::npos);
  EXPECT_EQ(rig.Names().back(), "real_command_canceled");
  rig.control->answer = []() -> ObjectPtr { throw native::TimeoutError("typed_cancel"); };
  EXPECT_EQ(Message([&] {
              rig.service.Command("r1", "cancel", "LD0/CSWI1.Pos", std::nullopt, opts, false, false);
            }).substr(0, 40),
            "3 Bay1 did not answer in time; result un");
  EXPECT_EQ(rig.Names().back(), "real_command_unknown");
}

}  // namespace
}  // namespace realcmd
