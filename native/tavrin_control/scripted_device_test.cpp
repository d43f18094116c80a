// The control worker against a scripted device, for the answers the simulated IED does not give:
// negative and missing terminations, refusals without an AddCause, refused cancels, and what the
// commands carry (originator, control numbers, check bits).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "iec61850/client/testing/scripted_controls.h"
#include "iec61850/model_reader.h"
#include "iec61850/server_test_util.h"
#include "tavrin_control/worker.h"

namespace tavrin_control {
namespace {

using iec61850::client::testing::ControlScript;
using iec61850::client::testing::ScriptedControls;
using nlohmann::json;
using std::chrono::milliseconds;

constexpr const char* kLd = "P1CTRL/";

// A script with some answers changed.
template <typename F>
ControlScript With(F change) {
  ControlScript script;
  change(script);
  return script;
}

class ScriptedDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ied_ = std::make_unique<iec61850::testing::IedRunner>(
        iec61850::ReadModel(iec61850::client::testing::ScriptedModelText()),
        iec61850::IedServerOptions{},
        [this](iec61850::IedServer& server) { controls_.Install(server); });
  }

  // The reply to a request for the scripted device.
  json Call(const std::string& op, json args) {
    const std::string id = std::to_string(next_id_++);
    args.update(
        {{"version", 1}, {"id", id}, {"op", op}, {"ip", "127.0.0.1"}, {"port", ied_->port()}});
    args["ref"] = kLd + args.at("ref").get<std::string>();
    worker_.Handle(args);
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(
        changed_.wait_for(lock, std::chrono::seconds(20), [&] { return replies_.count(id) != 0; }));
    return replies_[id];
  }
  json Result(const std::string& op, json args) {
    const json reply = Call(op, args);
    EXPECT_EQ(reply.value("ok", false), true) << reply.dump();
    return reply.value("result", json());
  }
  void Script(const std::string& object, ControlScript script) {
    controls_.SetScript(kLd + object, std::move(script));
  }

  ScriptedControls controls_;
  std::unique_ptr<iec61850::testing::IedRunner> ied_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, json> replies_;
  int next_id_ = 1;
  std::vector<std::string> order_;  // reply ids as they were written
  Worker worker_{[this](const json& frame) {
    std::lock_guard lock(mutex_);
    order_.push_back(frame.at("id").get<std::string>());
    replies_[frame.at("id").get<std::string>()] = frame;
    changed_.notify_all();
  }};
};

TEST_F(ScriptedDeviceTest, TerminationsAndRefusals) {
  using Termination = ControlScript::Termination;
  struct Case {
    const char* what;
    const char* object;
    ControlScript script;
    json extra;
    json operate;  // the changed keys of operate's result
    json typed;    // the changed keys of typed_operate's result
  };
  const std::string none = "No command termination arrived in time; check the ";
  const Case cases[] = {
      {"negative termination",
       "GGIO1.SPCSO3",
       With([](ControlScript& s) { s.termination = Termination::kNegative; }),
       json::object(),
       {{"operated", true},
        {"terminated", false},
        {"add_cause", 10},
        {"add_cause_text", "blocked by interlocking"},
        {"error", "The device ended the command with a negative termination"}},
       {{"operated", true},
        {"terminated", false},
        {"add_cause", 10},
        {"add_cause_text", "blocked by interlocking"},
        {"error", "The device ended the command with a negative termination"}}},
      {"no termination",
       "GGIO1.SPCSO4",
       With([](ControlScript& s) { s.termination = Termination::kNone; }),
       {{"termination_ms", 200}},
       {{"selected", true},
        {"operated", true},
        {"terminated", false},
        {"error", none + "position on the device"}},
       {{"selected", true},
        {"operated", true},
        {"terminated", false},
        {"add_cause_text", "unknown"},
        {"error", none + "value on the device"}}},
      {"late termination within the wait",
       "GGIO1.SPCSO3",
       With([](ControlScript& s) { s.termination_delay = milliseconds(150); }),
       json::object(),
       {{"operated", true}, {"terminated", true}, {"ok", true}},
       {{"operated", true}, {"terminated", true}, {"ok", true}}},
      {"refused without an AddCause",
       "GGIO1.SPCSO1",
       With([](ControlScript& s) { s.refuse_operate = 0; }),
       json::object(),
       {{"client_error", 21},
        {"add_cause_text", "unknown"},
        {"error", "Operate refused by the device: access-denied"}},
       {{"client_error", 21},
        {"add_cause_text", "unknown"},
        {"error", "Operate refused by the device: access-denied"}}},
      {"select refused",
       "GGIO1.SPCSO2",
       With([](ControlScript& s) { s.refuse_select = 3; }),
       json::object(),
       {{"client_error", 21},
        {"add_cause_text", "unknown"},
        {"error", "Select refused by the device: access-denied"}},
       {{"client_error", 21},
        {"add_cause_text", "unknown"},
        {"error", "Select refused by the device: access-denied"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Script(c.object, c.script);
    for (const bool typed : {false, true}) {
      json args{{"ref", c.object}, {"value", true}, {"kind", "bool"}};
      args.update(c.extra);
      json result = Result(typed ? "typed_operate" : "operate", args);
      json expected{{"ref", kLd + std::string(c.object)},
                    {"model", result.at("model")},
                    {"selected", false},
                    {"operated", false},
                    {"terminated", nullptr},
                    {"add_cause", 0},
                    {"add_cause_text", ""},
                    {"ok", false}};
      if (typed) expected.update({{"canceled", false}, {"expires_ms", 0}});
      expected.update(typed ? c.typed : c.operate);
      EXPECT_EQ(result, expected) << (typed ? "typed" : "operate");
    }
  }
}

TEST_F(ScriptedDeviceTest, CommandsCarryTheOriginatorRisingNumbersAndChecks) {
  Result("operate", {{"ref", "GGIO1.SPCSO2"}, {"value", true}});
  Result("operate", {{"ref", "GGIO1.SPCSO1"},
                     {"value", false},
                     {"synchro_check", true},
                     {"interlock_check", false}});
  Result("typed_operate", {{"ref", "GGIO1.SPCSO1"},
                           {"value", true},
                           {"kind", "bool"},
                           {"or_ident", "bench 7"},
                           {"or_cat", 5},
                           {"test", true}});
  ASSERT_TRUE(controls_.WaitReceived(4));
  const auto received = controls_.Received();
  ASSERT_EQ(received.size(), 4u);
  struct Expected {
    const char* step;
    const char* or_ident;
    int64_t or_cat;
    int64_t ctl_num;
    bool synchro, interlock, test;
  };
  // Control numbers count per association: operate's connection, then the typed one's.
  const Expected expected[] = {{"SBO", "", 0, 0, false, false, false},
                               {"Oper", "Trevalinor", 3, 0, false, true, false},
                               {"Oper", "Trevalinor", 3, 1, true, false, false},
                               {"Oper", "bench 7", 5, 0, false, false, true}};
  for (size_t k = 0; k < received.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(received[k].step, expected[k].step);
    if (received[k].step == "SBO") continue;
    // ctlVal, origin, ctlNum, T, Test, Check.
    const mms::Value& oper = received[k].value;
    ASSERT_EQ(oper.ElementCount(), 6u);
    EXPECT_EQ(oper.element(1).element(0).ToInt64(), expected[k].or_cat);
    const std::vector<uint8_t>& ident = oper.element(1).element(1).octets();
    EXPECT_EQ(std::string(ident.begin(), ident.end()), expected[k].or_ident);
    EXPECT_EQ(oper.element(2).ToInt64(), expected[k].ctl_num);
    EXPECT_EQ(oper.element(4).ToBool(), expected[k].test);
    EXPECT_EQ(oper.element(5).Bit(0), expected[k].synchro);
    EXPECT_EQ(oper.element(5).Bit(1), expected[k].interlock);
  }
}

TEST_F(ScriptedDeviceTest, SelectionsOfTypedCommands) {
  // Two selects in a row: the first is forgotten here (nothing is sent for it) and the second
  // goes to the device.
  Script("GGIO1.SPCSO2", With([](ControlScript& s) { s.refuse_reselect = false; }));
  EXPECT_EQ(Result("typed_select", {{"ref", "GGIO1.SPCSO2"}}).at("expires_ms"), 30000);
  EXPECT_EQ(Result("typed_select", {{"ref", "GGIO1.SPCSO2"}}).at("selected"), true);
  ASSERT_TRUE(controls_.WaitReceived(2));
  EXPECT_EQ(controls_.Received().size(), 2u);

  // A refused cancel before the deadline keeps the selection, which the operate then uses.
  Script("GGIO1.SPCSO2", With([](ControlScript& s) {
           s.refuse_reselect = false;
           s.refuse_cancel = 15;
         }));
  json result = Result("typed_cancel", {{"ref", "GGIO1.SPCSO2"}});
  EXPECT_EQ(result.at("error"), "Cancel refused by the device: access-denied (aborted by cancel)");
  EXPECT_EQ(result.at("add_cause"), 15);
  EXPECT_EQ(result.at("ok"), false);
  result = Result(
      "typed_operate",
      {{"ref", "GGIO1.SPCSO2"}, {"kind", "bool"}, {"value", true}, {"require_select", true}});
  EXPECT_EQ(result.at("ok"), true) << result.dump();
  ASSERT_TRUE(controls_.WaitReceived(4));
  const auto received = controls_.Received();
  EXPECT_EQ(received[2].step, "Cancel");
  EXPECT_EQ(received[3].step, "Oper");
}

TEST_F(ScriptedDeviceTest, CanvasCommandsNeedAPositiveTermination) {
  using Termination = ControlScript::Termination;
  Script("GGIO1.SPCSO3", With([](ControlScript& s) { s.termination = Termination::kNegative; }));
  Script("GGIO1.SPCSO4", With([](ControlScript& s) { s.termination = Termination::kNone; }));
  for (const char* ref : {"GGIO1.SPCSO3", "GGIO1.SPCSO4", "ISCSO1", "GGIO1.SPCSO5"}) {
    const json reply = Call("canvas_operate", {{"ref", ref}, {"value", true}});
    EXPECT_EQ(reply.at("result"), json({{"ok", false}})) << ref;
  }
  // Only the two Boolean controls were sent a command.
  EXPECT_EQ(controls_.Received().size(), 3u) << "Oper, then SBOw and Oper";
  Script("GGIO1.SPCSO4", ControlScript{});
  EXPECT_EQ(Call("canvas_operate", {{"ref", "GGIO1.SPCSO4"}, {"value", false}}).at("result"),
            json({{"ok", true}}));
}

TEST_F(ScriptedDeviceTest, AnOperateHoldsTheLoopWhileCanvasEndpointsAnswer) {
  // The canvas command is queued first; the operate then waits 3 s for its termination, during
  // which the endpoint answers; the hello read after the operate is answered after it.
  Script("GGIO1.SPCSO3", With([](ControlScript& s) { s.termination_delay = milliseconds(3000); }));
  worker_.Handle(json{{"version", 1},
                      {"id", "canvas"},
                      {"op", "canvas_operate"},
                      {"ip", "127.0.0.1"},
                      {"port", ied_->port()},
                      {"ref", std::string(kLd) + "GGIO1.SPCSO1"},
                      {"value", true}});
  EXPECT_EQ(Result("operate", {{"ref", "GGIO1.SPCSO3"}, {"value", true}}).at("terminated"), true);
  worker_.Handle(json{{"version", 1}, {"id", "hello"}, {"op", "hello"}});
  std::lock_guard lock(mutex_);
  EXPECT_EQ(order_, (std::vector<std::string>{"canvas", "1", "hello"}));
}

}  // namespace
}  // namespace tavrin_control
