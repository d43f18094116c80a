#include "liveapi/station.h"

#include <gtest/gtest.h>

#include <map>

#include "acquisition/pyv/pyv.h"
#include "httpapi/respond.h"
#include "liveapi/area.h"

namespace liveapi {
namespace {

namespace pyv = acquisition::pyv;
using pyv::O;

struct Rig {
  std::string state = "stopped";
  ObjectPtr project = pyjson::Decode(R"({"name": "Yard", "network": {"mode": "lab"}, "ieds": [
      {"id": "p", "name": "P", "sv": {"publishes": [{"svcb_ref": "P/LLN0.MS0", "smp_mod": 0,
        "smp_rate": 80, "app_id": 16384, "mac": "01-0C-CD-04-00-01"}]}}, 3]})")
                          .AsObject();
  ObjectPtr health = O({"checks", pyjson::NewList()});
  std::vector<api::Route> routes;
  Rig() {
    auto s = std::make_shared<Station>();
    s->run_state = [this] { return state; };
    s->project = [this] { return project; };
    s->npcap = [] { return O({"installed", true}); };
    s->sv = [] { return O({"state", "listening", "running", "snapshot's", "watches", pyjson::NewList()}); };
    s->health = [this] { return pyv::Merge({health.get()}); };
    s->refresh = [] { return pyjson::NewObject(); };
    s->run_id = [] { return std::string("run-1"); };
    s->version = "1.2.3";
    s->goose = [] { return O({"state", "listening"}); };
    s->mms_access = [this](httpapi::ResponseWriter& w, httpapi::Request&) {
      httpapi::WriteJSON(w, 200, O({"running", state != "stopped", "ieds", pyjson::NewObject()}));
    };
    Deps deps;
    deps.station = s;
    routes = Area(deps).Routes();
  }
  httpapi::Recorder Call(const std::string& method, const std::string& pattern) {
    auto r = httpapi::NewRequest(method, pattern, "");
    httpapi::Recorder w;
    for (auto& route : routes) {
      if (route.method == method && route.pattern == pattern) {
        route.handler(w, r);
        return w;
      }
    }
    ADD_FAILURE() << "no route " << pattern;
    return w;
  }
};

TEST(LiveapiStation, RoutesInTheirPlaces) {
  Rig rig;
  std::vector<std::string> got;
  for (const auto& r : rig.routes) got.push_back(r.method + " " + r.pattern + (r.polled ? " *" : ""));
  ASSERT_EQ(got.size(), 17u);
  EXPECT_EQ(got[6], "POST /api/v1/live/{key}/read");
  EXPECT_EQ(std::vector<std::string>(got.begin() + 7, got.end()),
            (std::vector<std::string>{
                "GET /api/v1/goose *", "GET /api/v1/mms/access *", "GET /api/v1/sv *", "GET /api/v1/health *",
                "POST /api/v1/health/refresh", "GET /api/v1/health.csv",
                "GET /api/v1/health/report.html", "GET /api/v1/ieds/{ied_id}/signals",
                "PUT /api/v1/ieds/{key}/test-mode", "GET /api/v1/goose/members *"}));
}

TEST(LiveapiStation, SampledValuesStoppedAndRunning) {
  Rig rig;
  auto w = rig.Call("GET", "/api/v1/sv");
  EXPECT_EQ(w.status(), 200);
  ObjectPtr got = pyjson::Decode(w.body()).AsObject();
  EXPECT_EQ(pyjson::Compact(Value(pyv::GetOr(got, "nominal_hz"))), "50");
  EXPECT_EQ(pyv::GetStr(got, "state"), "stopped");
  EXPECT_EQ(pyv::GetOr(got, "running").AsBool(), false);
  ASSERT_EQ(pyv::GetList(got, "watches").size(), 1u);
  EXPECT_EQ(pyv::GetStr(pyv::GetList(got, "watches")[0].AsObject(), "state"), "stopped");
  EXPECT_EQ(pyv::GetStr(got, "message"), "Press Run to start listening for Sampled Values");

  rig.state = "paused";  // any state but "stopped" reads the monitor
  w = rig.Call("GET", "/api/v1/sv");
  EXPECT_EQ(w.body(),
            R"({"npcap":{"installed":true},"running":"snapshot's","state":"listening","watches":[]})" "\n");
  w = rig.Call("GET", "/api/v1/mms/access");
  EXPECT_EQ(w.body(), R"({"ieds":{},"running":true})" "\n");
}

TEST(LiveapiStation, GooseOverviewStoppedAndRunning) {
  Rig rig;
  rig.project = pyjson::Decode(R"({"ieds": [{"id": "a", "name": "A", "goose": {"publishes": [
      {"gocb_ref": "A/LLN0$GO$g1", "app_id": 1}]}}]})").AsObject();
  auto w = rig.Call("GET", "/api/v1/goose");
  ObjectPtr got = pyjson::Decode(w.body()).AsObject();
  EXPECT_EQ(pyv::GetStr(got, "state"), "stopped");
  EXPECT_EQ(pyv::GetStr(got, "message"), "Press Run to start GOOSE");
  EXPECT_EQ(pyjson::Compact(Value(pyv::GetOr(got, "unknown"))), "[]");
  EXPECT_EQ(pyv::GetList(got, "watches").size(), 1u);
  for (const Value& watch : pyv::GetList(got, "watches")) {
    EXPECT_EQ(pyv::GetStr(watch.AsObject(), "state"), "stopped");
    EXPECT_EQ(pyv::GetStr(watch.AsObject(), "problem"), "");
    EXPECT_EQ(pyjson::Compact(pyv::GetOr(watch.AsObject(), "frames")), "0");
  }
  rig.state = "running";
  w = rig.Call("GET", "/api/v1/goose");
  EXPECT_EQ(w.body(), R"({"npcap":{"installed":true},"running":true,"state":"listening"})" "\n");
  EXPECT_EQ(rig.Call("GET", "/api/v1/goose/members").status(), 200);
}

TEST(LiveapiStation, HealthViewsAndDownloads) {
  Rig rig;
  auto w = rig.Call("GET", "/api/v1/health");
  EXPECT_EQ(w.body(), R"({"app_version":"1.2.3","checks":[]})" "\n");
  w = rig.Call("POST", "/api/v1/health/refresh");
  EXPECT_EQ(w.body(), R"({"checks":[],"failures":{}})" "\n");
  struct Case {
    const char* route;
    const char* type;
    const char* disposition;
  };
  for (const Case& c : {Case{"/api/v1/health.csv", "text/csv; charset=utf-8",
                             "attachment; filename=station-health.csv"},
                        Case{"/api/v1/health/report.html", "text/html; charset=utf-8",
                             "attachment; filename=station-health.html"}}) {
    w = rig.Call("GET", c.route);
    EXPECT_EQ(w.status(), 200) << c.route;
    EXPECT_EQ(*w.headers().Get("Content-Type"), c.type);
    EXPECT_EQ(*w.headers().Get("Content-Disposition"), c.disposition);
  }
  w = rig.Call("GET", "/api/v1/health.csv");
  EXPECT_EQ(w.body().substr(0, w.body().find('\n')),
            "ied,role,area,item,result,message,observed_at,source,stale");
  w = rig.Call("GET", "/api/v1/health/report.html");
  EXPECT_NE(w.body().find("Yard"), std::string::npos);
}

}  // namespace
}  // namespace liveapi
