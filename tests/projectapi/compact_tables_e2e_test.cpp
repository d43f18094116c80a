// An imported IED's signals stay in their compact table through every route of the composed
// engine and every step of a run: each GET route, the edit routes, removal (preview, remove,
// undo, redo), re-import, download and open, and Run/Stop with the real IED simulator. A table
// read as a list is made into signal objects (tens of MB an IED of a large station) that would
// then stay in the project; the test counts the tables made process-wide and looks at every
// IED of the project after each step.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/engine.h"
#include "app/test_engine.h"
#include "platform/test_util.h"
#include "project/service/service.h"
#include "pyjson/value.h"
#include "run_support.h"
#include "scl/test_util.h"

namespace {

using pyjson::Value;

const std::string kBin = TRV_BIN_DIR;
const std::string kBoundary = "----trvCompactTables";

// A port of its own for an IED: a run beside other tests never meets one of theirs.
std::string PortBody() { return "{\"port\": " + std::to_string(runsupport::FreePort()) + "}"; }

struct Part {
  std::string name;
  std::string data;
  bool file = false;
};

std::string Form(const std::vector<Part>& parts) {
  std::string body;
  for (const Part& p : parts) {
    body += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (p.file) body += "; filename=\"station.scd\"\r\nContent-Type: application/octet-stream";
    body += "\r\n\r\n" + p.data + "\r\n";
  }
  return body + "--" + kBoundary + "--\r\n";
}

class CompactTables : public ::testing::Test {
 protected:
  void SetUp() override {
    app::Options options = app::testing::EngineOptions(dir_.path(), kBin + "/native");
    options.app_executable = kBin + "/Trevalinor";
    options.schemas_dir = std::string(TRV_SHARED_DIR) + "/schemas";
    engine_ = app::Engine::Compose(options);
  }

  httpapi::Recorder Call(const std::string& method, const std::string& target,
                         std::string body = "") {
    return app::testing::Call(*engine_, method, target, std::move(body));
  }
  httpapi::Recorder Post(const std::string& target, const std::vector<Part>& parts) {
    httpapi::Request r = httpapi::NewRequest("POST", target, Form(parts));
    r.headers.Set("Authorization", "Bearer launch-token");
    r.headers.Set("Content-Type", "multipart/form-data; boundary=" + kBoundary);
    httpapi::Recorder w;
    engine_->app.server->ServeHTTP(w, r);
    return w;
  }

  // The project's IEDs: their ids, and how many of them hold their signals made.
  std::vector<std::string> IDs() {
    std::vector<std::string> out;
    for (const Value& ied : engine_->projects->Store()->IEDs()) {
      out.push_back(ied.AsObject()->Find("id")->AsString());
    }
    return out;
  }
  int MadeIEDs() {
    int made = 0;
    for (const Value& ied : engine_->projects->Store()->IEDs()) {
      const Value* signals = ied.AsObject()->Find("signals");
      const pyjson::LazyListPtr& lazy = signals ? signals->LazyListOf() : nullptr;
      made += lazy && lazy->Pending() ? 0 : 1;
    }
    return made;
  }

  // Runs the step; it must answer `status` and leave every table compact.
  void Step(const std::string& name, const std::function<httpapi::Recorder()>& step,
            int status = 200) {
    SCOPED_TRACE(name);
    const uint64_t before = pyjson::LazyList::MadeCount();
    const httpapi::Recorder answer = step();
    EXPECT_EQ(answer.status(), status) << answer.body().substr(0, 400);
    EXPECT_EQ(pyjson::LazyList::MadeCount() - before, 0u) << name << " made a signal table";
    EXPECT_EQ(MadeIEDs(), 0) << name << " left a signal table made in the project";
    last_ = answer.body();
  }

  platform::testing::TempFolder dir_;
  std::unique_ptr<app::Engine> engine_;
  std::string last_;
};

TEST_F(CompactTables, NoRouteAndNoRunStepMakesAnIEDsSignals) {
  const std::string scd =
      scl::testing::ReadFile(std::string(TRV_SHARED_DIR) + "/fixtures/scl/valid2007B4.scd");
  // IED2 of the file uses a node type that the file does not declare.
  const std::vector<Part> station = {{"file", scd, true}, {"selected_names", R"(["IED1","IED3"])"}};
  Step("import", [&] { return Post("/api/v1/scl/import", station); });
  ASSERT_EQ(IDs().size(), 2u);
  const std::string id = IDs()[0];
  const std::string ied = "/api/v1/ieds/" + id;
  // A lab template IED: its file passes the schema check, so the export runs through.
  Step("template", [&] { return Call("POST", "/api/v1/ieds/template", R"({"name":"Bay9"})"); });
  ASSERT_EQ(IDs().size(), 3u);

  // Every GET route, its path parameters naming the first IED, where a read could make a list.
  for (const httpapi::Route* r : engine_->app.server->routes()) {
    const httpapi::Route& route = *r;
    if (route.method != "GET" || route.pattern.find("/events") != std::string::npos) continue;
    std::string path;
    for (size_t i = 0; i < route.pattern.size(); ++i) {
      if (route.pattern[i] != '{') {
        path.push_back(route.pattern[i]);
        continue;
      }
      i = route.pattern.find('}', i);
      path += id;
    }
    SCOPED_TRACE(path);
    const uint64_t before = pyjson::LazyList::MadeCount();
    Call("GET", path);
    EXPECT_EQ(pyjson::LazyList::MadeCount() - before, 0u) << path << " made a signal table";
    EXPECT_EQ(MadeIEDs(), 0) << path;
  }

  // The edits of one IED and of the project.
  Step("settings", [&] { return Call("PUT", ied + "/settings", PortBody()); });
  Step("deadbands", [&] { return Call("PUT", ied + "/deadbands", R"({"enabled": true})"); });
  Step("export", [&] {
    return Call("POST", "/api/v1/ieds/" + IDs()[2] + "/export-scl", R"({"overrides": {}})");
  });
  Step("scenarios", [&] { return Call("PUT", "/api/v1/scenarios", "[]"); });
  Step("undo", [&] { return Call("POST", "/api/v1/project/undo"); });
  Step("redo", [&] { return Call("POST", "/api/v1/project/redo"); });

  // The gateway's proposals and the save of a proposed table.
  for (const char* protocol : {"iec104", "modbus", "dnp3"}) {
    const std::string p = std::string(R"({"protocol":")") + protocol + "\"";
    Step("proposal", [&] { return Call("POST", "/api/v1/tools/gateway/propose", p + "}"); });
    Step("smart proposal", [&] {
      return Call("POST", "/api/v1/tools/gateway/propose", p + R"(,"mode":"replace"})");
    });
    const Value proposed = pyjson::Decode(last_);
    const std::string points = pyjson::Compact(*proposed.AsObject()->Find("points"));
    Step("save points", [&] {
      return Call("PUT", "/api/v1/tools/gateway/points", p + R"(,"points":)" + points + "}");
    });
    const std::string pick = p + R"(,"kind":"float","ied":")" + id + "\"";
    Step("candidates",
         [&] { return Call("POST", "/api/v1/tools/gateway/candidates", pick + "}"); });
    const Value found = pyjson::Decode(last_);
    const pyjson::ListPtr items = found.AsObject()->Find("items")->AsList();
    ASSERT_FALSE(items->empty()) << last_.substr(0, 400);
    const std::string ref = (*items)[0].AsObject()->Find("ref")->AsString();
    Step("points from the IED", [&] {
      return Call("POST", "/api/v1/tools/gateway/points/from-ied",
                  pick + R"(,"picks":[{"ref":")" + ref + R"("}]})");
    });
  }

  // Removal as the dialog does it, then undo and redo.
  const std::string chosen = R"({"ids":[")" + IDs()[1] + R"("])";
  Step("removal preview",
       [&] { return Call("POST", "/api/v1/ieds/removal-preview", chosen + "}"); });
  const std::string fingerprint = pyjson::Decode(last_).AsObject()->Find("fingerprint")->AsString();
  Step("remove", [&] {
    return Call("POST", "/api/v1/ieds/remove",
                chosen + R"(,"confirm":true,"fingerprint":")" + fingerprint + "\"}");
  });
  EXPECT_EQ(IDs().size(), 2u);
  Step("undo removal", [&] { return Call("POST", "/api/v1/project/undo"); });
  EXPECT_EQ(IDs().size(), 3u);
  Step("redo removal", [&] { return Call("POST", "/api/v1/project/redo"); });
  Step("undo again", [&] { return Call("POST", "/api/v1/project/undo"); });
  Step("single removal preview", [&] { return Call("GET", ied + "/removal-preview"); });

  // Re-import of the first IED from the same file: previewed, then applied.
  Step("reimport preview", [&] { return Post(ied + "/reimport", {{"file", scd, true}}); });
  Step("reimport", [&] { return Post(ied + "/reimport", {{"file", scd, true}, {"apply", "1"}}); });

  // Download, close and open the archive.
  Step("download", [&] { return Call("GET", "/api/v1/project/download"); });
  const std::string archive = last_;
  Step("close", [&] { return Call("POST", "/api/v1/project/close"); });
  httpapi::Request open = httpapi::NewRequest(
      "POST", "/api/v1/project/open",
      "--" + kBoundary +
          "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"p.trevalinor\"\r\n"
          "Content-Type: application/octet-stream\r\n\r\n" +
          archive + "\r\n--" + kBoundary + "--\r\n");
  open.headers.Set("Authorization", "Bearer launch-token");
  open.headers.Set("Content-Type", "multipart/form-data; boundary=" + kBoundary);
  Step("open", [&] {
    httpapi::Recorder w;
    engine_->app.server->ServeHTTP(w, open);
    return w;
  });
  ASSERT_EQ(IDs().size(), 3u);
  // Every IED on a port of its own, which is also the edit after an open.
  for (const std::string& each : IDs()) {
    Step("settings after open",
         [&] { return Call("PUT", "/api/v1/ieds/" + each + "/settings", PortBody()); });
  }

  // Run and Stop with the real simulator, twice.
  for (int cycle = 0; cycle < 2; ++cycle) {
    Step("run", [&] { return Call("POST", "/api/v1/runtime/start"); });
    EXPECT_NE(last_.find("\"running\""), std::string::npos) << last_.substr(0, 400);
    Step("stop", [&] { return Call("POST", "/api/v1/runtime/stop"); });
  }
}

}  // namespace
