// The project area end to end: a real store on a fresh data folder behind the HTTP server on a
// loopback port. A fixture SCD is previewed and imported, an IED's settings are edited, undone
// and redone, the project is downloaded as an archive and opened again.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "httpapi/listener.h"
#include "httpapi/server.h"
#include "httpapi/test_client.h"
#include "project/service/diagram_check.h"
#include "project/document.h"
#include "project/service/persist/persist.h"
#include "project/service/service.h"
#include "projectapi/area.h"
#include "pyjson/value.h"
#include "scl/import.h"
#include "store/settings/settings.h"

namespace {

using namespace std::chrono_literals;
using pyjson::Value;

constexpr const char* kToken = "e2e-project-token";

// Accepts every document: the schema check has its own tests.
class AcceptAll : public scl::SchemaValidator {
 public:
  scl::SchemaVerdict Validate(std::string_view, std::string_view) override { return {"valid", {}}; }
};

std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(TRV_SHARED_DIR) + "/fixtures/scl/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Answer {
  int status = 0;
  std::string head;
  std::string body;
  Value json() const { return pyjson::Decode(body); }
};

struct Part {
  std::string name;
  std::optional<std::string> filename;
  std::string data;
};

class ProjectE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/projectapi_e2e_XXXXXX";
    dir_ = mkdtemp(tmpl);
    project::service::Config config;
    config.data_dir = dir_;
    project::service::persist::UseAutosave(config);
    config.importer = std::make_shared<scl::Importer>(std::make_shared<AcceptAll>());
    config.diagrams = std::make_shared<project::service::DiagramCheck>();
    store_ = project::service::Service::New(std::move(config));

    projectapi::Deps deps;
    deps.projects = store_;
    deps.preferences = std::make_shared<store::settings::Preferences>(dir_ + "/preferences.json");
    httpapi::Config server;
    server.token = kToken;
    server.secret_key = "e2e-secret";
    server.routes = projectapi::Area(std::move(deps)).Routes();
    server_ = std::make_unique<httpapi::Server>(std::move(server));
    listener_ =
        std::make_unique<httpapi::Listener>(server_->AsHandler(), httpapi::ListenerOptions{});
    listener_->Start("127.0.0.1", 0);
  }
  void TearDown() override {
    listener_.reset();
    server_.reset();
    store_->Close();
    std::filesystem::remove_all(dir_);
  }

  Answer Send(const std::string& method, const std::string& path, const std::string& body = "",
              const std::string& type = "") {
    httpapi::wire::Client c(listener_->port());
    EXPECT_TRUE(c.connected());
    std::string request =
        method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(listener_->port()) +
        "\r\nAuthorization: Bearer " + kToken +
        "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    if (!type.empty()) request += "Content-Type: " + type + "\r\n";
    c.Send(request + "\r\n" + body);
    std::string raw = c.ReadUntil("\r\n\r\n");
    Answer a;
    a.head = raw;
    if (raw.size() > 12) a.status = std::stoi(raw.substr(9, 3));
    size_t at = raw.find("Content-Length: ");
    size_t length = at == std::string::npos ? 0 : std::stoul(raw.substr(at + 16));
    while (a.body.size() < length) {
      std::string more = c.ReadUntil(std::string(1, '\0') + "never", 5s);
      if (more.empty()) break;
      a.body += more;
    }
    return a;
  }
  Answer JSON(const std::string& method, const std::string& path, const std::string& body) {
    return Send(method, path, body, "application/json");
  }
  Answer Form(const std::string& path, const std::vector<Part>& parts) {
    const std::string boundary = "----trvE2Eboundary7";
    std::string body;
    for (const Part& p : parts) {
      body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
      if (p.filename) body += "; filename=\"" + *p.filename + "\"";
      body += "\r\n\r\n" + p.data + "\r\n";
    }
    body += "--" + boundary + "--\r\n";
    return Send("POST", path, body, "multipart/form-data; boundary=" + boundary);
  }

  std::string dir_;
  std::shared_ptr<project::service::Service> store_;
  std::unique_ptr<httpapi::Server> server_;
  std::unique_ptr<httpapi::Listener> listener_;
};

std::vector<std::string> Names(const Value& project) {
  std::vector<std::string> names;
  for (const Value& ied : *project.AsObject()->Find("ieds")->AsList()) {
    names.push_back(project::Text(ied, "name"));
  }
  return names;
}

TEST_F(ProjectE2E, ImportEditUndoSaveAndReopen) {
  const std::string scd = Fixture("valid2007B4.scd");
  ASSERT_FALSE(scd.empty());

  Answer preview = Form("/api/v1/scl/preview", {{"file", "valid2007B4.scd", scd}});
  ASSERT_EQ(preview.status, 200) << preview.body;
  std::vector<std::string> names;
  const Value previewed = preview.json();
  for (const Value& ied : *previewed.AsObject()->Find("ieds")->AsList()) {
    if (project::Text(ied, "unavailable_reason").empty())
      names.push_back(project::Text(ied, "name"));
  }
  ASSERT_FALSE(names.empty()) << preview.body;

  // A selection cut off after a comma is answered with the fault's position.
  Answer broken = Form("/api/v1/scl/import", {{"file", "valid2007B4.scd", scd},
                                              {"selected_names", std::nullopt, "[\"x\","}});
  EXPECT_EQ(broken.status, 400);
  EXPECT_EQ(broken.body, R"j({"error":"Expecting value: line 1 column 6 (char 5)"}
)j");

  auto selection = pyjson::NewList();
  selection->push_back(Value(names.front()));
  Answer imported =
      Form("/api/v1/scl/import", {{"file", "valid2007B4.scd", scd},
                                  {"selected_names", std::nullopt, pyjson::Compact(selection)}});
  ASSERT_EQ(imported.status, 200) << imported.body;
  ASSERT_EQ(imported.json().AsObject()->Find("ieds")->AsList()->size(), 1u);
  const std::string ied_id = imported.json().AsObject()->Find("ieds")->AsList()->front().AsString();

  Answer project = Send("GET", "/api/v1/project");
  ASSERT_EQ(project.status, 200);
  EXPECT_EQ(Names(project.json()), std::vector<std::string>{names.front()});
  EXPECT_EQ(project::Text(project.json(), "runtime"), "stopped");

  // The same file previewed again marks the imported IED.
  Answer again = Form("/api/v1/scl/preview", {{"file", "valid2007B4.scd", scd}});
  EXPECT_NE(again.body.find("Already in this project"), std::string::npos);

  Answer source = Send("GET", "/api/v1/ieds/" + ied_id + "/source");
  EXPECT_EQ(source.status, 200);
  EXPECT_NE(source.head.find("Content-Disposition: attachment; filename=valid2007B4.scd\r\n"),
            std::string::npos)
      << source.head;
  EXPECT_EQ(source.body, scd);

  // Edits of the same keys within a second join one undo step; this one must stand alone.
  std::this_thread::sleep_for(1100ms);
  Answer edited = JSON("PUT", "/api/v1/ieds/" + ied_id + "/settings", R"({"port":10102})");
  ASSERT_EQ(edited.status, 200) << edited.body;
  auto port = [&] {
    return pyjson::Compact(*project::FindIED(*store_->Project(), ied_id)->Find("port"));
  };
  EXPECT_EQ(port(), "10102");
  EXPECT_EQ(Send("POST", "/api/v1/project/undo").status, 200);
  EXPECT_EQ(port(), "102");
  Answer redo = Send("POST", "/api/v1/project/redo");
  EXPECT_EQ(redo.status, 200);
  EXPECT_EQ(port(), "10102");
  EXPECT_TRUE(redo.json().AsObject()->Find("can_undo")->AsBool());

  Answer archive = Send("GET", "/api/v1/project/download");
  ASSERT_EQ(archive.status, 200);
  EXPECT_NE(
      archive.head.find("Content-Disposition: attachment; filename=substation.trevalinor\r\n"),
      std::string::npos);
  EXPECT_TRUE(archive.body.starts_with("PK"));

  SCOPED_TRACE("after download");
  Answer fresh = JSON("POST", "/api/v1/project/new", R"({"name":" Second "})");
  ASSERT_EQ(fresh.status, 200);
  EXPECT_EQ(project::Text(fresh.json(), "name"), "Second");
  EXPECT_TRUE(Names(fresh.json()).empty());

  Answer old = Form("/api/v1/project/open", {{"file", "site.PELMAR", archive.body}});
  EXPECT_EQ(old.status, 400);
  EXPECT_NE(old.body.find("\"code\":\"old_project_file\""), std::string::npos);

  Answer opened = Form("/api/v1/project/open", {{"file", "substation.trevalinor", archive.body}});
  ASSERT_EQ(opened.status, 200) << opened.body;
  EXPECT_EQ(Names(opened.json()), std::vector<std::string>{names.front()}) << opened.body;
  EXPECT_EQ(port(), "10102");
  Value back = project.json();
  Value now = opened.json();
  for (const char* key : {"name", "id"}) {
    EXPECT_EQ(project::Text(now, key), project::Text(back, key)) << key;
  }
}

TEST_F(ProjectE2E, ErrorAnswersOverTheWire) {
  Answer strict = Send("POST", "/api/v1/ieds/template", "{}", "text/plain");
  EXPECT_EQ(strict.status, 415);
  Answer list = JSON("POST", "/api/v1/ieds/template", "[]");
  EXPECT_EQ(list.status, 400);
  EXPECT_EQ(list.body, R"({"error":"The request body must be a JSON object"})"
                       "\n");
  Answer no_form = Send("POST", "/api/v1/scl/import", "x", "text/plain");
  EXPECT_EQ(no_form.status, 400);
  EXPECT_EQ(
      no_form.body,
      R"({"error":"The browser (or proxy) sent a request that this server could not understand."})"
      "\n");
  Answer unknown = Send("GET", "/api/v1/ieds/ffffffffffffffffffffffffffffffff/source");
  EXPECT_EQ(unknown.body, R"({"code":"not_found","details":[],"error":"Unknown IED"})"
                          "\n");
  Answer unconfirmed = Send("DELETE", "/api/v1/ieds/ffffffffffffffffffffffffffffffff");
  EXPECT_EQ(unconfirmed.body,
            R"({"error":"Confirm deletion after reviewing affected bindings and automation"})"
            "\n");
}

}  // namespace
