// The runtime's HTTP area end to end, tried as a new user would: simpleIO_control_tests.cid
// imported, a diagram with a trip relay, a relay, a point panel and a tap transformer checked as
// the project stores it, then through the area's routes Run, pause and resume, the trip relay
// operated, the tap raised and put in Auto until its regulator is back in band, the point panel
// set, made healthy, selected, cancelled and sent, a test button, a scenario and Stop, with the
// real tavrin_ied and tavrin_control; every answer and the events it brings checked.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include "app/runtime_routes.h"
#include "httpapi/router.h"
#include "platform/test_util.h"
#include "project/diagram/diagram.h"
#include "project_service.h"
#include "run_support.h"

namespace runtime_area_e2e {
namespace {

namespace fs = std::filesystem;
using pyjson::Decode;
using namespace std::chrono_literals;

// The fixture has no tap position of its own: an integer status of the IED stands in for it.
const std::string kTapPosition = "simpleIOGenericIO/GGIO1.Health.stVal";
const std::string kLV = "simpleIOGenericIO/GGIO1.AnIn1.mag.f";
// The select-before-operate window of the device's SPCSO2 (10 minutes, of which the panel
// keeps all but the last 3 s).
constexpr int64_t kSboWindowMs = 600000;

// The events the simulated IED reports itself (its worker's event stream).
const std::set<std::string> kDeviceEvents = {"connection", "control_applied", "control_requested",
                                             "control_selection", "control_test"};

// Correlation ids, time stamps, peers and run times vary from run to run: "*" in their place.
std::string Scrub(std::string text) {
  static const std::pair<std::regex, const char*> kRules[] = {
      {std::regex(R"re("correlation_id":"[0-9a-f]{32}")re"), R"("correlation_id":"*")"},
      {std::regex(
           R"re("(source_timestamp|observed_seconds|remaining_s|deviation_pct)":[-0-9.e+]+)re"),
       R"("$1":*)"},
      {std::regex(R"re(\.t":[0-9]+)re"), R"(.t":*)"},
      {std::regex(R"re("peer":"[^"]*")re"), R"("peer":"*")"},
  };
  for (const auto& [re, by] : kRules) text = std::regex_replace(text, re, by);
  return text;
}

struct Reply {
  int status = 0;
  std::string body;  // without the line end
  pyjson::Value json() const { return Decode(body); }
};

class RuntimeAreaE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string bin = std::string(TRV_BIN_DIR) + "/native/";
    if (!fs::exists(bin + "tavrin_ied") || !fs::exists(bin + "tavrin_control")) {
      GTEST_SKIP() << "tavrin_ied or tavrin_control is not built";
    }
    // The fixture's SBO control (SPCSO2) keeps a selection 2 s; a busy machine can take
    // longer between the select and the cancel, so the device here keeps it much longer.
    const std::string file = "simpleIO_control_tests.cid";
    std::string scl = runsupport::FixtureText(file);
    const std::string window = "<Val>2000</Val>";
    ASSERT_NE(scl.find(window), std::string::npos);
    scl.replace(scl.find(window), window.size(), "<Val>" + std::to_string(kSboWindowMs) + "</Val>");
    ied_ = runsupport::ImportScl(scl, file, 'c').at(0);
    ied_->Set("ip", "127.83.0.1").Set("port", runsupport::FreePort());
    id_ = ied_->Find("id")->AsString();
    doc_ = runsupport::ProjectDoc({ied_});
    doc_->Set("diagram", project::ValidateDiagram(Decode(Diagram()), doc_->Find("ieds")->AsList()));
    doc_->Set("scenarios", Decode(R"([{"id": "smoke", "name": "Smoke", "enabled": false,
        "steps": [{"id": "s1", "at": 0, "ied_id": ")" +
                                  id_ + R"(", "ref": ")" + Status(8) +
                                  R"(", "action": "set", "value": true},
                  {"id": "s2", "at": 0.2, "ied_id": ")" +
                                  id_ + R"(", "ref": ")" + Status(8) +
                                  R"(", "action": "assert", "value": true}]}])"));
    runtime_ = std::make_shared<app::CoordinatorRuntime>(
        std::make_unique<runtime::Coordinator>(runsupport::RunOptions(
            tmp_.path(), bus_, std::make_shared<runsupport::StaticProject>(doc_))));
    for (const auto& r :
         app::RuntimeRoutes(runtime_, std::make_shared<runsupport::FixedProjects>(doc_))) {
      router_.Add(r.method, r.pattern, r.handler, r.polled);
    }
  }
  void TearDown() override {
    if (runtime_) runtime_->Close();
  }

  std::string Control(int n) const {
    return runsupport::ControlRef(*ied_, "GGIO1.SPCSO" + std::to_string(n));
  }
  std::string Status(int n) const { return Control(n) + ".stVal"; }
  std::string Diagram() const {
    const std::string ied = R"("ied_id": ")" + id_ + '"';
    auto source = [&](int n) { return "{" + ied + R"(, "ref": ")" + Status(n) + R"("})"; };
    return R"({"nodes": [
      {"id": "trip", "type": "equipment", "position": {"x": 0, "y": 0}, "data": {
        "kind": "TRIP_RELAY", "label": "Trip 1",
        "control_binding": {)" +
           ied + R"(, "ref": ")" + Control(1) + R"("},
        "state_mapping": {"mode": "direct", "source": )" +
           source(5) + R"(}}},
      {"id": "relay", "type": "equipment", "position": {"x": 200, "y": 0}, "data": {
        "kind": "RELAY", "label": "Relay 1",
        "relay_statuses": [{"id": "r1", "label": "Start", "source": )" +
           source(6) + R"(}]}},
      {"id": "panel", "type": "equipment", "position": {"x": 400, "y": 0}, "data": {
        "kind": "POINT_PANEL", "label": "Panel 1", )" +
           ied + R"(, "points": [
          {"id": "st", "label": "Alarm", "type": "status", "source": )" +
           source(7) +
           R"(, "healthy": false},
          {"id": "sel", "label": "Close cmd", "type": "command",
           "control": {)" +
           ied + R"(, "ref": ")" + Control(2) + R"("}},
          {"id": "dir", "label": "Trip cmd", "type": "command",
           "control": {)" +
           ied + R"(, "ref": ")" + Control(3) + R"("}}]}},
      {"id": "tap", "type": "equipment", "position": {"x": 600, "y": 0}, "data": {
        "kind": "TAP_TRANSFORMER", "label": "T1", "tap_changer": {"command_mode": "spc_pair",
          "raise_control": {)" +
           ied + R"(, "ref": ")" + Control(9) + R"("},
          "lower_control": {)" +
           ied + R"(, "ref": ")" + Control(4) + R"("},
          "tap_source": {)" +
           ied + R"(, "ref": ")" + kTapPosition + R"("},
          "voltage_source": {)" +
           ied + R"(, "ref": ")" + kLV + R"("},
          "avr": {"enabled": true, "source_kv": 140, "delay_s": 1}}}}],
      "edges": []})";
  }

  Reply Call(const std::string& method, const std::string& target, std::string body = {}) {
    httpapi::Request r = httpapi::NewRequest(method, target, std::move(body));
    r.headers.Set("Content-Type", "application/json");
    httpapi::Recorder w;
    httpapi::AnswerResolution(w, r, router_.Resolve(r));
    std::string text = w.body();
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return {w.status(), text};
  }
  // The compact texts of the events of that kind from index `after` on.
  std::vector<std::string> Events(const std::string& kind, size_t after) {
    std::vector<std::string> out;
    for (const auto& e : bus_->Since(after, kind)) out.push_back(e.text);
    return out;
  }

  platform::testing::TempFolder tmp_;
  pyjson::ObjectPtr ied_;
  std::string id_;
  pyjson::ObjectPtr doc_;
  std::shared_ptr<runsupport::EventBus> bus_ = std::make_shared<runsupport::EventBus>();
  std::shared_ptr<app::CoordinatorRuntime> runtime_;
  httpapi::Router router_;
};

TEST_F(RuntimeAreaE2E, RunOperatePanelTestButtonScenarioStop) {
  const std::string ied = id_;
  size_t mark = 0;
  // Sends one request and checks its status and scrubbed answer.
  auto expect = [&](const std::string& method, const std::string& target, const std::string& body,
                    int status, const std::string& answer) {
    SCOPED_TRACE(method + " " + target + " " + body);
    mark = bus_->Size();
    Reply r = Call(method, target, body);
    EXPECT_EQ(r.status, status) << r.body;
    EXPECT_EQ(Scrub(r.body), answer);
    return r;
  };
  // The events (kind and scrubbed payload) appear from `mark` on, each waited for up to 20 s:
  // in this order among the simulator's own reports, and among the engine's. The two reach the
  // bus through different pipes (the simulator's events, the answers of the control worker), so
  // a step's events of the one may come before or after those of the other.
  auto events = [&](const std::vector<std::pair<std::string, std::string>>& want) {
    size_t from_device = mark;
    size_t from_engine = mark;
    for (const auto& [kind, text] : want) {
      size_t& from = kDeviceEvents.contains(kind) ? from_device : from_engine;
      long at = -1;
      for (int tries = 0; tries < 200 && at < 0; ++tries) {
        for (const auto& e : bus_->Since(from)) {
          ++from;
          if (e.kind == kind && Scrub(e.text) == text) {
            at = static_cast<long>(from);
            break;
          }
        }
        if (at < 0) bus_->WaitFor(kind, "", from, std::chrono::milliseconds(100));
      }
      EXPECT_GE(at, 0) << "no " << kind << " " << text << " after event " << mark << "\n"
                       << bus_->Dump();
      if (at < 0) return;
    }
  };
  const std::string running = R"({"running":[")" + ied + R"("],"state":"running"})";
  // The simulator's report of an operate of SPCSOn with that value.
  auto applied = [&](int n, bool value, bool changed) {
    const std::string v = value ? "true" : "false";
    return R"({"ied_id":")" + ied + R"(","action":"set_)" + v + R"(","cdc":"SPC","changed":)" +
           (changed ? "true" : "false") + R"(,"ctl_value":)" + v + R"(,"peer":"*","ref":")" +
           Control(n) + R"(","status_ref":")" + Status(n) +
           R"(","source_timestamp":*,"trigger":"Oper","value":)" + v +
           R"(,"external":false,"updates":{")" + Control(n) + R"(.t":*}})";
  };

  expect("POST", "/api/v1/runtime/start", "", 200, running);
  events({{"runtime", R"({"state":"running","running":[")" + ied + R"("]})"},
          {"equipment_state", R"({"node_id":"trip","value":false})"},
          {"equipment_state", R"({"node_id":"relay:r1","value":false})"},
          {"equipment_state", R"({"node_id":"panel:st","value":false})"},
          {"equipment_state", R"({"node_id":"tap:tap","value":0})"},
          {"equipment_state", R"({"node_id":"tap:lv","value":0.0})"}});
  expect("POST", "/api/v1/runtime/pause", "", 200,
         R"({"running":[")" + ied + R"("],"state":"paused"})");
  events({{"runtime", R"({"state":"paused"})"}});
  expect("POST", "/api/v1/runtime/pause", "", 200, running);
  events({{"runtime", R"({"state":"running"})"}});

  // The trip relay: its operate sends false (the default polarity) and the simulated feedback
  // writes its state point true.
  expect("POST", "/api/v1/equipment/trip/operate", R"({"action": "operate"})", 200,
         R"({"action":"operate","command":{"ok":true},"feedback":[{"ied_id":")" + ied +
             R"(","ref":")" + Status(5) +
             R"(","value":true}],"node_id":"trip","wire_value":false})");
  events({{"control_applied", applied(1, false, false)},
          {"equipment_state", R"({"node_id":"trip","value":true})"},
          {"equipment_feedback_observed",
           R"({"node_id":"trip","control_ref":")" + Control(1) +
               R"(","target_count":1,"changed_count":0,"action":"operate","wire_value":false,)"
               R"("origin":"native_control"})"}});

  // The tap transformer: the user sets its position to 9, raises it by hand, then switches to
  // Auto: at 140 kV its regulator lowers the tap step by step until the LV side is in band.
  expect("POST", "/api/v1/signals/update",
         R"({"ied_id": ")" + ied + R"(", "ref": ")" + kTapPosition + R"(", "value": 9})", 200,
         R"({"value":9})");
  events({{"equipment_state", R"({"node_id":"tap:tap","value":9})"}});
  expect("POST", "/api/v1/equipment/tap/operate", R"({"action": "raise"})", 200,
         R"({"action":"raise","command":{"ok":true},"correlation_id":"*","feedback":true,)"
         R"("node_id":"tap","tap":10,"wire_value":true})");
  const std::string raised =
      R"({"node_id":"tap","ied_id":")" + ied + R"(","ref":")" + Control(9) +
      R"(","action":"raise","tap":9,"correlation_id":"*","origin":"tavrin_api")";
  events({{"tap_command_requested", raised + "}"},
          {"equipment_state", R"({"node_id":"tap:tap","value":10})"},
          {"tap_command_applied", raised + R"(,"message":"T1","tap_after":10,"feedback":true})"}});
  expect("POST", "/api/v1/equipment/tap/operate", R"({"action": "auto"})", 200,
         R"({"action":"auto","correlation_id":"*","node_id":"tap","wire_value":null})");
  events({{"avr_decision", R"({"node_id":"tap","ied_id":")" + ied +
                               R"(","event":"mode_auto","correlation_id":"*",)"
                               R"("origin":"tavrin_api","message":"T1"})"}});
  EXPECT_GE(bus_->WaitFor("avr_decision", R"("event":"back_in_band")", mark, 60s), 0)
      << bus_->Dump();
  size_t lowered = 0;
  for (const auto& e : bus_->Since(mark, "tap_command_applied")) {
    if (e.text.find(R"("action":"lower")") != std::string::npos &&
        e.text.find(R"("origin":"avr")") != std::string::npos) {
      ++lowered;
    }
  }
  EXPECT_EQ(lowered, 5u);  // 10 -> 5
  EXPECT_GE(bus_->WaitFor("equipment_state", R"({"node_id":"tap:tap","value":5})", mark), 0);
  expect("POST", "/api/v1/equipment/tap/operate", R"({"action": "raise"})", 400,
         R"({"code":"validation","details":[],"error":"T1 is in Auto: the voltage regulator )"
         R"(moves the tap itself. Switch to Manual first, then raise or lower."})");
  expect("POST", "/api/v1/equipment/tap/operate", R"({"action": "manual"})", 200,
         R"({"action":"manual","correlation_id":"*","node_id":"tap","wire_value":null})");
  events({{"avr_decision", R"({"node_id":"tap","ied_id":")" + ied +
                               R"(","event":"mode_manual","correlation_id":"*",)"
                               R"("origin":"tavrin_api","message":"T1"})"}});

  // The point panel: set a status, make the panel healthy, select and cancel the SBO command,
  // send the direct one.
  const std::string panel = R"("node_id":"panel","point_id":)";
  expect("POST", "/api/v1/equipment/panel/test", R"({"action": "set", "row": "st", "value": true})",
         200,
         R"({"action":"set","correlation_id":"*","ied_id":")" + ied +
             R"(","node_id":"panel","ref":")" + Status(7) +
             R"(","row":"st","type":"status","value":true})");
  const std::string st = "{" + panel + R"("st","ied_id":")" + ied + R"(","ref":")" + Status(7) +
                         R"(","point_type":"status","value":true,"correlation_id":"*",)"
                         R"("origin":"tavrin_api")";
  events({{"point_panel_requested", st + "}"},
          {"equipment_state", R"({"node_id":"panel:st","value":true})"},
          {"point_panel_applied", st + R"(,"message":"Alarm"})"}});
  expect("POST", "/api/v1/equipment/panel/test", R"({"action": "healthy"})", 200,
         R"({"action":"healthy","applied":1,"correlation_id":"*","failed":0,"ied_id":")" + ied +
             R"(","node_id":"panel","origin":"tavrin_api","point_type":"healthy","requested":1,)"
             R"("results":[{"ok":true,"row":"st","value":false}]})");
  events({{"point_panel_requested", R"({"node_id":"panel","ied_id":")" + ied +
                                        R"(","point_type":"healthy","requested":1,)"
                                        R"("correlation_id":"*","origin":"tavrin_api"})"},
          {"equipment_state", R"({"node_id":"panel:st","value":false})"},
          {"point_panel_applied",
           R"({"node_id":"panel","ied_id":")" + ied +
               R"(","point_type":"healthy","requested":1,)"
               R"("applied":1,"failed":0,"correlation_id":"*","origin":"tavrin_api",)"
               R"("message":"All healthy"})"}});
  const std::string sel = panel + R"("sel","ied_id":")" + ied + R"(","ref":")" + Control(2) +
                          R"(","point_type":"command","correlation_id":"*","origin":"tavrin_api")";
  const std::string window = std::to_string(kSboWindowMs);
  const std::string kept = "597000";
  expect("POST", "/api/v1/equipment/panel/test",
         R"({"action": "select", "row": "sel", "value": true})", 200,
         R"({"action":"select","correlation_id":"*","expires_ms":)" + kept + R"(,"ied_id":")" +
             ied +
             R"(","model":"sbo-normal","node_id":"panel","origin":"tavrin_api","point_id":"sel",)"
             R"("point_type":"command","ref":")" +
             Control(2) + R"(","row":"sel","selected":true,"value":true})");
  events({{"control_selection", R"({"ied_id":")" + ied + R"(","model":2,"ref":")" + Control(2) +
                                    R"(","sbo_timeout_ms":)" + window +
                                    R"(,"selected":true,"state":"selected"})"},
          {"point_panel_selected", "{" + sel + R"(,"value":true,"expires_ms":)" + kept + "}"}});
  expect("POST", "/api/v1/equipment/panel/test", R"({"action": "cancel", "row": "sel"})", 200,
         R"({"action":"cancel","cancelled":true,"correlation_id":"*","ied_id":")" + ied +
             R"(","node_id":"panel","origin":"tavrin_api","point_id":"sel","point_type":"command",)"
             R"("ref":")" +
             Control(2) + R"(","row":"sel"})");
  events({{"control_selection", R"({"ied_id":")" + ied + R"(","model":2,"ref":")" + Control(2) +
                                    R"(","sbo_timeout_ms":)" + window +
                                    R"(,"selected":false,"state":"canceled"})"},
          {"point_panel_select_cancelled", "{" + sel + "}"}});
  expect("POST", "/api/v1/equipment/panel/test",
         R"({"action": "send", "row": "dir", "value": true})", 200,
         R"({"action":"send","command":{"ok":true},"correlation_id":"*","ied_id":")" + ied +
             R"(","node_id":"panel","ref":")" + Control(3) +
             R"(","row":"dir","type":"command","value":true})");
  const std::string dir = "{" + panel + R"("dir","ied_id":")" + ied + R"(","ref":")" + Control(3) +
                          R"(","point_type":"command","value":true,"correlation_id":"*",)"
                          R"("origin":"tavrin_api")";
  events({{"point_panel_requested", dir + "}"},
          {"control_applied", applied(3, true, true)},
          {"point_panel_applied", dir + R"(,"message":"Trip cmd"})"}});

  // A test button of the relay: its status row forced on, no control sent.
  expect("POST", "/api/v1/equipment/relay/test", R"({"action": "on", "row": "r1"})", 200,
         R"({"action":"on","node_id":"relay","written":{")" + ied + R"(":{")" + Status(6) +
             R"(":true,")" + Control(6) + R"(.t":*}}})");
  events({{"signal", R"({"ied_id":")" + ied + R"(","ref":")" + Status(6) +
                         R"(","value":true,"source":"equipment_test","quality":0,)"
                         R"("source_timestamp":*,"updates":{")" +
                         Status(6) + R"(":true,")" + Control(6) + R"(.t":*}})"},
          {"equipment_state", R"({"node_id":"relay:r1","value":true})"},
          {"equipment_test", R"({"node_id":"relay","action":"on"})"}});
  EXPECT_TRUE(bus_->Since(mark, "control_requested").empty());

  // A scenario started by hand: its set at 0 s and its assertion at 0.2 s of run time.
  expect("POST", "/api/v1/scenarios/smoke/start", "", 200, R"({"ok":true})");
  const std::string step = R"({"scenario_id":"smoke","step_id":)";
  const std::string on8 = R"(","ied_id":")" + ied + R"(","ref":")" + Status(8) + R"(","action":)";
  events({{"scenario_started", R"({"scenario_id":"smoke","name":"Smoke"})"},
          {"scenario_step_applied",
           step + R"("s1)" + on8 +
               R"("set","value":true,"scheduled_seconds":0,"observed_seconds":*})"},
          {"scenario_step_applied",
           step + R"("s2)" + on8 +
               R"("assert","value":true,"scheduled_seconds":0.2,"observed_seconds":*})"},
          {"scenario_completed", R"({"scenario_id":"smoke"})"}});
  expect("GET", "/api/v1/scenarios/runs", "", 200,
         R"([{"completed_steps":2,"id":"smoke","state":"completed"}])");
  expect("POST", "/api/v1/scenarios/smoke/start", "", 200, R"({"ok":true})");

  // Stop: the restarted scenario is cancelled, the run ends.
  expect("POST", "/api/v1/runtime/stop", "", 200, R"({"running":[],"state":"stopped"})");
  events({{"scenario_cancelled", R"({"scenario_id":"smoke"})"},
          {"runtime", R"({"state":"stopped"})"}});
  expect("POST", "/api/v1/equipment/panel/test", R"({"action": "healthy"})", 400,
         R"({"code":"validation","details":[],"error":"Run the IEDs to change points. )"
         R"(Press Run, then try again."})");
  for (const char* failed : {"point_panel_failed", "tap_command_failed", "scenario_failed",
                             "equipment_feedback_failed", "automation_failed"}) {
    EXPECT_EQ(bus_->Count(failed), 0u) << failed;
  }
}

}  // namespace
}  // namespace runtime_area_e2e
