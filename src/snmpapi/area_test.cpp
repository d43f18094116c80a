#include "snmpapi/area.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>

#include "httpapi/server.h"
#include "snmp/service/service_testing.h"
#include "snmpapi/area_testing.h"

namespace snmpapi {
namespace {

using pyjson::Decode;
using snmp::service::testing::Fixture;
using testing::AreaFixture;
using testing::PointsBody;
using testing::Reply;

TEST(SnmpAreaTest, RoutesInOrder) {
  Fixture f;
  std::vector<api::Route> routes = Area(f.service).Routes();
  ASSERT_EQ(routes.size(), 34u);
  auto name = [&](size_t i) { return routes[i].method + " " + routes[i].pattern; };
  // The first and last route of each group: tools, devices, reader and traps, MIBs.
  EXPECT_EQ(name(0), "GET /api/v1/tools/snmp");
  EXPECT_EQ(name(6), "GET /api/v1/tools/snmp/traps");
  EXPECT_EQ(name(7), "POST /api/v1/tools/snmp/devices");
  EXPECT_EQ(name(18), "POST /api/v1/tools/snmp/import");
  EXPECT_EQ(name(19), "POST /api/v1/tools/snmp/read/connect");
  EXPECT_EQ(name(28), "POST /api/v1/tools/snmp/traps/stop");
  EXPECT_EQ(name(29), "GET /api/v1/tools/snmp/mibs");
  EXPECT_EQ(name(33), "GET /api/v1/tools/snmp/mibs/resolve");
  std::set<std::string> polled;
  for (const auto& r : routes) {
    if (r.polled) polled.insert(r.pattern);
  }
  EXPECT_EQ(polled,
            (std::set<std::string>{"/api/v1/tools/snmp", "/api/v1/tools/snmp/devices/{id}/points",
                                   "/api/v1/tools/snmp/read/values", "/api/v1/tools/snmp/requests",
                                   "/api/v1/tools/snmp/traps"}));
}

TEST(SnmpAreaTest, BodyBinder) {
  AreaFixture f;
  f.Devices({});
  const std::string profile_refused = "Choose Network switch, GPS time server or Empty device";
  const std::string not_understood = "The request was not understood: ";
  struct Case {
    std::string method, target, body;
    int status;
    std::string error;  // a prefix; empty for a success
  };
  // A device's settings take the default body of a route (the walk import and the points take
  // kMaxBody).
  const std::string pad(
      httpapi::kDefaultRouteBodyBytes - std::string(R"({"profile":"gps","pad":""})").size(), 'a');
  const std::vector<Case> cases = {
      {"POST", "/devices", "", 400, profile_refused},
      {"POST", "/devices", "null", 400, profile_refused},
      {"POST", "/devices", R"({"Profile":"switch"})", 200, ""},
      {"POST", "/devices", R"({"PROFILE":"empty","colour":[1,{"x":2}]})", 200, ""},
      {"POST", "/devices", R"({"profile":"switch"} x)", 400, not_understood},
      {"POST", "/devices", R"({"profile":"switch"}{})", 400, not_understood},
      {"POST", "/devices", R"(["switch"])", 400, not_understood},
      {"POST", "/devices", R"({"profile":5})", 400, not_understood},
      {"POST", "/devices", R"({"profile":"sw)", 400, not_understood},
      {"PUT", "/read/poll", R"({"every_ms":1500.0})", 400, not_understood},
      {"PUT", "/read/poll", R"({"every_ms":15e2})", 400, not_understood},
      {"PUT", "/read/poll", R"({"every_ms":9223372036854775808})", 400, not_understood},
      {"PUT", "/read/poll", R"({"every_ms":1500})", 200, ""},
      {"PUT", "/read/watch", R"({"oids":["1.3.6.1.2.1.1.3.0",7]})", 400, not_understood},
      {"POST", "/traps/listen", "", 400, "Choose where to listen"},
      {"POST", "/devices", R"({"profile":"gps","pad":")" + pad + R"("})", 200, ""},
      {"POST", "/devices", R"({"profile":"gps","pad":")" + pad + R"(" })", 413,
       "The request body is larger than the 4 MB this route takes"},
  };
  for (const Case& c : cases) {
    Reply a = f.Call(c.method, c.target, c.body);
    const std::string shown = c.body.substr(0, 60);
    EXPECT_EQ(a.status, c.status) << shown << " " << a.raw.substr(0, 200);
    if (c.error.empty()) continue;
    EXPECT_EQ(a.Error().rfind(c.error, 0), 0u) << shown << ": " << a.Error();
  }
  EXPECT_EQ(f.Stored().devices.size(), 3u);
  EXPECT_EQ(f.Stored().devices[0].profile, "switch");
  EXPECT_EQ(f.Stored().reader.every_ms, 1500);
}

// A body of many small values is refused while it is read; a device's largest point list fits.
TEST(SnmpAreaTest, BodiesHoldABoundedNumberOfValues) {
  AreaFixture f;
  f.Devices({"empty"});
  std::string many = "{\"points\":[";
  for (size_t i = 0; i < kMaxBodyValues; ++i) many += i ? ",0" : "0";
  many += "]}";
  Reply a = f.Call("PUT", "/devices/snmp1/points", many);
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.Error(),
            "The request is too large: it holds more than 1200000 JSON values (a device holds at "
            "most 100000 points)");
  a = f.Call("PUT", "/devices/snmp1/points", PointsBody(100000));
  EXPECT_EQ(a.status, 200) << a.Error();
  EXPECT_EQ(f.Stored().devices.at(0).points.size(), 100000u);
}

// The reader's values answer is the whole table while it fits a page, else a page after `after`.
TEST(SnmpAreaTest, ValuesPages) {
  AreaFixture f;
  EXPECT_EQ(f.Call("GET", "/read/values").raw, "{\"values\":[]}\n");
  EXPECT_EQ(f.Call("GET", "/read/values?after=1.3.6").raw, "{\"next\":\"\",\"values\":[]}\n");
}

// Both paged routes refuse an `after` that is no OID, rather than start again at the first page,
// with a text that shows the value cut to its first 64 characters.
TEST(SnmpAreaTest, PageCursorsMustBeOIDs) {
  AreaFixture f;
  f.Devices({"gps"});
  const std::string kText = "\"after\" must be an OID, such as 1.3.6.1.2.1.1.1.0, not ";
  const std::string e_acute = "\xc3\xa9";
  std::string shown_accents;
  for (int i = 0; i < 64; ++i) shown_accents += e_acute;
  const struct {
    std::string query;  // as sent
    std::string shown;  // as the text shows it
  } cases[] = {
      {"abc", "\"abc\""},
      {"1..3.6", "\"1..3.6\""},
      {"%zz", "\"%zz\""},
      {"1", "\"1\""},
      {"1.3.6.1.x", "\"1.3.6.1.x\""},
      {std::string(60'000, '1'), "\"" + std::string(64, '1') + "…\""},
      {"%C3%A9" +
           [] {
             std::string q;
             for (int i = 0; i < 69; ++i) q += "%C3%A9";
             return q;
           }(),
       "\"" + shown_accents + "…\""},
  };
  for (const char* route : {"/devices/snmp1/points", "/read/values"}) {
    for (const auto& k : cases) {
      SCOPED_TRACE(std::string(route) + " " + k.query.substr(0, 40));
      Reply a = f.Call("GET", std::string(route) + "?after=" + k.query);
      EXPECT_EQ(a.status, 400);
      EXPECT_EQ(a.Error(), kText + k.shown);
    }
    // No value, or an empty one, is the first page; an OID with a leading dot is an OID.
    for (const char* fine : {"", "?after=", "?after=.1.3.6.1"}) {
      EXPECT_EQ(f.Call("GET", std::string(route) + fine).status, 200) << route << fine;
    }
  }
}

// A device's points are answered in pages of at most kPointsPage bytes of rows, each page after
// the last one's `next`, which together hold every point once in the device's order; a device
// that fits one page is one page with an empty `next`.
TEST(SnmpAreaTest, PointPagesHoldEveryPointOnce) {
  constexpr size_t kPoints = 60000;  // about 9 MB of rows
  AreaFixture f;
  f.Devices({"empty", "gps"});
  ASSERT_EQ(f.Call("PUT", "/devices/snmp1/points", PointsBody(kPoints)).status, 200);
  std::vector<std::string> oids;
  std::string after;
  size_t pages = 0;
  do {
    Reply a = f.Call("GET", "/devices/snmp1/points?after=" + after);
    ASSERT_EQ(a.status, 200) << a.raw.substr(0, 200);
    ASSERT_LE(a.raw.size(), kPointsPage + 100) << "page " << pages;
    const pyjson::Object& page = *a.body.AsObject();
    EXPECT_FALSE(page.Find("live")->AsBool());
    const pyjson::List& points = *page.Find("points")->AsList();
    ASSERT_FALSE(points.empty()) << "page " << pages;
    for (const pyjson::Value& p : points) oids.push_back(p.AsObject()->Find("oid")->AsString());
    after = page.Find("next")->AsString();
    if (!after.empty()) {
      EXPECT_EQ(after, oids.back());
    }
    ++pages;
  } while (!after.empty() && pages < 100);
  EXPECT_GE(pages, 3u);
  ASSERT_EQ(oids.size(), kPoints);
  for (size_t i = 0; i < oids.size(); ++i) {
    ASSERT_EQ(oids[i], fmt::format("1.3.6.1.4.1.9.{}", i)) << "at " << i;
  }

  // An OID no point has starts at the first point whose OID sorts after it; past the last point
  // the page is empty.
  Reply a = f.Call("GET", "/devices/snmp1/points?after=1.3.6.1.4.1.9.59998.5");
  EXPECT_EQ(pyjson::Compact(*a.body.AsObject()->Find("next")), R"("")");
  ASSERT_EQ(a.body.AsObject()->Find("points")->AsList()->size(), 1u);
  a = f.Call("GET", "/devices/snmp1/points?after=1.3.6.1.4.1.9.59999");
  EXPECT_TRUE(a.body.AsObject()->Find("points")->AsList()->empty());
  a = f.Call("GET", "/devices/snmp2/points");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body.AsObject()->Find("next")->AsString(), "");
  EXPECT_EQ(a.body.AsObject()->Find("points")->AsList()->size(),
            f.Stored().devices.at(1).points.size());
}

// A client may send back a device as GET /config gave it, though that is larger than the
// default body of a route: the settings are taken and the body's points, which the route keeps
// as stored, are read past without being built. Only the device's own `points` is passed over:
// the settings are still read strictly, the text passed over must still be JSON, and the key
// matches in any letter case.
TEST(SnmpAreaTest, ADeviceAsTheConfigGaveItCanBeSentBack) {
  constexpr size_t kPoints = 50000;
  AreaFixture f;
  f.Devices({"empty", "gps"});
  ASSERT_EQ(
      f.Call("PUT", "/devices/snmp1/points", PointsBody(kPoints, "Uplink port counter")).status,
      200);
  const std::vector<snmp::model::Point> points = f.Stored().devices.at(0).points;
  ASSERT_EQ(points.size(), kPoints);
  Reply config = f.Call("GET", "/config");
  ASSERT_EQ(config.status, 200);
  const pyjson::List& devices = *config.body.AsObject()->Find("devices")->AsList();
  auto body = pyjson::NewObject();
  body->Set("device", devices.at(0));
  devices.at(0).AsObject()->Set("name", "Renamed");
  const std::string sent = pyjson::Compact(body);
  EXPECT_GT(sent.size(), size_t{httpapi::kDefaultRouteBodyBytes});
  Reply a = f.Call("PUT", "/devices/snmp1", sent);
  ASSERT_EQ(a.status, 200) << a.raw.substr(0, 300);
  snmp::service::Config stored = f.Stored();
  EXPECT_EQ(stored.devices.at(0).name, "Renamed");
  EXPECT_EQ(stored.devices.at(0).points, points);

  pyjson::ObjectPtr small = devices.at(1).AsObject();
  const size_t stored_points = stored.devices.at(1).points.size();
  small->Set("points", "@points@");
  body->Set("device", small);
  struct Case {
    std::string name, points;
    int status;
    std::string stored;  // the stored name afterwards
  };
  const std::vector<Case> cases = {
      {"A", R"("POINTS":[{"oid":7,"type":{"deep":[[[]],{"x":[1,2]}]}}])", 200, "A"},
      {"B", R"("points":"not a list")", 200, "B"},
      {"C", R"("points":null)", 200, "C"},
      {"D", R"("points":[{"oid":}])", 400, "C"},
      {"E", R"("points":[],"name":5)", 400, "C"},
  };
  for (const Case& c : cases) {
    small->Set("name", c.name);
    std::string text = pyjson::Compact(body);
    const std::string mark = R"("points":"@points@")";
    text.replace(text.find(mark), mark.size(), c.points);
    Reply r = f.Call("PUT", "/devices/snmp2", text);
    EXPECT_EQ(r.status, c.status) << c.points << " " << r.raw.substr(0, 200);
    stored = f.Stored();
    EXPECT_EQ(stored.devices.at(1).name, c.stored) << c.points;
    EXPECT_EQ(stored.devices.at(1).points.size(), stored_points) << c.points;
  }
}

// A module row lists its first 20 problems and missing modules, each text short, and counts
// the rest.
TEST(SnmpAreaTest, ModuleRowsAreBounded) {
  AreaFixture f;
  std::string text = "LONG-MIB DEFINITIONS ::= BEGIN\nIMPORTS";
  for (int i = 0; i < 30; ++i) text += fmt::format(" x{} FROM MISSING-{}", i, i);
  text += ";\n";
  for (int i = 0; i < 50; ++i) {
    text += fmt::format("o{}{} OBJECT IDENTIFIER ::= {{ nowhere{} 1 }}\n", i,
                        std::string(1000, 'n'), i);
  }
  text += "END\n";
  auto body = pyjson::NewObject();
  body->Set("name", "long.mib").Set("text", text);
  Reply a = f.Call("POST", "/mibs", pyjson::Compact(pyjson::Value(body)));
  ASSERT_EQ(a.status, 200) << a.Error();
  const pyjson::Object* row = nullptr;
  for (const auto& m : *a.body.AsObject()->Find("modules")->AsList()) {
    if (m.AsObject()->Find("name")->AsString() == "LONG-MIB") row = m.AsObject().get();
  }
  ASSERT_NE(row, nullptr);
  const pyjson::List& problems = *row->Find("problems")->AsList();
  ASSERT_EQ(problems.size(), 22u);
  for (const auto& p : problems) EXPECT_LE(p.AsString().size(), 303u);
  EXPECT_EQ(problems[20].AsString(), "30 more problems are not listed");
  EXPECT_EQ(problems[21].AsString(), "10 more missing modules are not listed");
  EXPECT_EQ(row->Find("missing")->AsList()->size(), 20u);
}

TEST(SnmpAreaTest, ErrorKindsAndUserErrors) {
  AreaFixture f;
  f.Devices({"switch"});
  // Kind 1: the service's own text, 400.
  Reply a = f.Call("POST", "/role", R"({"role":"Read"})");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.Error(), "Choose Simulate devices or Read devices");
  // Kind 3: the engine cannot start, 503.
  f.missing = true;
  a = f.Call("POST", "/start");
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.Error(), "The SNMP engine (tavrin_snmp) is missing");
  // Kind 0 from the project store: 409 for a conflict, with code and details, else 400.
  f.projects->save_error = apperr::Error(apperr::Kind::kCoded, "The project changed", "conflict");
  a = f.Call("POST", "/role", R"({"role":"read"})");
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(pyjson::Compact(a.body),
            R"({"code":"conflict","details":[],"error":"The project changed"})");
  f.projects->save_error = apperr::Error(apperr::Kind::kCoded, "Too large", "validation");
  EXPECT_EQ(f.Call("POST", "/role", R"({"role":"read"})").status, 400);
  f.projects->save_error.reset();
  // A plain failure of the service becomes a refusal with its text.
  std::exception_ptr plain =
      UserError(std::make_exception_ptr(std::runtime_error("no such thing")));
  try {
    std::rethrow_exception(plain);
  } catch (const apperr::Error& e) {
    EXPECT_EQ(e.kind(), apperr::Kind::kInvalid);
    EXPECT_EQ(e.message(), "no such thing");
  }
  // Unknown ids are the service's refusals; wrong methods the router's.
  a = f.Call("DELETE", "/devices/snmp9");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.Error(), "there is no SNMP device \"snmp9\"");
  EXPECT_EQ(f.Call("POST", "/devices/snmp1/points").status, 405);
}

TEST(SnmpAreaTest, LogPages) {
  AreaFixture f;
  for (int i = 0; i < 1000; ++i) {
    auto e = pyjson::NewObject();
    e->Set("op", "get");
    f.service->Requests.Add(e);
  }
  // Whatever does not read as a JSON integer pages from 0.
  for (const std::string after :
       {"", "?after=abc", "?after=1.5", "?after=05", "?after=%2B1", "?after=null", "?after=%221%22",
        "?after=1e2", "?after=9223372036854775808"}) {
    Reply a = f.Call("GET", "/requests" + after);
    ASSERT_EQ(a.status, 200) << after;
    const pyjson::Object& page = *a.body.AsObject();
    EXPECT_EQ(page.Find("entries")->AsList()->size(), 500u) << after;
    EXPECT_EQ(page.Find("dropped")->AsInt(), 500) << after;
    EXPECT_EQ(page.Find("last")->AsInt(), 1000) << after;
    EXPECT_EQ(page.Find("entries")->AsList()->at(0).AsObject()->Find("seq")->AsInt(), 501);
  }
  Reply a = f.Call("GET", "/requests?after=990");
  EXPECT_EQ(a.body.AsObject()->Find("entries")->AsList()->size(), 10u);
  a = f.Call("GET", "/requests?after=1000");
  EXPECT_EQ(pyjson::Compact(a.body), R"({"dropped":0,"entries":[],"last":1000})");
  EXPECT_EQ(pyjson::Compact(f.Call("GET", "/traps").body),
            R"({"dropped":0,"entries":[],"last":0})");
}

TEST(SnmpAreaTest, ReaderWriteAndNames) {
  AreaFixture f;
  f.Devices({});
  for (const std::string body : {"", R"({"point":{"oid":"1.3.6.1.2.1.1.5.0","type":"octets",
                                  "value":"x"},"confirm":false})"}) {
    Reply a = f.Call("POST", "/read/set", body);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.Error(), "Confirm the write first: it changes the real device");
  }
  EXPECT_EQ(f.Spawns(), 0u);
  // Confirmed with an empty point: the service refuses the value itself.
  Reply a = f.Call("POST", "/read/set", R"({"confirm":true})");
  EXPECT_EQ(a.status, 400);
  EXPECT_NE(a.Error(), "Confirm the write first: it changes the real device");
  EXPECT_EQ(f.Spawns(), 0u);

  a = f.Call("GET", "/mibs/resolve");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.Error(), "No MIB knows ; type the numeric OID or import its MIB");
  a = f.Call("GET", "/mibs/resolve?name=1.3.6.1.2.1.1.3.0");
  EXPECT_EQ(pyjson::Compact(a.body),
            R"({"name":"SNMPv2-MIB::sysUpTime.0","oid":"1.3.6.1.2.1.1.3.0"})");
  a = f.Call("GET", "/mibs/resolve?name=sysUpTime.0");
  EXPECT_EQ(a.body.AsObject()->Find("oid")->AsString(), "1.3.6.1.2.1.1.3.0");
  a = f.Call("DELETE", "/mibs/NO-SUCH-MIB");
  EXPECT_EQ(a.status, 400);
  EXPECT_FALSE(a.body.AsObject()->Has("modules"));
  a = f.Call("POST", "/mibs", R"({"name":"empty.mib","text":"nothing here"})");
  EXPECT_EQ(a.status, 400);
  EXPECT_FALSE(a.body.AsObject()->Has("imported"));
  a = f.Call("POST", "/mibs", R"({"name":"t.mib","text":"T-MIB DEFINITIONS ::= BEGIN\nEND\n"})");
  EXPECT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(pyjson::Compact(*a.body.AsObject()->Find("imported")), R"(["T-MIB"])");
}

TEST(SnmpAreaTest, DownloadsAndSecrets) {
  AreaFixture f;
  f.Devices({"gps", "empty"});
  f.Change([](snmp::service::Config& c) {
    c.devices[0].name = "Edge1";
    c.devices[1].name = "Core switch\r\nSet-Cookie: x=1";
  });
  Reply a = f.Call("GET", "/devices/snmp1/points.csv");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(*a.headers.Get("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(*a.headers.Get("Content-Length"), std::to_string(a.raw.size()));
  EXPECT_EQ(*a.headers.Get("Content-Disposition"), "attachment; filename=Edge1.csv");
  EXPECT_EQ(a.raw.rfind("oid,name,type,value", 0), 0u);
  // A name from a loaded project cannot split the header.
  a = f.Call("GET", "/devices/snmp2/points.csv");
  EXPECT_EQ(*a.headers.Get("Content-Disposition"),
            "attachment; filename=\"Core switch__Set-Cookie: x=1.csv\"");
  a = f.Call("GET", "/devices/snmp9/points.csv");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.Error(), "there is no SNMP device \"snmp9\"");

  // No answer carries an SNMPv3 password; a form sent back unchanged keeps the stored ones.
  a = f.Call("GET", "/config");
  EXPECT_EQ(a.raw.find("password"), std::string::npos);
  EXPECT_EQ(a.body.AsObject()->Keys(),
            (std::vector<std::string>{"auto_start", "devices", "reader", "role"}));
  a = f.Call("POST", "/devices", R"({"profile":"switch"})");
  EXPECT_EQ(a.raw.find("password"), std::string::npos);
  pyjson::ObjectPtr device = a.body.AsObject()->Find("device")->AsObject();
  device->Set("name", "Renamed").Set("id", "snmp1").Set("points", pyjson::NewList());
  auto body = pyjson::NewObject();
  body->Set("device", device);
  a = f.Call("PUT", "/devices/snmp3", pyjson::Compact(body));
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.raw.find("password"), std::string::npos);
  const snmp::service::Config after = f.Stored();
  // The path names the device; the body's id and points are not taken.
  EXPECT_EQ(after.devices[0].name, "Edge1");
  EXPECT_EQ(after.devices[2].name, "Renamed");
  EXPECT_EQ(after.devices[2].users.at(0), snmp::service::DefaultUser());
  EXPECT_FALSE(after.devices[2].points.empty());
}

TEST(SnmpAreaTest, CrossOriginWritesAreRefused) {
  AreaFixture f;
  f.Devices({"switch"});
  for (const std::string target : {"/start", "/read/set"}) {
    Reply a = f.Call("POST", target, R"({"confirm":true})",
                     {{"Origin", "http://evil.example"}, {"Content-Type", "text/plain"}});
    EXPECT_EQ(a.status, 403) << target;
    EXPECT_EQ(a.Error(), "Cross-origin administration is not permitted") << target;
  }
  EXPECT_EQ(f.Spawns(), 0u);
  EXPECT_FALSE(f.service->Running());
  // The same request from the engine's own page starts the devices.
  Reply a = f.Call("POST", "/start", "", {{"Origin", "http://127.0.0.1"}});
  EXPECT_EQ(a.status, 200) << a.raw;
  EXPECT_TRUE(f.service->Running());
  a = f.Call("POST", "/stop");
  EXPECT_EQ(a.body.AsObject()->Find("running")->AsInt(), 0);
}

}  // namespace
}  // namespace snmpapi
