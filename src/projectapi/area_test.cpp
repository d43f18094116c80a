#include "projectapi/area.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <latch>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>

#include "base/megabytes.h"
#include "base/test_peak.h"
#include "httpapi/router.h"
#include "httpapi/server.h"
#include "platform/test_util.h"
#include "project/service/cow.h"
#include "project/service/persist/persist.h"
#include "project/service/service.h"
#include "project/test_archive.h"
#include "project/test_util.h"
#include "scl/import.h"
#include "scl/labtemplate.h"
#include "scl/test_util.h"
#include "store/archive/decode.h"
#include "store/settings/settings.h"

namespace projectapi {
namespace {

using project::service::Object;
using project::service::ObjectPtr;
using project::service::Value;
using project::testing::HexID;
using project::testing::MakeIED;

// Accepts every document: the schema check has its own tests.
class AcceptAll : public scl::SchemaValidator {
 public:
  scl::SchemaVerdict Validate(std::string_view, std::string_view) override { return {"valid", {}}; }
};

struct ObjectDiagrams : project::service::DiagramChecker {
  ObjectPtr Validate(const Value& diagram, const project::Lookup&) override {
    if (!diagram.IsObject()) throw apperr::New("Invalid diagram");
    return project::service::Shallow(*diagram.AsObject());
  }
  ObjectPtr NodeData(const ObjectPtr& diagram, std::string_view, const Object&,
                     const project::Lookup&, bool) override {
    return diagram;
  }
};

struct FakeRuntime : Runtime {
  std::string state = "stopped";
  std::mutex cycle;
  // Whether the cycle lock was held when the state was read.
  std::vector<bool> locked_at_state;
  std::vector<std::pair<std::string, std::string>> events;
  std::mutex* CycleLock() override { return &cycle; }
  void Emit(const std::string& name, pyjson::ObjectPtr payload) override {
    events.emplace_back(name, pyjson::Compact(payload));
  }
  std::vector<std::string> RunningIEDs() override { return {"r1"}; }
  std::string State() override {
    bool free = cycle.try_lock();
    if (free) cycle.unlock();
    locked_at_state.push_back(!free);
    return state;
  }
};

class AreaTest : public ::testing::Test {
 protected:
  static std::shared_ptr<project::service::Service> NewService(const std::string& dir) {
    project::service::Config config;
    config.data_dir = dir;
    int n = 0;
    config.new_id = [n]() mutable { return HexID(++n); };
    project::service::persist::UseAutosave(config);
    config.importer = std::make_shared<scl::Importer>(std::make_shared<AcceptAll>());
    config.diagrams = std::make_shared<ObjectDiagrams>();
    return project::service::Service::New(std::move(config));
  }

  void SetUp() override {
    char tmpl[] = "/tmp/projectapi_area_XXXXXX";
    dir_ = mkdtemp(tmpl);
    service_ = NewService(dir_);
    preferences_ = std::make_shared<store::settings::Preferences>(dir_ + "/preferences.json");
    Build(nullptr);
  }
  void TearDown() override {
    service_->Close();
    std::filesystem::remove_all(dir_);
  }

  void Build(std::shared_ptr<Runtime> runtime) {
    Deps deps;
    deps.projects = service_;
    deps.runtime = std::move(runtime);
    deps.preferences = preferences_;
    deps.saved = [this] { ++saved_; };
    router_ = httpapi::Router();
    for (auto& r : Area(std::move(deps)).Routes()) {
      router_.Add(r.method, r.pattern, r.handler, r.polled);
    }
  }

  void AddIED(const std::string& name) {
    service_->Update([&](Object& draft) -> Value {
      auto ieds = pyjson::NewList(*project::ProjectIEDs(draft));
      ieds->push_back(
          Value(MakeIED(HexID(100 + static_cast<int>(ieds->size())), name, "<SCL/>",
                        R"({"role":"simulated","live":false,"lab_ip":"","goose_publish":true})")));
      draft.Set("ieds", ieds);
      return Value();
    });
  }

  struct Answer {
    int status;
    std::string body;  // without the final newline
    httpapi::Headers headers;
  };
  Answer Call(const std::string& method, const std::string& target, const std::string& json = "",
              const std::string& type = "application/json") {
    httpapi::Request r = httpapi::NewRequest(method, target, json);
    if (!json.empty() && !type.empty()) r.headers.Set("Content-Type", type);
    httpapi::Resolution res = router_.Resolve(r);
    EXPECT_EQ(res.kind, httpapi::Resolution::kRoute) << method << " " << target;
    httpapi::Recorder w;
    if (res.kind == httpapi::Resolution::kRoute) res.route->handler(w, r);
    std::string body = w.body();
    if (body.ends_with("\n")) body.pop_back();
    return {w.status(), body, w.headers()};
  }

  // A multipart form of (field, file name or nullopt for a value, content).
  Answer Form(
      const std::string& target,
      const std::vector<std::tuple<std::string, std::optional<std::string>, std::string>>& parts) {
    std::string body;
    for (const auto& [name, filename, data] : parts) {
      body += "--b0und\r\nContent-Disposition: form-data; name=\"" + name + "\"";
      if (filename) body += "; filename=\"" + *filename + "\"";
      body += "\r\n\r\n" + data + "\r\n";
    }
    return Call("POST", target, body + "--b0und--\r\n", "multipart/form-data; boundary=b0und");
  }

  std::vector<std::string> IEDIDs() {
    std::vector<std::string> ids;
    for (const Value& ied : service_->IEDs()) ids.push_back(project::Text(ied, "id"));
    return ids;
  }

  std::string dir_;
  std::shared_ptr<project::service::Service> service_;
  std::shared_ptr<store::settings::Preferences> preferences_;
  httpapi::Router router_;
  int saved_ = 0;
};

constexpr const char* kRunning =
    R"({"code":"validation","details":[],"error":"Stop the simulation before editing its structure"})";
constexpr const char* kNotObject = R"({"error":"The request body must be a JSON object"})";

TEST_F(AreaTest, StructureEditsWaitForAStoppedRun) {
  auto runtime = std::make_shared<FakeRuntime>();
  runtime->state = "paused";
  Build(runtime);
  AddIED("A");
  const int64_t revision = service_->Revision();
  struct Case {
    std::string method, target, body;
  };
  const Case refused[] = {
      {"PUT", "/api/v1/project/diagram", R"({"diagram":{},"revision":1,"tab_id":"t"})"},
      {"POST", "/api/v1/project/new", "{}"},
      {"POST", "/api/v1/project/close", ""},
      {"PUT", "/api/v1/ieds/" + HexID(100) + "/settings", R"({"port":103})"},
      {"PUT", "/api/v1/scenarios", "[]"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.target);
    Answer a = Call(c.method, c.target, c.body);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, kRunning);
  }
  EXPECT_EQ(service_->Revision(), revision);
  // The settings route read the run state under the cycle lock.
  ASSERT_EQ(runtime->locked_at_state.size(), 5u);
  EXPECT_TRUE(runtime->locked_at_state[3]);
  EXPECT_FALSE(runtime->locked_at_state[4]);

  Answer project = Call("GET", "/api/v1/project");
  EXPECT_EQ(project.status, 200);
  Value p = pyjson::Decode(project.body);
  EXPECT_EQ(project::Text(p, "runtime"), "paused");
  EXPECT_EQ(pyjson::Compact(*p.AsObject()->Find("running_ieds")), R"(["r1"])");
  EXPECT_TRUE(p.AsObject()->Find("startup_recovery")->IsNull());
  EXPECT_EQ(Call("GET", "/api/v1/project/download").status, 200);
  EXPECT_EQ(Call("POST", "/api/v1/project/save").status, 200);
  EXPECT_EQ(saved_, 1);
}

TEST_F(AreaTest, DiagramBodies) {
  struct Case {
    std::string body;
    int status;
    std::string answer;  // "" when 200
  };
  const std::string keys =
      R"({"error":"Diagram update requires its project revision and tab identity"})";
  const std::string form = R"({"error":"Invalid project revision or tab identity"})";
  const std::string tab65(65, 't');
  const Case cases[] = {
      {R"({"diagram":{},"revision":0,"tab_id":"t","x":1})", 400, keys},
      {"{}", 400, keys},
      {"null", 400, keys},
      {"[]", 400, keys},
      {R"("text")", 400, keys},
      {R"(["diagram","x"])", 400, keys},
      {"true", 400, kNotObject},
      {"2", 400, kNotObject},
      {R"(["diagram","revision","tab_id","tab_id"])", 400, kNotObject},
      {R"([[1]])", 400, kNotObject},
      {R"({"diagram":{},"revision":0.0,"tab_id":"t"})", 400, form},
      {R"({"diagram":{},"revision":"0","tab_id":"t"})", 400, form},
      {R"({"diagram":{},"revision":0,"tab_id":""})", 400, form},
      {R"({"diagram":{},"revision":0,"tab_id":")" + tab65 + R"("})", 400, form},
      {R"({"diagram":{},"revision":0,"tab_id":7})", 400, form},
      {R"({"diagram":{},"revision":99999999999999999999,"tab_id":"t"})", 409, ""},
      {R"({"diagram":{},"revision":1,"tab_id":"t"})", 409, ""},
      {R"({"diagram":{},"revision":false,"tab_id":"\u00e9t"})", 200, R"({"ok":true,"revision":1})"},
      {R"({"diagram":{},"revision":true,"tab_id":"t"})", 200, R"({"ok":true,"revision":2})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Answer a = Call("PUT", "/api/v1/project/diagram", c.body);
    EXPECT_EQ(a.status, c.status);
    if (!c.answer.empty()) {
      EXPECT_EQ(a.body, c.answer);
    }
  }
  // Without a JSON content type the body counts as absent.
  Answer plain = Call("PUT", "/api/v1/project/diagram",
                      R"({"diagram":{},"revision":2,"tab_id":"t"})", "text/plain");
  EXPECT_EQ(plain.body, keys);
}

TEST_F(AreaTest, NewProjectNames) {
  struct Case {
    std::string body;
    std::string name;  // the stored name, or the error answer
    int status;
  };
  const Case cases[] = {
      {"", "Untitled substation", 200},
      {"null", "Untitled substation", 200},
      {R"({"name":null})", "Untitled substation", 200},
      {R"({"name":" \u00a0 "})", "Untitled substation", 200},
      {R"({"name":"  Nord 1 \t"})", "Nord 1", 200},
      {R"({"name":")" + std::string(80, 'n') + R"( "})", std::string(80, 'n'), 200},
      {R"({"name":")" + std::string(81, 'n') + R"("})",
       R"({"error":"Use a project name of at most 80 characters"})", 400},
      {R"({"name":"a\tb"})", R"({"error":"The project name cannot contain control characters"})",
       400},
      {R"({"name":"a\u0085b"})",
       R"({"error":"The project name cannot contain control characters"})", 400},
      {R"({"name":5})", R"({"error":"The project name must be text"})", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Answer a = Call("POST", "/api/v1/project/new", c.body);
    ASSERT_EQ(a.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(project::Text(pyjson::Decode(a.body), "name"), c.name);
    } else {
      EXPECT_EQ(a.body, c.name);
    }
  }
}

TEST_F(AreaTest, AutoSaveSwitchIsStoredInThePreferences) {
  for (const char* body : {R"({"on":"yes"})", R"({"on":1})", "[]", ""}) {
    Answer a = Call("PUT", "/api/v1/project/autosave", body);
    EXPECT_EQ(a.status, 400) << body;
    EXPECT_EQ(a.body, R"({"error":"Auto save must be on or off"})");
  }
  Answer off = Call("PUT", "/api/v1/project/autosave", R"({"on":false})");
  EXPECT_EQ(off.status, 200);
  EXPECT_EQ(off.body, R"({"on":false,"unsaved":false})");
  EXPECT_TRUE(service_->ManualSave());
  EXPECT_EQ(pyjson::Compact(*preferences_->Load()->AsObject()->Find("autosave_off")), "1");
  EXPECT_EQ(saved_, 1);
  AddIED("A");
  EXPECT_EQ(Call("GET", "/api/v1/project/autosave").body, R"({"on":false,"unsaved":true})");

  Answer prefs = Call("GET", "/api/v1/preferences");
  EXPECT_EQ(project::Text(pyjson::Decode(prefs.body), "tour_version"), "");
  EXPECT_NE(prefs.body.find(R"("autosave_off":1)"), std::string::npos);
  Answer put = Call("PUT", "/api/v1/preferences", R"({"display_size":"huge"})");
  EXPECT_EQ(put.status, 400);
  Answer on = Call("PUT", "/api/v1/project/autosave", R"({"on":true})");
  EXPECT_EQ(on.body, R"({"on":true,"unsaved":false})");
  EXPECT_NE(Call("GET", "/api/v1/preferences").body.find(R"("autosave_off":0)"), std::string::npos);
}

TEST_F(AreaTest, UndoAndRedoAnswerTheHistory) {
  AddIED("A");
  Answer undo = Call("POST", "/api/v1/project/undo", "ignored", "text/plain");
  EXPECT_EQ(undo.status, 200);
  EXPECT_TRUE(project::ProjectIEDs(*service_->Project())->empty());
  EXPECT_EQ(undo.body, pyjson::Answer(service_->HistoryStatus()).substr(0, undo.body.size()));
  EXPECT_EQ(Call("POST", "/api/v1/project/redo").status, 200);
  EXPECT_EQ(project::ProjectIEDs(*service_->Project())->size(), 1u);
  EXPECT_EQ(Call("GET", "/api/v1/project/history").body,
            pyjson::Answer(service_->HistoryStatus()).substr(0, undo.body.size()));
}

TEST_F(AreaTest, IEDSettingsBodies) {
  AddIED("A");
  const std::string target = "/api/v1/ieds/" + HexID(100) + "/settings";
  const std::string only =
      R"({"code":"validation","details":[],"error":"Only role, live, lab_ip, goose_publish and port can be changed here"})";
  EXPECT_EQ(Call("PUT", target, "[]").body, only);
  EXPECT_EQ(Call("PUT", target, "{}").body, only);
  EXPECT_EQ(Call("PUT", target, "").body, only);
  const int64_t revision = service_->Revision();
  Answer port = Call("PUT", target, R"({"port":10102})");
  EXPECT_EQ(port.status, 200) << port.body;
  EXPECT_NE(port.body.find(R"("port":10102)"), std::string::npos);
  EXPECT_EQ(service_->Revision(), revision + 1);
  Answer unknown = Call("PUT", "/api/v1/ieds/" + HexID(5) + "/settings", R"({"port":103})");
  EXPECT_EQ(unknown.body, R"({"code":"not_found","details":[],"error":"Unknown IED"})");
}

TEST_F(AreaTest, GooseIEDsAreProposedBesideTheDrawing) {
  service_->Update([&](Object& draft) -> Value {
    pyjson::ListPtr ieds = pyjson::NewList();
    ieds->push_back(Value(MakeIED(HexID(1), "A", "<SCL/>", R"({"goose":{"publishes":[{}]}})")));
    ieds->push_back(Value(MakeIED(HexID(2), "B", "<SCL/>", R"({"goose":{"subscribes":[{}]}})")));
    ieds->push_back(Value(MakeIED(HexID(3), "C", "<SCL/>", R"({"goose":{"publishes":[]}})")));
    draft.Set("ieds", ieds);
    draft.Set("diagram", "not a drawing");
    return Value();
  });
  auto drawing = [&](const std::string& nodes) {
    service_->Update([&](Object& draft) -> Value {
      draft.Set("diagram", pyjson::Decode(R"({"nodes":)" + nodes + "}"));
      return Value();
    });
  };
  const std::string a = R"({"ied_id":")" + HexID(1) + R"(","name":"A","position":)";
  const std::string b = R"({"ied_id":")" + HexID(2) + R"(","name":"B","position":)";
  EXPECT_EQ(Call("GET", "/api/v1/diagram/goose-ieds").body,
            R"({"nodes":[)" + a + R"({"x":0.0,"y":0.0}},)" + b + R"({"x":240.0,"y":0.0}}]})");

  const std::string drawn_a =
      R"({"data":{"kind":"IED","ied_id":")" + HexID(1) + R"("},"position":{"x":100,"y":40}})";
  drawing("[" + drawn_a + "]");
  const int64_t revision = service_->Revision();
  EXPECT_EQ(Call("GET", "/api/v1/diagram/goose-ieds").body,
            R"({"nodes":[)" + b + R"({"x":340.0,"y":40.0}}]})");
  EXPECT_EQ(service_->Revision(), revision);  // nothing is stored

  drawing("[" + drawn_a + R"(,{"data":{"kind":"IED","ied_id":")" + HexID(2) + R"("}}])");
  EXPECT_EQ(Call("GET", "/api/v1/diagram/goose-ieds").body, R"({"nodes":[]})");
}

// A runtime that can also switch a running IED's deadbands.
struct BandsRuntime : FakeRuntime, DeadbandSwitch {
  std::vector<std::pair<std::string, bool>> switched;
  void SetDeadbands(const std::string& ied_id, bool on) override {
    switched.emplace_back(ied_id, on);
  }
};

TEST_F(AreaTest, DeadbandTableAndItsSwitch) {
  auto runtime = std::make_shared<BandsRuntime>();
  runtime->state = "running";  // the switch works during a run
  Build(runtime);
  const std::string scl = scl::testing::Scl(
      scl::testing::GgioDevice(),
      "<LNodeType id='LLN0_T' lnClass='LLN0'/>"
      "<LNodeType id='GGIO_T' lnClass='GGIO'><DO name='Tot' type='MV'/></LNodeType>"
      "<DOType id='MV' cdc='MV'><DA name='db' fc='CF' bType='INT32U'/>"
      "<DA name='zeroDb' fc='CF' bType='INT32U' valKind='RO'/></DOType>");
  const std::string signals =
      R"({"signals":[{"ref":"P1CTRL/GGIO1.Tot.mag.f","value":1.0},)"
      R"({"ref":"P1CTRL/GGIO1.Tot.db","value":1000},{"ref":"P1CTRL/GGIO1.Tot.zeroDb","value":0},)"
      R"({"ref":"P1CTRL/GGIO1.Tot.rangeC.min.f","value":0},)"
      R"({"ref":"P1CTRL/GGIO1.Tot.rangeC.max.f","value":1000}]})";
  service_->Update([&](Object& draft) -> Value {
    pyjson::ListPtr ieds = pyjson::NewList();
    ieds->push_back(Value(MakeIED(HexID(1), "P1", scl, signals)));
    ieds->push_back(Value(MakeIED(HexID(2), "P1", "<Scl/>", signals)));  // unreadable source
    draft.Set("ieds", ieds);
    return Value();
  });
  const std::string target = "/api/v1/ieds/" + HexID(1) + "/deadbands";
  auto point = [](const std::string& body, const std::string& part) {
    return body.find(part) != std::string::npos;
  };

  Answer table = Call("GET", target);
  EXPECT_EQ(table.status, 200);
  EXPECT_TRUE(point(table.body, R"("applies":false,"band":10.0,"db":1000,"db_writable":true,)"))
      << table.body;
  EXPECT_TRUE(point(table.body, R"("zero_db_writable":false}])")) << table.body;
  EXPECT_TRUE(point(table.body, R"("enabled":false,)")) << table.body;
  Answer unreadable = Call("GET", "/api/v1/ieds/" + HexID(2) + "/deadbands");
  EXPECT_EQ(unreadable.status, 200);
  EXPECT_TRUE(point(unreadable.body, R"("db_writable":false,)")) << unreadable.body;

  const std::string refusal = R"({"error":"Send {\"enabled\": true} or {\"enabled\": false}"})";
  const int64_t revision = service_->Revision();
  for (const char* body : {R"({"enabled":1})", R"({"enabled":"true"})", "[true]", "", "{"}) {
    Answer a = Call("PUT", target, body);
    EXPECT_EQ(a.status, 400) << body;
    EXPECT_EQ(a.body, refusal) << body;
  }
  Answer unknown = Call("PUT", "/api/v1/ieds/" + HexID(9) + "/deadbands", R"({"enabled":true})");
  EXPECT_EQ(unknown.body, R"({"code":"not_found","details":[],"error":"Unknown IED"})");
  EXPECT_EQ(Call("GET", "/api/v1/ieds/" + HexID(9) + "/deadbands").status, 400);
  EXPECT_EQ(service_->Revision(), revision);
  EXPECT_TRUE(runtime->switched.empty());

  Answer on = Call("PUT", target, R"({"other":false,"enabled":true})");
  EXPECT_EQ(on.status, 200) << on.body;
  EXPECT_TRUE(point(on.body, R"("applied":1,"enabled":true,)")) << on.body;
  ObjectPtr ied = service_->FindIED(HexID(1));
  EXPECT_EQ(ied->entries().back().key, "scd_deadbands");
  EXPECT_EQ(service_->Revision(), revision + 1);

  Answer off = Call("PUT", target, R"({"enabled":false})");
  EXPECT_TRUE(point(off.body, R"("applied":0,"enabled":false,)")) << off.body;
  EXPECT_FALSE(service_->FindIED(HexID(1))->Has("scd_deadbands"));
  EXPECT_EQ(runtime->switched,
            (std::vector<std::pair<std::string, bool>>{{HexID(1), true}, {HexID(1), false}}));
}

TEST_F(AreaTest, SignalFlowNeedsAStoredSource) {
  EXPECT_EQ(Call("GET", "/api/v1/signal-flow/sources").body, R"({"sources":[]})");
  for (const char* target : {"/api/v1/signal-flow",
                             "/api/v1/signal-flow?source=", "/api/v1/signal-flow/edges/abc.csv"}) {
    Answer a = Call("GET", target);
    EXPECT_EQ(a.status, 400) << target;
    EXPECT_EQ(a.body, R"({"error":"Import an SCL file first"})");
  }
}

TEST_F(AreaTest, SourceDownloadAndExportChecks) {
  AddIED("Bay 1");
  Answer source = Call("GET", "/api/v1/ieds/" + HexID(100) + "/source");
  EXPECT_EQ(source.status, 200);
  EXPECT_EQ(source.body, "<SCL/>");
  EXPECT_EQ(*source.headers.Get("Content-Disposition"), "attachment; filename=\"Bay 1.scd\"");
  EXPECT_EQ(Call("GET", "/api/v1/ieds/" + HexID(9) + "/source").status, 400);
  Answer extra =
      Call("POST", "/api/v1/ieds/" + HexID(100) + "/export-scl", R"({"overrides":{},"x":1})");
  EXPECT_EQ(
      extra.body,
      R"({"code":"validation","details":[],"error":"Provide an overrides object; engineering addresses remain unchanged"})");
  EXPECT_EQ(Call("POST", "/api/v1/ieds/" + HexID(100) + "/export-scl", "{}", "text/plain").status,
            415);
}

TEST_F(AreaTest, RemovalBodiesAndTheRemovalEvent) {
  auto runtime = std::make_shared<FakeRuntime>();
  Build(runtime);
  for (const char* name : {"Bay1", "Bay2", "Bay3"}) service_->AddTemplate(name);
  std::vector<std::string> ids = IEDIDs();
  const std::string single = "/api/v1/ieds/" + ids[0];
  const std::string confirm =
      R"({"error":"Confirm deletion after reviewing affected bindings and automation"})";
  struct Case {
    std::string body;
    std::string answer;
  };
  const Case refused[] = {
      {"", confirm},
      {"null", confirm},
      {"[]", confirm},
      {R"("")", confirm},
      {R"({"confirm":"true"})", confirm},
      {R"({"confirm":1})", confirm},
      {"true", kNotObject},
      {"[1]", kNotObject},
      {R"("yes")", kNotObject},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(Call("DELETE", single, c.body).body, c.answer);
  }
  EXPECT_EQ(IEDIDs().size(), 3u);
  EXPECT_EQ(Call("DELETE", single, R"({"confirm":true})").status, 200);
  EXPECT_EQ(IEDIDs().size(), 2u);
  EXPECT_TRUE(runtime->events.empty());

  EXPECT_EQ(Call("POST", "/api/v1/ieds/removal-preview", "[]").body, kNotObject);
  EXPECT_EQ(Call("POST", "/api/v1/ieds/removal-preview", "{}", "text/plain").status, 415);
  auto list = pyjson::NewList();
  for (size_t i = 1; i < ids.size(); ++i) list->push_back(Value(ids[i]));
  const std::string chosen = pyjson::Compact(list);
  Answer preview = Call("POST", "/api/v1/ieds/removal-preview", R"({"ids":)" + chosen + "}");
  ASSERT_EQ(preview.status, 200) << preview.body;
  const std::string fingerprint = project::Text(pyjson::Decode(preview.body), "fingerprint");
  EXPECT_EQ(Call("POST", "/api/v1/ieds/remove", R"({"ids":)" + chosen + "}").body,
            R"({"error":"Confirm the deletion preview first"})");
  Answer removed =
      Call("POST", "/api/v1/ieds/remove",
           R"({"confirm":true,"ids":)" + chosen + R"(,"fingerprint":")" + fingerprint + R"("})");
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_TRUE(IEDIDs().empty());
  ASSERT_EQ(runtime->events.size(), 1u);
  EXPECT_EQ(runtime->events[0].first, "ieds_removed");
  EXPECT_EQ(runtime->events[0].second, R"({"ied_ids":)" + chosen + R"(,"count":2})");
  // Every removal route read the run state under the cycle lock.
  for (bool locked : runtime->locked_at_state) EXPECT_TRUE(locked);
}

TEST_F(AreaTest, ImportAndTemplateRequests) {
  const std::string names_message =
      R"({"code":"validation","details":[],"error":"Select between 1 and 500 IEDs"})";
  std::string many = "[";
  for (int i = 0; i < 501; ++i) many += (i ? ",\"n" : "\"n") + std::to_string(i) + "\"";
  many += "]";
  struct Case {
    std::optional<std::string> selected;
    std::string answer;
  };
  const Case cases[] = {
      {std::nullopt,
       R"({"code":"validation","details":[],"error":"Preview the file and choose which IEDs to import first"})"},
      {"[]", names_message},
      {many, names_message},
      {R"({"a":1})", names_message},
      {"[\"a\",", R"j({"error":"Expecting value: line 1 column 6 (char 5)"})j"},
      {std::string(1100, '[') + std::string(1100, ']'), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selected.value_or("-"));
    std::vector<std::tuple<std::string, std::optional<std::string>, std::string>> parts = {
        {"file", "a.scd", "<SCL/>"}};
    if (c.selected) parts.emplace_back("selected_names", std::nullopt, *c.selected);
    Answer a = Form("/api/v1/scl/import", parts);
    EXPECT_EQ(a.status, 400);
    if (c.answer.empty()) {
      EXPECT_NE(a.body.find("maximum recursion depth exceeded"), std::string::npos) << a.body;
    } else {
      EXPECT_EQ(a.body, c.answer);
    }
  }
  EXPECT_EQ(Form("/api/v1/scl/import", {{"selected_names", std::nullopt, "[\"a\"]"}}).status, 400);

  Answer first = Call("POST", "/api/v1/ieds/template", "{}");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body, R"({"ieds":[")" + IEDIDs().at(0) + R"("]})");
  EXPECT_EQ(project::Text(service_->IEDs().at(0), "name"), "BayController");
  EXPECT_EQ(
      Call("POST", "/api/v1/ieds/template", "{}").body,
      R"({"code":"validation","details":[],"error":"An IED with this name already exists; rename before importing"})");
  EXPECT_EQ(Call("POST", "/api/v1/ieds/template", "[]").body, kNotObject);
  EXPECT_EQ(Call("POST", "/api/v1/ieds/template", R"({"name":5})").body,
            R"({"error":"The template's name must be a text"})");

  auto runtime = std::make_shared<FakeRuntime>();
  runtime->state = "running";
  Build(runtime);
  EXPECT_EQ(Call("POST", "/api/v1/scl/import", "not a form", "text/plain").body, kRunning);
  EXPECT_EQ(Call("POST", "/api/v1/ieds/template", "{}").body, kRunning);
}

// The SCL texts of a project are held to their own limit through every stage: with room for
// exactly two files, the second previews as fitting, imports, saves, downloads, autosaves and
// opens again; with one byte less its preview says how much room it needs, and its import, and
// the opening of the archive that holds both, are refused.
TEST_F(AreaTest, SclTextsJustUnderAndOverTheirLimitAtEveryStage) {
  const std::string a = scl::MakeTemplate("BayA"), b = scl::MakeTemplate("BayB");
  const int64_t both = static_cast<int64_t>(a.size() + b.size());
  auto import = [&](const std::string& text, const char* name) {
    return Form("/api/v1/scl/import",
                {{"file", std::string(name) + ".cid", text},
                 {"selected_names", std::nullopt, std::string("[\"") + name + "\"]"}});
  };
  auto will_not_fit = [&](const std::string& text) {
    Answer p = Form("/api/v1/scl/preview", {{"file", "b.cid", text}});
    EXPECT_EQ(p.status, 200) << p.body;
    const Value answer = pyjson::Decode(p.body);
    const Value* note = answer.AsObject()->Find("will_not_fit");
    return note == nullptr ? std::string("absent") : note->IsNull() ? "" : note->AsString();
  };
  store::archive::SetMaxSourceBytes(both);
  ASSERT_EQ(import(a, "BayA").status, 200);
  EXPECT_EQ(will_not_fit(b), "");
  EXPECT_EQ(will_not_fit(a), "");  // a file the project holds takes no more room
  ASSERT_EQ(import(b, "BayB").status, 200);
  ASSERT_EQ(Call("POST", "/api/v1/project/save").status, 200);
  const Answer download = Call("GET", "/api/v1/project/download");
  ASSERT_EQ(download.status, 200);
  const pyjson::ObjectPtr autosave = store::archive::Decode(
      platform::testing::ReadFile(std::filesystem::path(dir_) / "autosave.trevalinor"));
  EXPECT_EQ(autosave->Find("scl_sources")->AsObject()->Len(), 2u);
  Answer opened = Form("/api/v1/project/open", {{"file", "p.trevalinor", download.body}});
  ASSERT_EQ(opened.status, 200) << opened.body;
  EXPECT_EQ(IEDIDs().size(), 2u);

  store::archive::SetMaxSourceBytes(both - 1);
  ASSERT_EQ(Call("POST", "/api/v1/project/new", "{}").status, 200);
  ASSERT_EQ(import(a, "BayA").status, 200);
  EXPECT_EQ(will_not_fit(b),
            "This file needs " + base::Megabytes(static_cast<int64_t>(b.size())) +
                " MB of the project's room for SCL files, and " +
                base::Megabytes(static_cast<int64_t>(b.size()) - 1) +
                " MB of its 128 MB are left: remove the IEDs of other SCL files first, or import "
                "it into a new project");
  const Answer refused = import(b, "BayB");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, R"({"code":"validation","details":[],"error":")" +
                              store::archive::SourceLimitMessage(both) + R"("})");
  EXPECT_EQ(IEDIDs().size(), 1u);
  opened = Form("/api/v1/project/open", {{"file", "p.trevalinor", download.body}});
  EXPECT_EQ(opened.status, 400);
  EXPECT_NE(opened.body.find("Unpacked SCL files exceed the 128 MB project limit"),
            std::string::npos)
      << opened.body;
  EXPECT_EQ(IEDIDs().size(), 1u);
  store::archive::SetMaxSourceBytes(store::archive::kMaxSourceBytes);
}

// A file that does not fit among the project's SCL texts is said to be so, with the same
// numbers, by every path that adds SCL texts: the import's preview and the re-import's dry run
// give one note, the import, the re-import's apply and a template's import are refused with the
// total the write would have had, and a refused apply leaves neither a change nor a backup. The
// re-import counts the room its IED gives up: at exactly the limit it fits, and then applies.
TEST_F(AreaTest, EveryPathThatAddsSclTextsJudgesTheRoomByOneRule) {
  struct Restore {
    ~Restore() { store::archive::SetMaxSourceBytes(store::archive::kMaxSourceBytes); }
  } restore;
  const std::string a = scl::MakeTemplate("BayA"), b = scl::MakeTemplate("BayB");
  std::string big_b = b;  // a newer and longer file of BayB
  big_b.insert(big_b.rfind("</SCL>"), "<!-- " + std::string(5000, 'x') + " -->");
  const auto size = [](const std::string& t) { return static_cast<int64_t>(t.size()); };
  const int64_t total = size(a) + size(big_b);
  const std::string refusal = R"({"code":"validation","details":[],"error":")" +
                              store::archive::SourceLimitMessage(total) + R"("})";
  const std::string note = "This file needs " + base::Megabytes(size(big_b)) +
                           " MB of the project's room for SCL files, and " +
                           base::Megabytes(size(big_b) - 1) +
                           " MB of its 128 MB are left: remove the IEDs of other SCL files first, "
                           "or import it into a new project";
  auto import = [&](const std::string& text, const char* name) {
    return Form("/api/v1/scl/import",
                {{"file", std::string(name) + ".cid", text},
                 {"selected_names", std::nullopt, std::string("[\"") + name + "\"]"}});
  };
  auto will_not_fit = [](const Answer& answer) {
    EXPECT_EQ(answer.status, 200) << answer.body;
    const Value body = pyjson::Decode(answer.body);
    const Value* said = body.AsObject()->Find("will_not_fit");
    return said == nullptr ? std::string("absent") : said->IsNull() ? "" : said->AsString();
  };
  auto backups = [&] {
    std::error_code ec;
    const std::filesystem::directory_iterator files(dir_ + "/recovery", ec);
    return ec ? 0 : std::distance(begin(files), end(files));
  };
  auto source_of = [&](const std::string& id) {
    return project::Text(*service_->FindIED(id), "source");
  };

  ASSERT_EQ(import(a, "BayA").status, 200);
  ASSERT_EQ(import(b, "BayB").status, 200);
  const std::string target = "/api/v1/ieds/" + IEDIDs().at(1) + "/reimport";
  using Parts = std::vector<std::tuple<std::string, std::optional<std::string>, std::string>>;
  const Parts dry = {{"file", "b.cid", big_b}};
  const Parts apply = {{"file", "b.cid", big_b}, {"apply", std::nullopt, "1"}};
  store::archive::SetMaxSourceBytes(total - 1);
  EXPECT_EQ(will_not_fit(Form(target, dry)), note);
  EXPECT_EQ(Form(target, apply).body, refusal);
  EXPECT_EQ(source_of(IEDIDs().at(1)), b);
  EXPECT_EQ(backups(), 0);
  EXPECT_EQ(will_not_fit(Form(target, {{"file", "b.cid", b}})), "");

  store::archive::SetMaxSourceBytes(total);
  EXPECT_EQ(will_not_fit(Form(target, dry)), "");
  const Answer applied = Form(target, apply);
  EXPECT_EQ(applied.status, 200) << applied.body;
  EXPECT_EQ(will_not_fit(applied), "");
  EXPECT_EQ(source_of(IEDIDs().at(1)), big_b);
  EXPECT_EQ(backups(), 1);

  // The same file imported into a project that holds BayA alone: the same note and refusal.
  store::archive::SetMaxSourceBytes(total - 1);
  ASSERT_EQ(Call("POST", "/api/v1/project/new", "{}").status, 200);
  ASSERT_EQ(import(a, "BayA").status, 200);
  EXPECT_EQ(will_not_fit(Form("/api/v1/scl/preview", {{"file", "b.cid", big_b}})), note);
  EXPECT_EQ(import(big_b, "BayB").body, refusal);

  // A template has no preview of its own: its text previews as the refusal counts it.
  store::archive::SetMaxSourceBytes(size(a) + size(b) - 1);
  EXPECT_EQ(will_not_fit(Form("/api/v1/scl/preview", {{"file", "b.cid", b}})),
            store::archive::WillNotFitMessage(size(a), size(b)));
  EXPECT_EQ(Call("POST", "/api/v1/ieds/template", R"({"name":"BayB"})").body,
            R"({"code":"validation","details":[],"error":")" +
                store::archive::SourceLimitMessage(size(a) + size(b)) + R"("})");
  EXPECT_EQ(IEDIDs().size(), 1u);
}

// Handlers of requests meant to arrive together: each starts once the others have started too
// (or a second after it came, for those the server lets in later), so that their work begins at
// the same moment. Counts how many ran at once.
class Together {
 public:
  explicit Together(int expected) : expected_(expected) {}
  httpapi::Handler Around(httpapi::Handler handler) {
    return [this, handler = std::move(handler)](httpapi::ResponseWriter& w, httpapi::Request& r) {
      Arrive();
      struct Leave {
        Together& t;
        ~Leave() {
          std::lock_guard lock(t.mu_);
          --t.inside_;
        }
      } leave{*this};
      handler(w, r);
    };
  }
  int most() {
    std::lock_guard lock(mu_);
    return most_;
  }

 private:
  void Arrive() {
    std::unique_lock lock(mu_);
    ++arrived_;
    most_ = std::max(most_, ++inside_);
    cv_.notify_all();
    cv_.wait_for(lock, std::chrono::seconds(1), [&] { return arrived_ >= expected_; });
  }

  const int expected_;
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0, inside_ = 0, most_ = 0;
};

// A project archive of less than 0.1 MB whose SCL text unpacks to 64 MiB (a comment of one
// letter): six opens of it arriving together through the server are let in two at a time, so
// that six at once grow the engine by at most two and a half times what one alone does; each
// still opens the project. Measured in child processes.
TEST_F(AreaTest, OpensOfArchivesThatUnpackMuchArriveTogether) {
  constexpr size_t kComment = size_t{64} << 20;
  service_->AddTemplate("Bay1");
  const Answer download = Call("GET", "/api/v1/project/download");
  ASSERT_EQ(download.status, 200);
  const std::string archive = project::testing::WithLongComment(download.body, kComment);
  ASSERT_LT(archive.size(), size_t{1} << 20);
  std::string form =
      "--b0und\r\nContent-Disposition: form-data; name=\"file\"; "
      "filename=\"p.trevalinor\"\r\n\r\n" +
      archive + "\r\n--b0und--\r\n";
  // Each child opens with a service of its own: a child of fork has none of the parent's
  // threads, whose locks it may hold.
  auto at_once = [&](int n) {
    return base::testing::InChild([&] {
      const std::string dir = dir_ + "/child" + std::to_string(n);
      std::filesystem::create_directories(dir);
      const std::shared_ptr<project::service::Service> service = NewService(dir);
      Deps deps;
      deps.projects = service;
      deps.preferences = preferences_;
      deps.saved = [] {};
      Together together(n);
      httpapi::Config config;
      config.token = "tok";
      config.secret_key = "secret";
      config.routes = Area(std::move(deps)).Routes();
      for (httpapi::Route& route : config.routes) route.handler = together.Around(route.handler);
      httpapi::Server server(std::move(config));
      auto open = [&] {
        httpapi::Request r = httpapi::NewRequest("POST", "/api/v1/project/open", form);
        r.headers.Set("Authorization", "Bearer tok");
        r.headers.Set("Content-Type", "multipart/form-data; boundary=b0und");
        httpapi::Recorder w;
        server.ServeHTTP(w, r);
        if (w.status() != 200) std::fprintf(stderr, "%d %s\n", w.status(), w.body().c_str());
        return w.status() == 200 && service->IEDs().size() == 1;
      };
      std::latch start(n);
      std::atomic<int> opened{0};
      std::vector<std::thread> threads;
      for (int i = 0; i < n; ++i) {
        threads.emplace_back([&] {
          start.arrive_and_wait();
          if (open()) ++opened;
        });
      }
      for (auto& t : threads) t.join();
      service->Close();
      std::fprintf(stderr, "%d at once: %d opened, %d unpacking at once\n", n, opened.load(),
                   together.most());
      if (opened != n) return 's';
      return together.most() <= 2 ? 'a' : 'c';
    });
  };
  const base::testing::Outcome one = at_once(1);
  const base::testing::Outcome six = at_once(6);
  std::fprintf(stderr, "archive %zu bytes; one open grew %ld MiB, six at once %ld MiB\n",
               archive.size(), one.grown_mib, six.grown_mib);
  EXPECT_EQ(one.how, 'a');
  EXPECT_EQ(six.how, 'a');
  ASSERT_GT(one.grown_mib, 0);
  EXPECT_LE(six.grown_mib * 2, one.grown_mib * 5);
}

// A downloaded project unpacked and packed again by ordinary tools opens again through the open
// route, whatever folder entries or top folder the tool wrote; a member that was changed, damaged
// or packed in a way the engine does not read is refused with the member and the reason. Each
// form is built here with the tool itself, run in the test's folder on the unpacked download.
TEST_F(AreaTest, ArchivesPackedAgainByOrdinaryTools) {
  service_->AddTemplate("Bay1");
  service_->AddTemplate("Bay2");
  auto sources = [&] {
    std::vector<std::string> texts;
    for (const Value& ied : service_->IEDs()) texts.push_back(project::Text(ied, "source"));
    return texts;
  };
  const std::vector<std::string> want = sources();
  const Answer download = Call("GET", "/api/v1/project/download");
  ASSERT_EQ(download.status, 200);
  {
    std::FILE* f = std::fopen((dir_ + "/download.trevalinor").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(download.body.data(), 1, download.body.size(), f);
    std::fclose(f);
  }
  auto sh = [&](const std::string& script) {
    return std::system(("cd '" + dir_ + "' && " + script).c_str());
  };
  ASSERT_EQ(sh("unzip -q download.trevalinor -d proj"), 0);
  // Python's zipfile, writing a folder entry for each folder as its CLI does.
  const std::string py =
      "python3 -c \"import os,zipfile; z=zipfile.ZipFile('../out.zip','w',zipfile.ZIP_DEFLATED)\n"
      "for d,ds,fs in os.walk('.'):\n"
      "  [z.write(os.path.join(d,n)) for n in sorted(ds)+sorted(fs)]\"";
  const std::string kInvalid =
      R"({"code":"validation","details":[],"error":"Invalid project archive: )";
  struct Case {
    const char* what;
    std::string pack;          // run in the test's folder; writes out.zip from proj/
    std::string refusal;       // empty when the archive opens
    std::string damaged = "";  // a stored member one byte of whose data is then flipped
  };
  const Case cases[] = {
      {"zip -r . (a folder entry scl_sources/)", "cd proj && zip -qr ../out.zip .", ""},
      {"zip -r of the whole folder (proj/...)", "zip -qr out.zip proj", ""},
      {"zip -r -D (no folder entries)", "cd proj && zip -qrD ../out.zip .", ""},
      {"zip -r -0 (stored members)", "cd proj && zip -qr0 ../out.zip .", ""},
      {"zip streamed (data descriptors)", "cd proj && zip -qr - . | cat > ../out.zip", ""},
      {"zip -r -fz (ZIP64 extras) with a comment",
       "cd proj && zip -qr -fz ../out.zip . && echo packed again | zip -qz ../out.zip", ""},
      {"SCL members first", "cd proj && zip -qr ../out.zip scl_sources project.json", ""},
      {"python3 zipfile with folder entries", "cd proj && " + py, ""},
      {"python3 -m zipfile -c of the whole folder", "python3 -m zipfile -c out.zip proj", ""},
      {"the texts back in project.json (the old format), in a folder",
       "mkdir -p old/proj && python3 -c \"import json; d=json.load(open('proj/project.json')); "
       "t=d['scl_sources']; t.update({k: open('proj/'+v['member']).read() for k,v in t.items()}); "
       "json.dump(d, open('old/proj/project.json','w'))\" && cd old && zip -qr ../out.zip proj",
       ""},
      {"an SCL member edited after the download",
       "cp -r proj edited && printf '<!-- -->' >> edited/scl_sources/1 && cd edited && zip -qr "
       "../out.zip .",
       kInvalid + "member 'scl_sources/1' differs from the size and CRC-32 that project.json "
                  "records for it\"}"},
      {"a damaged stored member", "cd proj && zip -qr0 ../out.zip .",
       kInvalid + "member 'scl_sources/1' fails its CRC-32 check\"}", "scl_sources/1"},
      {"a member packed with bzip2",
       "cd proj && python3 -c \"import zipfile; z=zipfile.ZipFile('../out.zip','w'); "
       "z.write('project.json'); z.write('scl_sources/1', compress_type=zipfile.ZIP_BZIP2); "
       "z.write('scl_sources/2')\"",
       kInvalid + "member 'scl_sources/1' is compressed with method 12 (bzip2), which the "
                  "engine does not read (only stored and deflate)\"}"},
      {"members encrypted with a password", "cd proj && zip -qr -P secret ../out.zip .",
       kInvalid + "member 'project.json' is encrypted, which the engine does not read\"}"},
      {"a damaged member in the top folder", "zip -qr0 out.zip proj",
       kInvalid + "member 'proj/scl_sources/1' fails its CRC-32 check\"}", "proj/scl_sources/1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(sh("rm -rf out.zip edited old && " + c.pack), 0);
    // One byte flipped in the middle of the member's data: only its CRC-32 tells.
    if (!c.damaged.empty()) {
      ASSERT_EQ(
          sh("python3 -c \"import sys,zipfile; i=zipfile.ZipFile('out.zip').getinfo(sys.argv[1]); "
             "b=bytearray(open('out.zip','rb').read()); o=i.header_offset; "
             "o+=30+int.from_bytes(b[o+26:o+28],'little')+int.from_bytes(b[o+28:o+30],'little'); "
             "b[o+i.file_size//2]^=1; open('out.zip','wb').write(b)\" " +
             c.damaged),
          0);
    }
    ASSERT_EQ(Call("POST", "/api/v1/project/new", "{}").status, 200);
    const Answer opened =
        Form("/api/v1/project/open",
             {{"file", "p.trevalinor", platform::testing::ReadFile(dir_ + "/out.zip")}});
    if (c.refusal.empty()) {
      EXPECT_EQ(opened.status, 200) << opened.body;
      EXPECT_TRUE(sources() == want) << "the opened project holds other SCL texts";
    } else {
      EXPECT_EQ(opened.status, 400);
      EXPECT_EQ(opened.body, c.refusal);
      EXPECT_TRUE(sources().empty());
    }
  }
}

TEST_F(AreaTest, ReimportForms) {
  service_->AddTemplate("Bay1");
  const std::string target = "/api/v1/ieds/" + IEDIDs().at(0) + "/reimport";
  EXPECT_EQ(Form(target, {{"file", "new.cid", ""}}).body,
            R"({"code":"validation","details":[],"error":"Choose the new CID file of this IED"})");
  EXPECT_EQ(Form(target, {{"apply", std::nullopt, "1"}}).status, 400);  // no file part
  const std::string cid = project::Text(*service_->FindIED(IEDIDs().at(0)), "source");
  Answer dry = Form(target, {{"file", "", cid}, {"apply", std::nullopt, "true"}});
  ASSERT_EQ(dry.status, 200) << dry.body;
  EXPECT_NE(dry.body.find(R"("applied":false)"), std::string::npos) << dry.body;
}

}  // namespace
}  // namespace projectapi
