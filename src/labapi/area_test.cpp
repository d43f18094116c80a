#include "labapi/area.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apperr/error.h"
#include "httpapi/http.h"

namespace labapi {
namespace {

using ::testing::ElementsAre;

// Records what each route asked for; Use refuses after computing a status.
struct RecordingLab : Lab {
  std::vector<std::string> calls;
  labsetup::Status Answer(const std::string& call) {
    calls.push_back(call);
    labsetup::Status s;
    s.installed = true;
    s.rows.push_back({"a", "A", "10.0.0.1", "10.0.0.1", false, false, "ok", "fine", "", ""});
    return s;
  }
  static std::string Typed(const std::optional<std::map<std::string, std::string>>& typed) {
    if (!typed) return "none";
    std::string out;
    for (const auto& [id, ip] : *typed) out += id + "=[" + ip + "] ";
    return out;
  }
  labsetup::Status CleanUp() override { return Answer("cleanup"); }
  labsetup::Status Install() override { return Answer("install"); }
  labsetup::Pinged Ping(const std::string& address) override {
    calls.push_back("ping [" + address + "]");
    if (address.empty()) throw apperr::New("use an IPv4 address");
    return {};
  }
  labsetup::Status Remove(const std::function<void()>& leave) override {
    leave();
    return Answer("remove");
  }
  labsetup::Status SetAddress(const std::string& id, const std::string& ip) override {
    return Answer("address " + id + " [" + ip + "]");
  }
  labsetup::Status Status(const std::optional<std::map<std::string, std::string>>& typed) override {
    return Answer("status " + Typed(typed));
  }
  labsetup::Status Use(const std::map<std::string, std::string>& typed) override {
    Answer("use " + Typed(typed));
    throw apperr::New("A: This IED has no address in its file.");
  }
};

class LabAreaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Deps deps;
    deps.lab = lab;
    deps.leave = [this] { lab->calls.push_back("leave"); };
    routes = Area(deps).Routes();
  }
  httpapi::Recorder Call(const std::string& method, const std::string& path,
                         const std::string& body = "") {
    for (auto& route : routes) {
      if (route.method != method || route.pattern != path) continue;
      httpapi::Request r = httpapi::NewRequest(method, path, body);
      httpapi::Recorder w;
      route.handler(w, r);
      return w;
    }
    ADD_FAILURE() << "no route " << method << " " << path;
    return {};
  }

  std::shared_ptr<RecordingLab> lab = std::make_shared<RecordingLab>();
  std::vector<api::Route> routes;
};

TEST_F(LabAreaTest, RoutesInOrder) {
  std::vector<std::string> table;
  for (const auto& r : routes)
    table.push_back(r.method + " " + r.pattern + (r.polled ? " polled" : ""));
  EXPECT_THAT(table,
              ElementsAre("GET /api/v1/network/lab polled", "POST /api/v1/network/lab/check polled",
                          "POST /api/v1/network/lab/install", "POST /api/v1/network/lab/use",
                          "PUT /api/v1/network/lab/address", "POST /api/v1/network/lab/ping",
                          "POST /api/v1/network/lab/remove", "POST /api/v1/network/lab/cleanup"));
}

TEST_F(LabAreaTest, BodiesAndAnswers) {
  const std::string not_json =
      R"({"code":"validation","details":[],"error":"The request is not valid JSON for the lab network."})"
      "\n";
  const struct {
    std::string method, path, body;
    int status;
    std::string call;    // what the service was asked, "" for nothing
    std::string answer;  // a part of the answer
  } cases[] = {
      {"GET", "/api/v1/network/lab", "", 200, "status none", R"("card_name":"Trevalinor Lab")"},
      {"POST", "/api/v1/network/lab/check", "", 200, "status ", R"("rows":[{)"},
      {"POST", "/api/v1/network/lab/check", R"({"ADDRESSES": {"a": " 10.0.0.9 "}, "x": 1})", 200,
       "status a=[ 10.0.0.9 ] ", R"("kept":[])"},
      {"POST", "/api/v1/network/lab/check", R"({"addresses": {"a": "10.0.0.9"}} trailing)", 200,
       "status a=[10.0.0.9] ", ""},
      {"POST", "/api/v1/network/lab/check", R"({"addresses": ["10.0.0.9"]})", 400, "", not_json},
      {"POST", "/api/v1/network/lab/check", R"({"addresses": {"a": 5}})", 400, "", not_json},
      {"POST", "/api/v1/network/lab/check", R"({"addresses": {"a": "x"})", 400, "", not_json},
      {"POST", "/api/v1/network/lab/check", "[1]", 400, "", not_json},
      {"POST", "/api/v1/network/lab/ping", R"({"Ip": 5})", 400, "", not_json},
      {"POST", "/api/v1/network/lab/ping", "", 400, "ping []", R"("error":"use an IPv4 address")"},
      {"POST", "/api/v1/network/lab/ping", R"({"ip": "10.0.0.1"})", 200, "ping [10.0.0.1]",
       R"({"ms":0,"ok":false,"ttl":0})"},
      {"PUT", "/api/v1/network/lab/address", R"({"ip": "10.0.0.2"})", 400, "",
       R"("error":"Say which IED moves (ied_id).")"},
      {"PUT", "/api/v1/network/lab/address", R"({"IED_ID": "a", "IP": ""})", 200, "address a []",
       R"("ied_id":"a")"},
      {"POST", "/api/v1/network/lab/use", R"({"addresses": {"a": "10.0.0.3"}})", 400,
       "use a=[10.0.0.3] ",
       R"({"code":"validation","details":[],"error":"A: This IED has no address in its file."})"
       "\n"},
      {"POST", "/api/v1/network/lab/install", "", 200, "install", ""},
      {"POST", "/api/v1/network/lab/remove", "", 200, "leave", ""},
      {"POST", "/api/v1/network/lab/cleanup", "", 200, "cleanup", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    lab->calls.clear();
    httpapi::Recorder w = Call(c.method, c.path, c.body);
    EXPECT_EQ(w.status(), c.status);
    if (c.call.empty()) {
      EXPECT_TRUE(lab->calls.empty());
    } else {
      ASSERT_FALSE(lab->calls.empty());
      EXPECT_EQ(lab->calls.front(), c.call);
    }
    if (c.answer == not_json || c.answer.back() == '\n') {
      EXPECT_EQ(w.body(), c.answer);  // only the error, never the computed status
    } else {
      EXPECT_NE(w.body().find(c.answer), std::string::npos) << w.body();
    }
  }
}

TEST_F(LabAreaTest, BodiesOverOneMebibyteAreRefused) {
  const std::string big =
      R"({"ip": "10.0.0.1", "pad": ")" + std::string(kMaxBodyBytes, ' ') + "\"}";
  EXPECT_EQ(Call("POST", "/api/v1/network/lab/ping", big).status(), 400);
  EXPECT_TRUE(lab->calls.empty());
}

}  // namespace
}  // namespace labapi
