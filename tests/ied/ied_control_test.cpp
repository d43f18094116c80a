// Controls of the real tavrin_ied program, operated through our IEC 61850 client: every control
// model of single- and double-point controls, the typed controls with their limits and switches,
// and the events the main program gets for each.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "iec61850/client/connection.h"
#include "iec61850/client/control.h"
#include "../support/ied_worker.h"
#include "mms/client/error.h"
#include "netio/clock.h"

namespace ied_test {
namespace {

using iec61850::client::ControlObject;
using mms::client::ErrorCode;

const std::string kWorker = std::string(TRV_BIN_DIR) + "/native/tavrin_ied";
const std::string kControls =
    std::string(TRV_SOURCE_DIR) + "/native/tavrin_ied/testdata/controls.cfg";
constexpr milliseconds kWait{5000};
constexpr const char* kLd = "T1CTRL/";

json Binding(const std::string& ref, const std::string& status, const std::string& cdc, int model) {
  return json{{"ref", kLd + ref},
              {"status", kLd + status},
              {"cdc", cdc},
              {"model", model},
              {"sbo_timeout_ms", model == 2 || model == 4 ? 300 : 0}};
}

json TypedBinding(const std::string& ref, const std::string& status, const std::string& cdc,
                  const std::string& kind, int model, json extra = json::object()) {
  json b = Binding(ref, status, cdc, model);
  b["value_kind"] = kind;
  b["ctl_val_kind"] = "ignored";
  b.update(extra);
  return b;
}

mms::Value Tcmd(uint32_t code) {
  mms::Value v = mms::Value::BitString(2);
  v.SetBitsBe(code);
  return v;
}

class IedControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    json args{{"cfg", kControls}, {"ip", "127.0.0.1"}, {"port", 0}};
    args["controls"] = json::array({
        Binding("GGIO1.SPCSO0", "GGIO1.SPCSO0.stVal", "SPC", 0),
        Binding("GGIO1.SPCSO1", "GGIO1.SPCSO1.stVal", "SPC", 1),
        Binding("GGIO1.SPCSO2", "GGIO1.SPCSO2.stVal", "SPC", 2),
        Binding("GGIO1.SPCSO3", "GGIO1.SPCSO3.stVal", "SPC", 3),
        Binding("GGIO1.SPCSO4", "GGIO1.SPCSO4.stVal", "SPC", 4),
        Binding("GGIO1.SPCSO5", "GGIO1.SPCSO5.stVal", "SPC", 2),
        Binding("XCBR1.Pos", "XCBR1.Pos.stVal", "DPC", 4),
        Binding("XCBR2.Pos", "XCBR2.Pos.stVal", "DPC", 1),
    });
    args["extended_controls"] = json::array({
        TypedBinding("GGIO2.IntSet", "GGIO2.IntSet.stVal", "INC", "int", 1,
                     {{"min", 0}, {"max", 10}}),
        TypedBinding("GGIO2.EncSet", "GGIO2.EncSet.stVal", "ENC", "enum", 1,
                     {{"labels", {{"on", 1}, {"off", 2}}}}),
        TypedBinding("GGIO2.ApcSet", "GGIO2.ApcSet.mxVal.f", "APC", "float", 1,
                     {{"min", 0}, {"max", 10}}),
        TypedBinding(
            "GGIO2.TapChg", "GGIO2.TapChg.valWTr.posVal", "BSC", "step", 3,
            {{"min", 0}, {"max", 6}, {"trans_ind", "T1CTRL/GGIO2.TapChg.valWTr.transInd"}}),
        TypedBinding("GGIO2.IscSet", "GGIO2.IscSet.valWTr.posVal", "ISC", "int", 4),
    });
    worker_.Ok("start", args).at("port").get_to(port_);
    ied_.Connect("127.0.0.1", port_);
    peer_ = ied_.mms().local_text();
    ASSERT_TRUE(worker_.WaitEvent("connection", kWait));
    worker_.ClearEvents();
  }

  std::unique_ptr<ControlObject> Control(const std::string& ref) {
    auto control = ControlObject::Create(ied_, kLd + ref);
    control->SetOriginator("AB", 3);
    return control;
  }
  json Read(const std::string& ref) { return worker_.Ok("read", {{"ref", kLd + ref}}); }
  uint64_t Revision(const std::string& ref) {
    return worker_.Ok("read_versioned", {{"ref", kLd + ref}}).at("revision");
  }
  json Event(const std::string& name) {
    auto event = worker_.WaitEvent(name, kWait);
    if (!event) throw std::runtime_error("no event " + name);
    return *event;
  }
  // The control events so far, without the statistics.
  std::vector<json> ControlEvents() {
    std::vector<json> out;
    for (const json& e : worker_.Events()) {
      if (e.at("event").get<std::string>().rfind("control_", 0) == 0) out.push_back(e);
    }
    return out;
  }
  // Waits a moment and checks that no control event came.
  void ExpectNoControlEvent(const std::string& why) {
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_TRUE(ControlEvents().empty()) << why << ": " << json(ControlEvents()).dump();
  }

  IedWorker worker_{kWorker};
  uint16_t port_ = 0;
  iec61850::client::IedConnection ied_;
  std::string peer_;
};

TEST_F(IedControlTest, StandardControlsInEveryModel) {
  struct Case {
    const char* ref;
    const char* cdc;
    int model;
    bool has_time;
  };
  const Case cases[] = {
      {"GGIO1.SPCSO1", "SPC", 1, true}, {"GGIO1.SPCSO2", "SPC", 2, true},
      {"GGIO1.SPCSO3", "SPC", 3, true}, {"GGIO1.SPCSO4", "SPC", 4, true},
      {"XCBR1.Pos", "DPC", 4, true},    {"XCBR2.Pos", "DPC", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref);
    const std::string ref = kLd + std::string(c.ref);
    const std::string status = std::string(c.ref) + ".stVal";
    const bool dpc = std::string(c.cdc) == "DPC";
    auto control = Control(c.ref);
    ASSERT_EQ(control->control_model(), c.model);
    std::atomic<int> terminations{0};
    control->SetCommandTerminationHandler([&](ControlObject&) { ++terminations; });
    for (int round = 0; round < 2; ++round) {
      worker_.ClearEvents();
      if (c.model == 2) {
        ASSERT_TRUE(control->Select());
      }
      if (c.model == 4) {
        ASSERT_TRUE(control->SelectWithValue(mms::Value::Boolean(true)));
      }
      ASSERT_TRUE(control->Operate(mms::Value::Boolean(true)));
      const json applied = Event("control_applied");
      const bool changed = round == 0;
      EXPECT_EQ(applied, json({{"event", "control_applied"},
                               {"ref", ref},
                               {"cdc", c.cdc},
                               {"action", dpc ? "close" : "set_true"},
                               {"ctl_value", true},
                               {"status_ref", kLd + status},
                               {"value", dpc ? json(2) : json(true)},
                               {"changed", changed},
                               {"timestamp", applied.at("timestamp")},
                               {"trigger", "Oper"},
                               {"peer", peer_}}));
      EXPECT_EQ(Read(status), dpc ? json(2) : json(true));
      // The position changed once: one revision, and the time of that operate.
      EXPECT_EQ(Revision(status), 1u);
      if (c.has_time && changed) {
        EXPECT_EQ(Read(std::string(c.ref) + ".t"), applied.at("timestamp"));
      }

      std::vector<json> expected{json{{"event", "control_requested"},
                                      {"ref", ref},
                                      {"value", true},
                                      {"trigger", "Oper"},
                                      {"peer", peer_}},
                                 applied};
      if (c.model == 2 || c.model == 4) {
        json selection{{"event", "control_selection"},
                       {"ref", ref},
                       {"state", "selected"},
                       {"selected", true},
                       {"model", c.model},
                       {"sbo_timeout_ms", 300}};
        expected.insert(expected.begin(), selection);
        // The operate ends the selection.
        selection["state"] = "operated";
        selection["selected"] = false;
        const auto operated = worker_.WaitEvent(
            "control_selection", kWait, [](const json& e) { return e.at("state") == "operated"; });
        ASSERT_TRUE(operated);
        expected.push_back(selection);
      }
      std::vector<json> seen = ControlEvents();
      std::sort(seen.begin(), seen.end());
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(seen, expected);
      // The server sends a termination after the operate's answer; one that came only after
      // the next operate settles nothing (a termination settles the last operate), so each
      // round waits for its own.
      if (c.model >= 3) {
        for (int k = 0; k < 250 && terminations < round + 1; ++k) {
          std::this_thread::sleep_for(milliseconds(20));
        }
      }
    }
    if (c.model >= 3) {
      for (int k = 0; k < 100 && terminations < 2; ++k)
        std::this_thread::sleep_for(milliseconds(20));
      EXPECT_EQ(terminations, 2);
      EXPECT_EQ(control->last_appl_error().add_cause, 0);
    }
  }

  // A DPC opened goes to 1; a status-only object has nothing to operate.
  worker_.ClearEvents();
  ASSERT_TRUE(Control("XCBR2.Pos")->Operate(mms::Value::Boolean(false)));
  EXPECT_EQ(Event("control_applied").at("action"), "open");
  EXPECT_EQ(Read("XCBR2.Pos.stVal"), 1);
  worker_.ClearEvents();
  auto status_only = Control("GGIO1.SPCSO0");
  EXPECT_EQ(status_only->control_model(), 0);
  EXPECT_THROW(status_only->Operate(mms::Value::Boolean(true)), mms::client::ClientError);
  ExpectNoControlEvent("status only");
}

TEST_F(IedControlTest, TestOperateBlockAndSelectionEnds) {
  auto spc = Control("GGIO1.SPCSO1");
  spc->SetTestMode(true);
  ASSERT_TRUE(spc->Operate(mms::Value::Boolean(true)));
  EXPECT_EQ(Event("control_test"),
            json({{"event", "control_test"}, {"ref", "T1CTRL/GGIO1.SPCSO1"}}));
  EXPECT_EQ(Read("GGIO1.SPCSO1.stVal"), false);
  EXPECT_EQ(ControlEvents().size(), 1u);
  spc->SetTestMode(false);

  // Blocked: select and operate refused, nothing reported; unblocked: accepted again.
  worker_.ClearEvents();
  EXPECT_EQ(worker_.Ok("block", {{"ref", "T1CTRL/GGIO1.SPCSO1"}, {"blocked", true}}), true);
  EXPECT_EQ(worker_.Ok("block", {{"ref", "T1CTRL/GGIO1.SPCSO4"}, {"blocked", true}}), true);
  EXPECT_FALSE(spc->Operate(mms::Value::Boolean(true)));
  EXPECT_EQ(spc->last_error(), ErrorCode::kAccessDenied);
  auto sbo = Control("GGIO1.SPCSO4");
  EXPECT_FALSE(sbo->SelectWithValue(mms::Value::Boolean(true)));
  ExpectNoControlEvent("blocked");
  EXPECT_EQ(Read("GGIO1.SPCSO1.stVal"), false);
  worker_.Ok("block", {{"ref", "T1CTRL/GGIO1.SPCSO1"}, {"blocked", false}});
  worker_.Ok("block", {{"ref", "T1CTRL/GGIO1.SPCSO4"}, {"blocked", false}});
  EXPECT_TRUE(spc->Operate(mms::Value::Boolean(true)));
  EXPECT_EQ(Read("GGIO1.SPCSO1.stVal"), true);

  // A normal-security select times out (300 ms for this object); an enhanced one is cancelled,
  // or ends with its client's association.
  auto normal = Control("GGIO1.SPCSO5");
  worker_.ClearEvents();
  ASSERT_TRUE(normal->Select());
  EXPECT_EQ(Event("control_selection").at("state"), "selected");
  auto timed_out = worker_.WaitEvent("control_selection", kWait,
                                     [](const json& e) { return e.at("state") == "timed_out"; });
  ASSERT_TRUE(timed_out);
  EXPECT_EQ(*timed_out, json({{"event", "control_selection"},
                              {"ref", "T1CTRL/GGIO1.SPCSO5"},
                              {"state", "timed_out"},
                              {"selected", false},
                              {"model", 2},
                              {"sbo_timeout_ms", 300}}));
  ASSERT_TRUE(sbo->SelectWithValue(mms::Value::Boolean(true)));
  ASSERT_TRUE(sbo->Cancel());
  EXPECT_TRUE(worker_.WaitEvent("control_selection", kWait,
                                [](const json& e) { return e.at("state") == "canceled"; }));
  // Blocked while selected: the operate is refused and the selection ends as failed.
  ASSERT_TRUE(sbo->SelectWithValue(mms::Value::Boolean(true)));
  worker_.Ok("block", {{"ref", "T1CTRL/GGIO1.SPCSO4"}, {"blocked", true}});
  EXPECT_FALSE(sbo->Operate(mms::Value::Boolean(true)));
  auto failed = worker_.WaitEvent("control_selection", kWait,
                                  [](const json& e) { return e.at("state") == "failed"; });
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->at("selected"), false);
  worker_.Ok("block", {{"ref", "T1CTRL/GGIO1.SPCSO4"}, {"blocked", false}});
  ASSERT_TRUE(sbo->SelectWithValue(mms::Value::Boolean(false)));
  sbo.reset();
  spc.reset();
  normal.reset();
  ied_.Close();
  EXPECT_TRUE(worker_.WaitEvent("control_selection", kWait,
                                [](const json& e) { return e.at("state") == "disconnected"; }));
}

TEST_F(IedControlTest, TypedControls) {
  auto inc = Control("GGIO2.IntSet");
  // The status is 3 already: applied, not changed.
  ASSERT_TRUE(inc->Operate(mms::Value::Integer(3, 32)));
  json applied = Event("control_applied");
  EXPECT_EQ(applied, json({{"event", "control_applied"},
                           {"ref", "T1CTRL/GGIO2.IntSet"},
                           {"cdc", "INC"},
                           {"action", "set"},
                           {"ctl_value", 3},
                           {"status_ref", "T1CTRL/GGIO2.IntSet.stVal"},
                           {"value", 3},
                           {"changed", false},
                           {"timestamp", applied.at("timestamp")},
                           {"trigger", "Oper"},
                           {"peer", peer_},
                           {"typed", true},
                           {"or_cat", 3},
                           {"or_ident", "AB"},
                           {"ctl_num", applied.at("ctl_num")}}));
  EXPECT_EQ(Event("control_requested"), json({{"event", "control_requested"},
                                              {"ref", "T1CTRL/GGIO2.IntSet"},
                                              {"value", 3},
                                              {"trigger", "Oper"},
                                              {"peer", peer_},
                                              {"cdc", "INC"},
                                              {"or_cat", 3},
                                              {"or_ident", "AB"},
                                              {"ctl_num", applied.at("ctl_num")}}));
  worker_.ClearEvents();
  ASSERT_TRUE(inc->Operate(mms::Value::Integer(7, 32)));
  applied = Event("control_applied");
  EXPECT_EQ(applied.at("changed"), true);
  EXPECT_EQ(Read("GGIO2.IntSet.stVal"), 7);
  EXPECT_EQ(Read("GGIO2.IntSet.t"), applied.at("timestamp"));
  EXPECT_EQ(Revision("GGIO2.IntSet.stVal"), 1u);
  // Applied operates count as writes of the client (per statistics interval).
  EXPECT_TRUE(worker_.WaitEvent("mms_access", kWait, [&](const json& e) {
    return !e.at("clients").empty() && e.at("clients")[0].at("peer") == peer_ &&
           e.at("clients")[0].at("writes").contains("T1CTRL/GGIO2.IntSet");
  }));

  // Refusals reach the client with their AddCause, and the worker reports nothing.
  auto enc = Control("GGIO2.EncSet");
  auto apc = Control("GGIO2.ApcSet");
  auto bsc = Control("GGIO2.TapChg");
  struct Refusal {
    const char* what;
    ControlObject* control;
    mms::Value value;
    int add_cause;
  };
  worker_.Ok("update", {{"ref", "T1CTRL/GGIO2.TapChg.valWTr.posVal"}, {"value", 6}});
  const Refusal refusals[] = {
      {"INC beyond max", inc.get(), mms::Value::Integer(11, 32), 26},
      {"ENC without that label", enc.get(), mms::Value::Integer(3, 8), 26},
      {"APC beyond max", apc.get(), mms::Value::Float(10.5f), 26},
      {"BSC beyond the step limit", bsc.get(), Tcmd(2), 7},
      {"BSC reserved", bsc.get(), Tcmd(3), 26},
  };
  worker_.ClearEvents();
  for (const Refusal& r : refusals) {
    EXPECT_FALSE(r.control->Operate(r.value)) << r.what;
    EXPECT_EQ(r.control->last_appl_error().add_cause, r.add_cause) << r.what;
  }
  ExpectNoControlEvent("refusals");
  EXPECT_EQ(Read("GGIO2.TapChg.valWTr.posVal"), 6);

  // Accepted values of the other kinds.
  ASSERT_TRUE(enc->Operate(mms::Value::Integer(2, 8)));
  EXPECT_EQ(Event("control_applied").at("value"), 2);
  worker_.ClearEvents();
  ASSERT_TRUE(apc->Operate(mms::Value::Float(10)));
  applied = Event("control_applied");
  EXPECT_EQ(applied.at("value"), 10.0);
  EXPECT_EQ(applied.at("ctl_value"), 10.0);
  EXPECT_TRUE(applied.at("ctl_value").is_number_float());
  EXPECT_EQ(Read("GGIO2.ApcSet.mxVal.f"), 10.0);
  EXPECT_EQ(Read("GGIO2.ApcSet.t"), applied.at("timestamp"));

  // A step down from 6; the transient indication is cleared, also by a stop that changes nothing.
  worker_.ClearEvents();
  ASSERT_TRUE(bsc->Operate(Tcmd(1)));
  applied = Event("control_applied");
  EXPECT_EQ(applied.at("action"), "lower");
  EXPECT_EQ(applied.at("ctl_value"), "lower");
  EXPECT_EQ(applied.at("value"), 5);
  EXPECT_EQ(Read("GGIO2.TapChg.valWTr.posVal"), 5);
  EXPECT_EQ(Read("GGIO2.TapChg.t"), applied.at("timestamp"));
  worker_.Ok("update", {{"ref", "T1CTRL/GGIO2.TapChg.valWTr.transInd"}, {"value", true}});
  const json stamped = Read("GGIO2.TapChg.t");
  worker_.ClearEvents();
  ASSERT_TRUE(bsc->Operate(Tcmd(0)));
  applied = Event("control_applied");
  EXPECT_EQ(applied.at("action"), "stop");
  EXPECT_EQ(applied.at("changed"), false);
  EXPECT_EQ(Read("GGIO2.TapChg.valWTr.transInd"), false);
  EXPECT_EQ(Read("GGIO2.TapChg.t"), stamped);
}

TEST_F(IedControlTest, TypedSwitchesTestOperateAndSelection) {
  auto inc = Control("GGIO2.IntSet");
  worker_.Ok("control_checks", {{"ref", "T1CTRL/GGIO2.IntSet"}, {"interlock_blocked", true}});
  // Without the interlock check the switch has no effect.
  EXPECT_TRUE(inc->Operate(mms::Value::Integer(4, 32)));
  inc->SetInterlockCheck(true);
  EXPECT_FALSE(inc->Operate(mms::Value::Integer(5, 32)));
  EXPECT_EQ(inc->last_appl_error().add_cause, 10);
  inc->SetInterlockCheck(false);
  worker_.Ok("control_checks", {{"ref", "T1CTRL/GGIO2.IntSet"}, {"synchro_blocked", true}});
  // Setting one switch leaves the others as they were.
  inc->SetInterlockCheck(true);
  EXPECT_FALSE(inc->Operate(mms::Value::Integer(5, 32)));
  EXPECT_EQ(inc->last_appl_error().add_cause, 10);
  inc->SetInterlockCheck(false);
  EXPECT_TRUE(inc->Operate(mms::Value::Integer(5, 32)));
  inc->SetSynchroCheck(true);
  EXPECT_FALSE(inc->Operate(mms::Value::Integer(6, 32)));
  EXPECT_EQ(inc->last_appl_error().add_cause, 11);
  worker_.Ok("control_checks", {{"ref", "T1CTRL/GGIO2.IntSet"},
                                {"blocked", true},
                                {"interlock_blocked", false},
                                {"synchro_blocked", false}});
  EXPECT_FALSE(inc->Operate(mms::Value::Integer(6, 32)));
  EXPECT_EQ(inc->last_appl_error().add_cause, 9);
  worker_.Ok("control_checks", {{"ref", "T1CTRL/GGIO2.IntSet"}, {"blocked", false}});
  EXPECT_EQ(Read("GGIO2.IntSet.stVal"), 5);

  // A test operate reports the wire value with its originator and writes nothing.
  worker_.ClearEvents();
  inc->SetSynchroCheck(false);
  inc->SetTestMode(true);
  inc->SetOriginator(std::string("\x01"
                                 "A",
                                 2),
                     2);
  ASSERT_TRUE(inc->Operate(mms::Value::Integer(8, 32)));
  const json test = Event("control_test");
  EXPECT_EQ(test, json({{"event", "control_test"},
                        {"ref", "T1CTRL/GGIO2.IntSet"},
                        {"cdc", "INC"},
                        {"value", 8},
                        {"peer", peer_},
                        {"or_cat", 2},
                        {"or_ident", "0141"},
                        {"ctl_num", test.at("ctl_num")}}));
  EXPECT_EQ(ControlEvents().size(), 1u);
  EXPECT_EQ(Read("GGIO2.IntSet.stVal"), 5);

  // A typed select-before-operate reports its selection with the class.
  worker_.ClearEvents();
  auto isc = Control("GGIO2.IscSet");
  ASSERT_TRUE(isc->SelectWithValue(mms::Value::Integer(4, 8)));
  EXPECT_EQ(Event("control_selection"), json({{"event", "control_selection"},
                                              {"ref", "T1CTRL/GGIO2.IscSet"},
                                              {"cdc", "ISC"},
                                              {"state", "selected"},
                                              {"selected", true},
                                              {"model", 4},
                                              {"sbo_timeout_ms", 300}}));
  ASSERT_TRUE(isc->Operate(mms::Value::Integer(4, 8)));
  EXPECT_EQ(Event("control_applied").at("value"), 4);
  EXPECT_EQ(Read("GGIO2.IscSet.valWTr.posVal"), 4);
}

// A step beyond what the status attribute holds (INT8 here) is a step limit even without a
// range: the position is never wrapped.
TEST(IedTypedControlTest, StepBeyondTheStatusType) {
  IedWorker worker(kWorker);
  json args{{"cfg", kControls}, {"ip", "127.0.0.1"}, {"port", 0}};
  args["extended_controls"] =
      json::array({TypedBinding("GGIO2.TapChg", "GGIO2.TapChg.valWTr.posVal", "BSC", "step", 3)});
  const uint16_t port = worker.Ok("start", args).at("port");
  worker.Ok("update", {{"ref", "T1CTRL/GGIO2.TapChg.valWTr.posVal"}, {"value", 127}});
  iec61850::client::IedConnection ied;
  ied.Connect("127.0.0.1", port);
  auto bsc = ControlObject::Create(ied, "T1CTRL/GGIO2.TapChg");
  EXPECT_FALSE(bsc->Operate(Tcmd(2)));
  EXPECT_EQ(bsc->last_appl_error().add_cause, 7);
  EXPECT_EQ(worker.Ok("read", {{"ref", "T1CTRL/GGIO2.TapChg.valWTr.posVal"}}), 127);
  EXPECT_TRUE(bsc->Operate(Tcmd(1)));
  ASSERT_TRUE(worker.WaitEvent("control_applied", kWait));
  EXPECT_EQ(worker.Ok("read", {{"ref", "T1CTRL/GGIO2.TapChg.valWTr.posVal"}}), 126);
}

}  // namespace
}  // namespace ied_test
