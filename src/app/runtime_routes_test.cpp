#include "app/runtime_routes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "httpapi/router.h"
#include "push/topic.h"
#include "runtime/pyval/pyval.h"

namespace app {
namespace {

class FakeProjects final : public ProjectService {
 public:
  pyjson::ObjectPtr project = runtime::pyval::Obj({"ieds", pyjson::NewList()});
  pyjson::ObjectPtr Current() override { return project; }
  void SetAutoSave(bool) override {}
  void SetRunning(bool) override {}
  pyjson::ObjectPtr RecoverStartup() override { return nullptr; }
  void Close() override {}
};

class RuntimeRoutesTest : public ::testing::Test {
 protected:
  RuntimeRoutesTest() {
    settings_.native_dir = "/nonexistent";
    settings_.bus = std::make_shared<events::Bus>();
    settings_.projects = projects_;
    runtime_ = MakeCoordinator(settings_);
    routes_ = RuntimeRoutes(runtime_, projects_);
    for (const auto& r : routes_) router_.Add(r.method, r.pattern, r.handler, r.polled);
  }
  ~RuntimeRoutesTest() override { runtime_->Close(); }

  httpapi::Recorder Call(const std::string& method, const std::string& target,
                         std::string body = {}) {
    httpapi::Request r = httpapi::NewRequest(method, target, std::move(body));
    r.headers.Set("Content-Type", "application/json");
    httpapi::Recorder w;
    httpapi::AnswerResolution(w, r, router_.Resolve(r));
    return w;
  }

  RuntimeSettings settings_;
  std::shared_ptr<Runtime> runtime_;
  std::shared_ptr<FakeProjects> projects_ = std::make_shared<FakeProjects>();
  std::vector<api::Route> routes_;
  httpapi::Router router_;
};

TEST_F(RuntimeRoutesTest, TheAreaOverTheCoordinator) {
  ASSERT_EQ(routes_.size(), 20u);
  // Run control goes to the Coordinator: a stop while stopped is answered with the state, a
  // pause is refused.
  httpapi::Recorder w = Call("POST", "/api/v1/runtime/stop");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "{\"running\":[],\"state\":\"stopped\"}\n");
  w = Call("POST", "/api/v1/runtime/pause");
  EXPECT_EQ(w.status(), 400) << w.body();
  // Scenarios: none runs while stopped, and none can be started.
  w = Call("GET", "/api/v1/scenarios/runs");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "[]\n");
  w = Call("POST", "/api/v1/scenarios/s1/start");
  EXPECT_EQ(w.status(), 400) << w.body();
  w = Call("POST", "/api/v1/signals/pulse", R"({"ied_id":"a","ref":"r"})");
  EXPECT_EQ(w.status(), 400) << w.body();
  // The area's own rules hold before any runtime operation.
  EXPECT_EQ(Call("POST", "/api/v1/runtime/resume").status(), 404);
  EXPECT_EQ(Call("POST", "/api/v1/controls/operate", R"({"ied_id":"a","value":true})").body(),
            "{\"code\":\"not_found\",\"details\":[],\"error\":\"Unknown IED\"}\n");
  // Controls answer through the Coordinator's own operations.
  w = Call("GET", "/api/v1/controls/typed");
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body(), "{\"code\":\"not_found\",\"details\":[],\"error\":\"Unknown IED\"}\n");
  // Equipment states come from the Coordinator's rows (none while stopped).
  w = Call("GET", "/api/v1/equipment/states");
  EXPECT_EQ(w.status(), 200);
  EXPECT_THAT(w.body(), ::testing::StartsWith("{\"energization\":{"));
  EXPECT_THAT(w.body(), ::testing::EndsWith(",\"states\":[]}\n"));
  // Equipment commands go through the runtime's own checks.
  for (const char* action : {"operate", "select", "cancel", "goose"}) {
    w = Call("POST", std::string("/api/v1/equipment/Q1/") + action, "{}");
    EXPECT_EQ(w.status(), 400) << action << " " << w.body();
  }
  // Signal writes go to the Coordinator's sample writer and signal access.
  w = Call("POST", "/api/v1/signals/update", R"({"ied_id":"a","ref":"r","value":1})");
  EXPECT_EQ(w.status(), 400) << w.body();
  w = Call("POST", "/api/v1/signals/release-override", R"({"ied_id":"a","ref":"r"})");
  EXPECT_NE(w.status(), 503) << w.body();
  // Test buttons go through the runtime's own checks.
  w = Call("POST", "/api/v1/equipment/Q1/test", R"({"action":"open"})");
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body(), "{\"code\":\"validation\",\"details\":[],\"error\":\"Unknown equipment\"}\n");
  // The test panel reads the shell's current project.
  EXPECT_EQ(Call("GET", "/api/v1/project/test-panel").body(), "{\"items\":[]}\n");

  // Without the Coordinator there is no area.
  EXPECT_TRUE(RuntimeRoutes(nullptr, projects_).empty());
}

TEST_F(RuntimeRoutesTest, PointPanelRequestsGoToThePanel) {
  projects_->project = pyjson::Decode(R"({"ieds":[],"diagram":{"nodes":[
    {"id":"P1","data":{"kind":"POINT_PANEL","ied_id":"A","points":[]}}]}})")
                           .AsObject();
  // The panel answers with its own text while stopped, not the test buttons'.
  httpapi::Recorder w = Call("POST", "/api/v1/equipment/P1/test", R"({"action":"healthy"})");
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body(),
            "{\"code\":\"validation\",\"details\":[],\"error\":\"Run the IEDs to change points. "
            "Press Run, then try again.\"}\n");
}

// A tap changer without bindings whose simulated regulator is on: Auto is accepted through the
// equipment route, its AVR row joins the equipment states, and raise is then refused.
TEST_F(RuntimeRoutesTest, TapChangerThroughTheEquipmentRoutes) {
  projects_->project = pyjson::Decode(R"({"ieds": [], "diagram": {"nodes": [
      {"id": "T1", "data": {"kind": "TAP_TRANSFORMER", "label": "T1",
        "tap_changer": {"avr": {"enabled": true}}}}]}})")
                           .AsObject();
  auto& c = std::dynamic_pointer_cast<CoordinatorRuntime>(runtime_)->coordinator();
  c.ForceState("running");
  c.ResetControls(runtime::pyval::Map(projects_->project, "diagram"));
  httpapi::Recorder w = Call("POST", "/api/v1/equipment/T1/operate", R"({"action":"auto"})");
  EXPECT_EQ(w.status(), 200) << w.body();
  EXPECT_THAT(w.body(), ::testing::HasSubstr(R"("node_id":"T1","wire_value":null})"));
  w = Call("GET", "/api/v1/equipment/states");
  EXPECT_THAT(w.body(), ::testing::HasSubstr(
                            R"("states":[{"node_id":"T1:avr","value":{"auto":true,"deviation_pct":)"
                            R"(0.0,"regulator":true,"remaining_s":0.0,"state":"no_position"}}])"));
  w = Call("POST", "/api/v1/equipment/T1/operate", R"({"action":"raise"})");
  EXPECT_EQ(w.status(), 400);
  EXPECT_THAT(w.body(), ::testing::HasSubstr("T1 is in Auto"));
}

TEST_F(RuntimeRoutesTest, PushFindsTheTwoPolledTopics) {
  push::RouteIndex index;
  for (const auto& r : routes_) {
    if (r.method == "GET") index.Add(r.pattern, r.handler);
  }
  push::CatalogResult catalog = push::Catalog(
      index, [] { return false; }, [] { return false; });
  EXPECT_THAT(catalog.missing, ::testing::Not(::testing::Contains("/api/v1/scenarios/runs")));
  EXPECT_THAT(catalog.missing, ::testing::Not(::testing::Contains("/api/v1/project/test-panel")));
}

}  // namespace
}  // namespace app
