/*
 * Calls the station's HTTP handlers directly, with no server or network behind them, and compares
 * status, headers and mostly exact JSON bodies. A test builds a Rig, whose callbacks stand in for
 * the engine and read the Rig's own fields. It may change the run state, the project or a failure
 * switch between two calls, and the same routes then answer differently. The list of recorded
 * calls shows what reached the share policy and the watch list. Answer bodies have their keys
 * sorted and end in a newline, while pyjson::Compact keeps the order of insertion.
 */
#include "liveapi/station.h"

#include <gtest/gtest.h>

#include <map>

#include "acquisition/pyv/pyv.h"
#include "apperr/error.h"
#include "httpapi/respond.h"
#include "liveapi/area.h"

namespace liveapi {
namespace {

namespace pyv = acquisition::pyv;
using pyv::O;

// P publishes block G to S; P has a value table while running.
constexpr const char* kGooseProject = R"({"ieds": [
  {"id": "p", "name": "P", "role": "simulated",
   "signals": [{"ref": "PLD0/GGIO1.Ind1.stVal", "kind": "BOOLEAN", "fc": "ST", "writable": true}],
   "datasets": [{"ref": "PLD0/LLN0$DS1", "fcda_refs": ["PLD0/GGIO1.Ind1"]}],
   "goose": {"publishes": [{"gocb_ref": "PLD0/LLN0$GO$G", "name": "G", "dataset": "DS1",
     "dataset_ref": "PLD0/LLN0$DS1", "members": ["PLD0/GGIO1$ST$Ind1"], "app_id": 1}]}},
  {"id": "s", "name": "S"}]})";

// Declares block G of P and S's subscription to it. The blocks are a list of pairs because their
// key is a triple, which a JSON object cannot have as a key. The gocb_ref must stay equal to the
// one in kGooseProject and in the Rig's watch, or the link, its subscriber and its live state no
// longer meet.
constexpr const char* kDeclarations = R"({"ieds": {"P": {}, "S": {}},
  "blocks": [[["P", "LD0", "G"], {"publisher": "P", "ld_inst": "LD0", "name": "G",
    "gocb_ref": "PLD0/LLN0$GO$G", "app_id": 1, "mac": "01-0C-CD-01-00-01", "status": "sendable"}]],
  "subscriptions": {"S": [{"publisher": "P", "name": "G", "gocb_ref": "PLD0/LLN0$GO$G",
    "status": "sendable", "inputs": []}]}})";

// The runtime's value tables: P's table holds one value.
struct FakeValues final : acquisition::Values {
  // Having a table is what makes an IED count as running here: P may send, while S is answered
  // with "S is not running".
  bool Has(const std::string& id) override { return id == "p"; }
  // Knows a single ref; with another IED or ref the result is empty, not an error.
  std::optional<Stored> Get(const std::string& id, const std::string& ref) override {
    if (id == "p" && ref == "PLD0/GGIO1.Ind1.stVal") return Stored{Value(true), Value("fresh")};
    return std::nullopt;
  }
};

// A station whose callbacks can be steered from a test. The lambdas capture this, so a Rig must
// stay where it was built and outlive its routes; a copy's routes would still read the first Rig.
struct Rig {
  std::string state = "stopped";
  // The stray 3 among the IEDs is deliberate: code that walks the list has to skip entries that
  // are not objects. There is no nominal_hz either, so the 50 that a test expects is not taken
  // from here.
  ObjectPtr project = pyjson::Decode(R"({"name": "Yard", "network": {"mode": "lab"}, "ieds": [
      {"id": "p", "name": "P", "sv": {"publishes": [{"svcb_ref": "P/LLN0.MS0", "smp_mod": 0,
        "smp_rate": 80, "app_id": 16384, "mac": "01-0C-CD-04-00-01"}]}}, 3]})")
                          .AsObject();
  ObjectPtr health = O({"checks", pyjson::NewList()});
  std::vector<api::Route> routes;
  std::vector<std::string> calls;  // what reached the share policy and the watch list
  // Answers a list instead of an object, to show that the route passes on a value of another type
  // unchanged.
  std::function<Value(const pyjson::Object&)> choose = [](const pyjson::Object&) {
    return Value(pyjson::NewList({Value("any"), Value(1)}));
  };
  bool bad_declarations = false;
  Rig() {
    auto s = std::make_shared<Station>();
    s->run_state = [this] { return state; };
    // Reads the field at each call, so a test can replace the project after the routes are built.
    s->project = [this] { return project; };
    s->npcap = [] { return O({"installed", true}); };
    // The odd text under "running" shows where the answer's value comes from: a route that worked
    // it out from the run state would send true.
    s->sv = [] { return O({"state", "listening", "running", "snapshot's", "watches", pyjson::NewList()}); };
    // Merge makes the object for this call, so that what the route adds, such as app_version,
    // stays out of the field that the next call reads.
    s->health = [this] { return pyv::Merge({health.get()}); };
    s->refresh = [] { return pyjson::NewObject(); };
    s->run_id = [] { return std::string("run-1"); };
    s->version = "1.2.3";
    // Unlike the Sampled Values snapshot, this one has no "running"; the route has to add it.
    s->goose = [] { return O({"state", "listening"}); };
    // This callback writes the whole answer itself and returns nothing for the route to wrap.
    s->mms_access = [this](httpapi::ResponseWriter& w, httpapi::Request&) {
      httpapi::WriteJSON(w, 200, O({"running", state != "stopped", "ieds", pyjson::NewObject()}));
    };
    // Leaves a trace before it answers, so a test can prove that a stopped station does not read
    // the monitor.
    s->goose_watches = [this] {
      calls.push_back("watches");
      return pyjson::NewList({O({"gocb_ref", "PLD0/LLN0$GO$G", "state", "receiving"})});
    };
    // Decodes afresh at each call; once the switch is set, the next call throws, with no need to
    // build the routes again.
    s->declarations = [this](const pyjson::Object&) {
      if (bad_declarations) throw apperr::New("The SCL file of P cannot be read");
      return acquisition::goosedom::DeclarationsFromJSON(pyjson::Decode(kDeclarations));
    };
    s->share_preview = [this](const pyjson::Object& p) {
      calls.push_back("preview " + pyv::GetStr(&p, "name"));
      return O({"state", "inside"});
    };
    // Records the body before it may refuse it, so a refused request still shows in the calls. A
    // body without "reach" is answered as "inside": {} gives {"reach":"inside"}.
    s->share_apply = [this](const pyjson::Object& body) {
      calls.push_back("apply " + pyjson::Compact(Value(pyv::Merge({&body}))));
      if (pyv::GetStr(&body, "reach") == "outside") {
        throw apperr::New("Read the warning and confirm before sharing GOOSE with the network");
      }
      return O({"reach", pyv::GetOr(&body, "reach", Value("inside"))});
    };
    // Goes through the field instead of copying it, so that a function assigned to choose later is
    // the one called.
    s->share_choose = [this](const pyjson::Object& body) { return choose(body); };
    Deps deps;
    deps.station = s;
    // The object check comes first, since the project's list also holds the number 3. An id that
    // is not found throws with the code not_found, which the routes pass on in their answer.
    deps.find_ied = [this](const std::string& id) {
      for (const Value& v : pyv::GetList(project, "ieds")) {
        if (v.IsObject() && pyv::GetStr(v.AsObject(), "id") == id) return v.AsObject();
      }
      throw apperr::Coded("not_found", "Unknown IED");
    };
    deps.values = std::make_shared<FakeValues>();
    // Built last, when the station and the dependencies are complete. The Area is a temporary that
    // ends with this statement, so the handlers must keep alive what they use.
    routes = Area(deps).Routes();
  }
  // Calls the route of the pattern; the target may add a query and a JSON body may be sent.
  httpapi::Recorder Call(const std::string& method, const std::string& pattern,
                         const std::string& query = "", const std::string& json = "",
                         const std::string& type = "application/json") {
    // The pattern is also the target, with its placeholders left as they are. No path values are
    // set, so a route that needs one has to be called with a request made by hand.
    auto r = httpapi::NewRequest(method, pattern + query, json);
    // Without a body there is no Content-Type, as in a plain GET.
    if (!json.empty()) r.headers.Set("Content-Type", type);
    httpapi::Recorder w;
    for (auto& route : routes) {
      // Compares with the bare pattern; the query is in the request only.
      if (route.method == method && route.pattern == pattern) {
        route.handler(w, r);
        return w;
      }
    }
    // Marks the test as failed but lets it go on with an unused recorder.
    ADD_FAILURE() << "no route " << pattern;
    return w;
  }
};

// Fixes the order of the routes and which of them are polled, shown by " *". Of the 23 routes, the
// one at index 6 and the 16 after it are compared by name.
TEST(LiveapiStation, RoutesInTheirPlaces) {
  Rig rig;
  std::vector<std::string> got;
  for (const auto& r : rig.routes) got.push_back(r.method + " " + r.pattern + (r.polled ? " *" : ""));
  // Stops the test on a wrong count, because the lines below index and slice the list.
  ASSERT_EQ(got.size(), 23u);
  EXPECT_EQ(got[6], "POST /api/v1/live/{key}/read");
  EXPECT_EQ(std::vector<std::string>(got.begin() + 7, got.end()),
            (std::vector<std::string>{
                "GET /api/v1/goose *", "GET /api/v1/goose/links *", "GET /api/v1/mms/access *",
                "GET /api/v1/sv *", "GET /api/v1/goose/share *", "PUT /api/v1/goose/share",
                "POST /api/v1/goose/conflicts", "GET /api/v1/health *",
                "POST /api/v1/health/refresh", "GET /api/v1/health.csv",
                "GET /api/v1/health/report.html", "GET /api/v1/ieds/{ied_id}/signals",
                "PUT /api/v1/ieds/{key}/test-mode", "GET /api/v1/ieds/{ied_id}/goose/messages",
                "GET /api/v1/goose/members *", "GET /api/v1/goose/messages *"}));
}

TEST(LiveapiStation, SampledValuesStoppedAndRunning) {
  Rig rig;
  auto w = rig.Call("GET", "/api/v1/sv");
  EXPECT_EQ(w.status(), 200);
  ObjectPtr got = pyjson::Decode(w.body()).AsObject();
  EXPECT_EQ(pyjson::Compact(Value(pyv::GetOr(got, "nominal_hz"))), "50");
  EXPECT_EQ(pyv::GetStr(got, "state"), "stopped");
  EXPECT_EQ(pyv::GetOr(got, "running").AsBool(), false);
  // One watch comes from P's only published block, although nothing is listening; the stray 3 adds
  // none.
  ASSERT_EQ(pyv::GetList(got, "watches").size(), 1u);
  EXPECT_EQ(pyv::GetStr(pyv::GetList(got, "watches")[0].AsObject(), "state"), "stopped");
  EXPECT_EQ(pyv::GetStr(got, "message"), "Press Run to start listening for Sampled Values");

  rig.state = "paused";  // any state but "stopped" reads the monitor
  w = rig.Call("GET", "/api/v1/sv");
  // While running, the monitor's snapshot is passed on with npcap added; nominal_hz and the Run
  // message belong to the stopped answer.
  EXPECT_EQ(w.body(),
            R"({"npcap":{"installed":true},"running":"snapshot's","state":"listening","watches":[]})" "\n");
  w = rig.Call("GET", "/api/v1/mms/access");
  EXPECT_EQ(w.body(), R"({"ieds":{},"running":true})" "\n");
}

TEST(LiveapiStation, GooseOverviewStoppedAndRunning) {
  Rig rig;
  // Replaces the Rig's project with one that publishes a single GOOSE block, and so gives a single
  // stopped watch.
  rig.project = pyjson::Decode(R"({"ieds": [{"id": "a", "name": "A", "goose": {"publishes": [
      {"gocb_ref": "A/LLN0$GO$g1", "app_id": 1}]}}]})").AsObject();
  auto w = rig.Call("GET", "/api/v1/goose");
  ObjectPtr got = pyjson::Decode(w.body()).AsObject();
  EXPECT_EQ(pyv::GetStr(got, "state"), "stopped");
  EXPECT_EQ(pyv::GetStr(got, "message"), "Press Run to start GOOSE");
  EXPECT_EQ(pyjson::Compact(Value(pyv::GetOr(got, "unknown"))), "[]");
  // Without this count the loop below would also pass on an empty list.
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
  // The refresh answer has the checks and an empty "failures", like the empty object the refresh
  // callback returns, and no app_version.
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
  // Compares the first line only, so the column names are fixed whatever rows follow.
  EXPECT_EQ(w.body().substr(0, w.body().find('\n')),
            "ied,role,area,item,result,message,observed_at,source,stale");
  w = rig.Call("GET", "/api/v1/health/report.html");
  EXPECT_NE(w.body().find("Yard"), std::string::npos);
}

TEST(LiveapiStation, GooseLinksStoppedAndRunning) {
  Rig rig;
  rig.project = pyjson::Decode(kGooseProject).AsObject();
  // Sums up an answer as the overall running flag and the link's live state, for example "false
  // stopped". The checks inside are EXPECT because ASSERT cannot be used in a function that
  // returns a value; at(0) throws if there is no link.
  auto live_of = [](const httpapi::Recorder& w) {
    ObjectPtr map = pyjson::Decode(w.body()).AsObject();
    EXPECT_EQ(pyv::GetList(map, "links").size(), 1u) << w.body();
    const ObjectPtr link = pyv::GetList(map, "links").at(0).AsObject();
    EXPECT_EQ(pyv::GetStr(link, "publisher") + ">" + pyv::GetStr(link, "subscriber"), "P>S");
    return pyjson::Compact(Value(pyv::GetOr(map, "running"))) + " " +
           pyv::GetStr(pyv::GetObj(link, "live"), "state");
  };
  // Stopped: the monitor's watches are not read.
  auto w = rig.Call("GET", "/api/v1/goose/links");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(live_of(w), "false stopped");
  EXPECT_TRUE(rig.calls.empty());
  rig.state = "paused";
  w = rig.Call("GET", "/api/v1/goose/links");
  // "paused" counts as running, and the state is that of the watch with the same gocb_ref.
  EXPECT_EQ(live_of(w), "true receiving");
  EXPECT_EQ(rig.calls, std::vector<std::string>{"watches"});
  // The declarations' failure is answered by the area's mapping.
  rig.bad_declarations = true;
  // The query also picks the route: an empty one asks for the links, "?ied=p" for the messages.
  // Both must turn the thrown error, which has no code of its own, into a 400 with the code
  // "validation".
  for (const char* query : {"", "?ied=p"}) {
    const std::string route = *query ? "/api/v1/goose/messages" : "/api/v1/goose/links";
    w = rig.Call("GET", route, query);
    EXPECT_EQ(w.status(), 400) << route;
    EXPECT_EQ(w.body(),
              R"({"code":"validation","details":[],"error":"The SCL file of P cannot be read"})" "\n");
  }
}

TEST(LiveapiStation, GooseMessagesOfOneIED) {
  Rig rig;
  rig.project = pyjson::Decode(kGooseProject).AsObject();
  auto view = [&](const std::string& query) {
    auto w = rig.Call("GET", "/api/v1/goose/messages", query);
    EXPECT_EQ(w.status(), 200) << w.body();
    return pyjson::Decode(w.body()).AsObject();
  };
  // Goes down to the first value of the first member of the first block, which is P's Ind1 in this
  // project.
  auto leaf_value = [](const ObjectPtr& v) {
    const ObjectPtr block = pyv::GetList(v, "messages").at(0).AsObject();
    const ObjectPtr member = pyv::GetList(block, "members").at(0).AsObject();
    return pyjson::Compact(pyv::GetOr(pyv::GetList(member, "refs").at(0).AsObject(), "value"));
  };
  // Stopped: no values and the Run hint; the link map names the block's subscriber.
  ObjectPtr v = view("?ied=p");
  EXPECT_EQ(pyv::GetStr(v, "why_not"), "Run the IEDs to send GOOSE. Press Run, then try again.");
  EXPECT_EQ(pyv::GetStr(v, "role"), "simulated");
  EXPECT_EQ(pyjson::Compact(pyv::GetOr(pyv::GetList(v, "messages").at(0).AsObject(), "subscribers")),
            R"(["S"])");
  EXPECT_EQ(leaf_value(v), "null");
  // Running: P has a value table, so it may send and its values are shown; S has none.
  rig.state = "running";
  v = view("?ied=p");
  EXPECT_EQ(pyjson::Compact(pyv::GetOr(v, "can_send")), "true");
  // The member PLD0/GGIO1$ST$Ind1 leads to the signal PLD0/GGIO1.Ind1.stVal, the one ref that
  // FakeValues knows.
  EXPECT_EQ(leaf_value(v), "true");
  v = view("?ied=s");
  EXPECT_EQ(pyv::GetStr(v, "why_not"), "S is not running. Run this IED first.");
  EXPECT_EQ(pyv::GetStr(v, "role"), "simulated");  // no role given
  // The status is "declared", not the "sendable" of the declarations.
  EXPECT_EQ(pyjson::Compact(pyv::GetOr(v, "receives")),
            R"([{"block":"G","gocb_ref":"PLD0/LLN0$GO$G","publisher":"P","status":"declared"}])");
  // The path route answers the same; an unknown or missing IED is "Unknown IED".
  auto r = httpapi::NewRequest("GET", "/api/v1/ieds/p/goose/messages", "");
  // Set by hand, since no router reads the id out of the target here.
  r.path_values["ied_id"] = "p";
  httpapi::Recorder w;
  for (auto& route : rig.routes) {
    if (route.pattern == "/api/v1/ieds/{ied_id}/goose/messages") route.handler(w, r);
  }
  // Also fails if the loop found no route, as the body would then be empty.
  EXPECT_EQ(w.body(), rig.Call("GET", "/api/v1/goose/messages", "?ied=p").body());
  // Both refusals are a 400 with the code not_found, not a 404.
  for (const char* query : {"", "?ied=nobody"}) {
    auto refused = rig.Call("GET", "/api/v1/goose/messages", query);
    EXPECT_EQ(refused.status(), 400) << query;
    EXPECT_EQ(refused.body(), R"({"code":"not_found","details":[],"error":"Unknown IED"})" "\n");
  }
}

TEST(LiveapiStation, ShareRoutesAndTheirRefusals) {
  Rig rig;
  auto w = rig.Call("GET", "/api/v1/goose/share");
  EXPECT_EQ(w.body(), R"({"state":"inside"})" "\n");
  struct Case {
    const char* json;
    const char* type;
    int status;
    const char* body;  // of the answer
    const char* call;  // what reached the policy ("" nothing)
  } cases[] = {
      {R"({"reach":"inside","confirm":true})", "application/json", 200, R"({"reach":"inside"})",
       R"(apply {"reach":"inside","confirm":true})"},
      // A body that is not JSON, or false-like JSON, is an empty request.
      {R"({"reach":"outside"})", "text/plain", 200, R"({"reach":"inside"})", "apply {}"},
      {"[]", "application/json", 200, R"({"reach":"inside"})", "apply {}"},
      {R"({"reach":"outside"})", "application/json", 400,
       R"({"code":"validation","details":[],"error":"Read the warning and confirm before sharing GOOSE with the network"})",
       R"(apply {"reach":"outside"})"},
      // A JSON body that is neither an object nor false-like never reaches the policy.
      {R"(["outside"])", "application/json", 400,
       R"({"error":"The request body must be a JSON object"})", ""},
  };
  for (const Case& c : cases) {
    // Drops the "preview" entry of the GET above and the call of the row before.
    rig.calls.clear();
    w = rig.Call("PUT", "/api/v1/goose/share", "", c.json, c.type);
    EXPECT_EQ(w.status(), c.status) << c.json;
    if (c.body) {
      EXPECT_EQ(w.body(), std::string(c.body) + "\n") << c.json;
    }
    EXPECT_EQ(rig.calls, *c.call ? std::vector<std::string>{c.call} : std::vector<std::string>{})
        << c.json;
  }
  // A choice answers whatever value the engine replied; its refusals by their kind.
  w = rig.Call("POST", "/api/v1/goose/conflicts", "", R"({"choice":"stop"})");
  EXPECT_EQ(w.body(), R"(["any",1])" "\n");
  // The return type must be written out: a lambda that only throws is deduced to return void,
  // which does not fit the type of choose.
  rig.choose = [](const pyjson::Object&) -> Value {
    throw apperr::Error(apperr::Kind::kUnavailable, "request timed out");
  };
  w = rig.Call("POST", "/api/v1/goose/conflicts", "", R"({"choice":"stop"})");
  EXPECT_EQ(w.status(), 503);
  // An error of this kind is answered without "code" and "details", unlike the 400 answers above.
  EXPECT_EQ(w.body(), R"({"error":"request timed out"})" "\n");
}

}  // namespace
}  // namespace liveapi
