#include "liveapi/area.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>

#include "acquisition/health/health.h"
#include "acquisition/livedom/livedom.h"
#include "acquisition/pyv/pyv.h"
#include "apperr/error.h"
#include "httpapi/body.h"
#include "httpapi/respond.h"
#include "native/frame.h"
#include "realcmd/realcmd.h"

namespace liveapi {
namespace {

using acquisition::pyv::O;
using pyjson::NewList;
namespace pyv = acquisition::pyv;

const std::string kGeneric = std::string(R"({"error":")") +
                             std::string(httpapi::kInternalErrorText) + "\"}\n";

httpapi::Request Req(std::string method, std::string target, std::string body = {},
                     std::string content_type = "application/json") {
  auto r = httpapi::NewRequest(method, target, body);
  if (!content_type.empty()) r.headers.Set("Content-Type", content_type);
  return r;
}

TEST(LiveapiFrame, WriteError) {
  struct Case {
    std::exception_ptr error;
    int status;
    std::string body;
  } cases[] = {
      {std::make_exception_ptr(apperr::Coded("conflict", "busy")), 409,
       R"({"code":"conflict","details":[],"error":"busy"})"},
      {std::make_exception_ptr(apperr::Coded("not_found", "Unknown IED")), 400,
       R"({"code":"not_found","details":[],"error":"Unknown IED"})"},
      {std::make_exception_ptr(apperr::Coded("x", "m").WithDetails(false)), 400,
       R"({"code":"x","details":[],"error":"m"})"},
      {std::make_exception_ptr(apperr::Coded("x", "m").WithDetails(0.0)), 400,
       R"({"code":"x","details":[],"error":"m"})"},
      {std::make_exception_ptr(apperr::Coded("x", "m").WithDetails("")), 400,
       R"({"code":"x","details":[],"error":"m"})"},
      {std::make_exception_ptr(apperr::Coded("x", "m").WithDetails(O({"a", 1}))), 400,
       R"({"code":"x","details":{"a":1},"error":"m"})"},
      {std::make_exception_ptr(apperr::KeyError("ref")), 400, R"({"error":"'ref'"})"},
      {std::make_exception_ptr(apperr::RuntimeError("gone")), 503, R"({"error":"gone"})"},
      {std::make_exception_ptr(httpapi::HTTPError(404, "nope")), 404, R"({"error":"nope"})"},
      {std::make_exception_ptr(std::runtime_error("x")), 500, ""},
  };
  for (const auto& c : cases) {
    httpapi::Recorder w;
    detail::WriteError(w, c.error);
    EXPECT_EQ(w.status(), c.status) << c.body;
    EXPECT_EQ(w.body(), c.body.empty() ? kGeneric : c.body + "\n");
  }
}

TEST(LiveapiFrame, SilentJSONAndBody) {
  struct Case {
    std::string content_type, body;
    std::string want;  // "empty", "error", or the object's JSON
  } cases[] = {
      {"text/plain", R"({"a":1})", "empty"},
      {"application/x+json", R"({"a":1})", R"({"a":1})"},
      {"Application/JSON; charset=\"broken", R"({"a":1})", R"({"a":1})"},
      {"application/jsonx", R"({"a":1})", "empty"},
      {"", R"({"a":1})", "empty"},
      {"application/json", "{malformed", "empty"},
      {"application/json", "", "empty"},
      {"application/json", "[]", "empty"},
      {"application/json", "0", "empty"},
      {"application/json", "\"\"", "empty"},
      {"application/json", "null", "empty"},
      {"application/json", "\xff\xfe{\x00}\x00", "empty"},
      {"application/json", "[1]", "error"},
      {"application/json", "\"x\"", "error"},
      {"application/json", "1", "error"},
      {"application/json", "true", "error"},
  };
  for (const auto& c : cases) {
    auto r = Req("POST", "/x", c.body, c.content_type);
    std::string got;
    try {
      auto o = detail::Body(r);
      got = o->Len() == 0 ? "empty" : o->MarshalJSON();
    } catch (const apperr::Error&) {
      got = "apperr";
    } catch (const std::exception&) {
      got = "error";
    }
    EXPECT_EQ(got, c.want) << c.content_type << " " << c.body;
  }
}

struct FakeSession : Session {
  ObjectPtr status = O({"state", "live"});
  ObjectPtr controls;
  std::vector<std::string> reads;
  ObjectPtr Status() override { return status; }
  ObjectPtr Controls() override { return controls; }
  ObjectPtr Read(const List& items, const std::string& source) override {
    for (const auto& i : items) reads.push_back(i.AsObject()->MarshalJSON() + " " + source);
    return O({"values", O({}), "errors", O({"LD0/X.a", "bad"})});
  }
};
struct FakeLive : Live {
  std::map<std::string, std::shared_ptr<FakeSession>> sessions;
  ObjectPtr Status() override { return O({"sessions", NewList(), "goose", O({})}); }
  std::shared_ptr<Session> SessionOf(const std::string& id) override {
    auto it = sessions.find(id);
    if (it == sessions.end()) {
      throw apperr::ValueError(
          "This IED is not connected as a real device. Set it to 'real' and press Run.");
    }
    return it->second;
  }
};
struct FakeValues : Values {
  std::map<std::string, Value> values;
  bool Has(const std::string& id) override { return id == "r1"; }
  std::optional<Stored> Get(const std::string& id, const std::string& ref) override {
    if (id != "r1") return std::nullopt;
    auto it = values.find(ref);
    if (it == values.end()) return std::nullopt;
    return Stored{it->second, "fresh"};
  }
};
struct FakeControl : tools::control::Operator, tools::control::TypedOperator {
  std::function<ObjectPtr()> answer = [] { return O({"ok", true}); };
  int calls = 0;
  ObjectPtr Operate(const std::string&, const Value&, const std::string&, const Value&,
                    const Value&) override {
    ++calls;
    return answer();
  }
  ObjectPtr Typed(const std::string&, const pyjson::Object&) override {
    ++calls;
    return answer();
  }
};

struct Rig {
  std::shared_ptr<FakeLive> live = std::make_shared<FakeLive>();
  std::shared_ptr<FakeValues> values = std::make_shared<FakeValues>();
  std::shared_ptr<FakeControl> control = std::make_shared<FakeControl>();
  std::map<std::string, ObjectPtr> ieds;
  std::vector<std::string> test_modes;
  std::vector<api::Route> routes;
  std::unique_ptr<Area> area;
  Rig() {
    auto signals = NewList();
    signals->push_back(O({"ref", "LD0/X.a", "fc", "ST", "kind", "BOOLEAN", "quality_ref", "LD0/X.q"}));
    signals->push_back(O({"ref", "LD0/X.b", "kind", "BOOLEAN"}));
    signals->push_back(O({"ref", "LD0/X.q", "fc", "ST", "kind", "Quality"}));
    ieds["r1"] = O({"id", "r1", "name", "Bay \"1\";x", "role", "real", "signals", signals,
                    "live", O({"allow_commands", true, "ip", "10.0.0.9"}),
                    "controls", NewList(pyjson::List{O({"ref", "LD0/CSWI1.Pos", "cdc", "SPC",
                                                         "status", "LD0/CSWI1.Pos.stVal"})})});
    ieds["s1"] = O({"id", "s1", "signals", signals});
    Deps deps;
    deps.live = live;
    deps.values = values;
    deps.find_ied = [this](const std::string& id) {
      auto it = ieds.find(id);
      if (it == ieds.end()) throw apperr::Coded("not_found", "Unknown IED");
      return it->second;
    };
    auto commands = std::make_shared<realcmd::Service>();
    commands->FindIED = deps.find_ied;
    commands->Sessions = [](const std::string&) -> realcmd::SessionPtr { return nullptr; };
    commands->Control = control;
    commands->Typed = control;
    deps.commands = commands;
    deps.test_mode = [this](const std::string& id, const Value& v) {
      test_modes.push_back(id + " " + pyv::Repr(v));
      if (!v.IsObject()) throw std::runtime_error("not an object");
      return O({"test_mode", v, "written", 0});
    };
    area = std::make_unique<Area>(deps);
    routes = area->Routes();
  }
  httpapi::Recorder Call(httpapi::Request r, const std::string& pattern,
                         std::map<std::string, std::string, std::less<>> path) {
    r.path_values = std::move(path);
    httpapi::Recorder w;
    for (auto& route : routes) {
      if (route.method == r.method && route.pattern == pattern) {
        route.handler(w, r);
        return w;
      }
    }
    ADD_FAILURE() << "no route " << pattern;
    return w;
  }
};

TEST(LiveapiRoutes, List) {
  Rig rig;
  std::vector<std::string> got;
  for (const auto& r : rig.routes) got.push_back(r.method + " " + r.pattern + (r.polled ? " *" : ""));
  EXPECT_EQ(got, (std::vector<std::string>{
                     "GET /api/v1/live *", "GET /api/v1/live/{key}/comparison",
                     "GET /api/v1/live/{key}/comparison.csv", "GET /api/v1/live/{key}/controls",
                     "POST /api/v1/live/{key}/operate", "POST /api/v1/live/{key}/command",
                     "POST /api/v1/live/{key}/read", "GET /api/v1/ieds/{ied_id}/signals",
                     "PUT /api/v1/ieds/{key}/test-mode"}));
}

TEST(LiveapiRoutes, ComparisonAndCSV) {
  Rig rig;
  auto w = rig.Call(Req("GET", "/c"), "/api/v1/live/{key}/comparison", {{"key", "r1"}});
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body(), R"({"error":"This IED is not connected as a real device. Set it to 'real' and press Run."})" "\n");
  auto session = std::make_shared<FakeSession>();
  rig.live->sessions["r1"] = session;
  w = rig.Call(Req("GET", "/c"), "/api/v1/live/{key}/comparison.csv", {{"key", "r1"}});
  EXPECT_EQ(w.status(), 400);
  EXPECT_NE(w.body().find("The comparison is ready after"), std::string::npos);
  auto list = NewList();
  list->push_back(O({"ref", "LD0/a,b", "fc", "ST", "category", "missing", "scd_type", "BOOLEAN",
                     "device_type", Value()}));
  list->push_back(Value(int64_t{3}));
  list->push_back(O({"ref", "q\"x", "fc", Value(int64_t{0}), "category", false, "scd_type",
                     int64_t{0}, "device_type", NewList(pyjson::List{Value(1)})}));
  session->status = O({"comparison", O({"signals", list})});
  w = rig.Call(Req("GET", "/c"), "/api/v1/live/{key}/comparison", {{"key", "r1"}});
  EXPECT_EQ(w.status(), 200);
  w = rig.Call(Req("GET", "/c"), "/api/v1/live/{key}/comparison.csv", {{"key", "r1"}});
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(),
            "reference,fc,result,scd_type,device_type\r\n"
            "\"LD0/a,b\",ST,missing,BOOLEAN,\r\n"
            "\"q\"\"x\",0,False,,[1]\r\n");
  EXPECT_EQ(*w.headers().Get("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(*w.headers().Get("Content-Disposition"),
            R"(attachment; filename="Bay \"1\";x-scd-vs-device.csv")");
  // An IED without a name, and an empty list.
  rig.ieds["r2"] = O({"id", "r2"});
  rig.live->sessions["r2"] = std::make_shared<FakeSession>();
  rig.live->sessions["r2"]->status = O({"comparison", O({"signals", NewList()})});
  w = rig.Call(Req("GET", "/c"), "/api/v1/live/{key}/comparison.csv", {{"key", "r2"}});
  EXPECT_EQ(w.body(), "reference,fc,result,scd_type,device_type\r\n");
  EXPECT_EQ(*w.headers().Get("Content-Disposition"), "attachment; filename=None-scd-vs-device.csv");
  // A session of an IED the project no longer has.
  rig.live->sessions["gone"] = rig.live->sessions["r2"];
  w = rig.Call(Req("GET", "/c"), "/api/v1/live/{key}/comparison.csv", {{"key", "gone"}});
  EXPECT_EQ(w.body(), R"({"code":"not_found","details":[],"error":"Unknown IED"})" "\n");
  // Controls before the check.
  w = rig.Call(Req("GET", "/c"), "/api/v1/live/{key}/controls", {{"key", "r1"}});
  EXPECT_EQ(w.body(), R"({"error":"The command check is ready after Trevalinor has connected to the device"})" "\n");
}

// A comparison keeps a device's many points beyond its SCD compactly, and every reader of it
// reads them so: the JSON and CSV answers (byte for byte what the rows as objects give), the
// station health's model rows and what the session is charged for them. None of them makes the
// rows into a list of objects, which would cost several times what was charged.
TEST(LiveapiRoutes, EveryReaderOfAComparisonLeavesItsRowsCompact) {
  std::string leaves;
  for (int i = 0; i < 3000; ++i) {
    leaves += fmt::format(R"({}{{"ref":"LD0/GGIO1.ST({}).q","fc":"ST","mms_type":{}}})",
                          i ? "," : "", i, i % 20);
  }
  leaves += R"(,{"ref":"LD0/X.a","fc":"ST","mms_type":2})";
  const std::string answer =
      R"({"devices":[{"name":"LD0","nodes":[{"name":"X","leaves":[)" + leaves +
      R"(],"dataset_members":{"ds":{"members":)"
      R"(["LD0/X.a[ST]","LD0/X.new,1[ST]","LD0/X.b[ST]"]}}}]}]})";
  Rig rig;
  ObjectPtr ied = rig.ieds["r1"];
  ied->Set("datasets", pyjson::Decode(R"([{"ref":"LD0/X$ds","fcda_refs":["LD0/X.a"]}])"));
  const ObjectPtr compact = acquisition::livedom::Compare(ied.get(), pyjson::Decode(answer));
  // The same comparison with its lists made into values, as it was always held.
  const ObjectPtr made = acquisition::livedom::Compare(ied.get(), pyjson::Decode(answer));
  ASSERT_EQ(pyv::GetList(made, "signals").size(), 3003u);
  for (const Value& d : pyv::GetList(made, "datasets")) pyv::GetList(d.GetObject(), "extra");

  auto serve = [&](const ObjectPtr& comparison, const std::string& route) {
    rig.live->sessions["r1"] = std::make_shared<FakeSession>();
    rig.live->sessions["r1"]->status = O({"state", "live", "comparison", comparison});
    return rig.Call(Req("GET", "/c"), route, {{"key", "r1"}}).body();
  };
  const size_t charged = acquisition::livedom::DeviceBytes(*compact);
  const uint64_t made_before = pyjson::LazyList::MadeCount();
  const std::string json = serve(compact, "/api/v1/live/{key}/comparison");
  const std::string csv = serve(compact, "/api/v1/live/{key}/comparison.csv");
  const pyjson::ListPtr health = acquisition::health::ModelRows(compact.get(), "now");
  EXPECT_EQ(pyjson::LazyList::MadeCount(), made_before) << "a reader made the rows into objects";
  EXPECT_EQ(acquisition::livedom::DeviceBytes(*compact), charged);

  EXPECT_EQ(json, serve(made, "/api/v1/live/{key}/comparison"));
  EXPECT_EQ(csv, serve(made, "/api/v1/live/{key}/comparison.csv"));
  EXPECT_EQ(pyjson::Compact(health),
            pyjson::Compact(acquisition::health::ModelRows(made.get(), "now")));
  EXPECT_NE(csv.find("\r\nLD0/GGIO1.ST(2999).q,ST,extra_on_device,,MMS type 19\r\n"),
            std::string::npos);
  EXPECT_NE(json.find(R"("extra":["LD0/X.b","LD0/X.new,1"])"), std::string::npos);
  EXPECT_NE(pyjson::Compact(health).find("0 missing and 2 extra on the device"), std::string::npos);
}

std::string Refs(size_t n) {
  std::string out = R"({"refs":[)";
  for (size_t i = 0; i < n; ++i) out += (i ? ",\"" : "\"") + std::string("LD0/X.a") + "\"";
  return out + "]}";
}

// A body declared larger than the area reads (64 MiB) is answered 413 with httpapi's text at
// once, before any of it is read; the lenient reader never turns it into an empty body.
TEST(LiveapiRoutes, BodiesAboveTheLimitAre413) {
  Rig rig;
  rig.live->sessions["r1"] = std::make_shared<FakeSession>();
  for (int64_t declared : {httpapi::kMaxAreaBodyBytes + 1, int64_t{1} << 30}) {
    auto r = Req("POST", "/r", R"({"refs":["LD0/X.a"]})");
    r.content_length = declared;
    auto w = rig.Call(std::move(r), "/api/v1/live/{key}/read", {{"key", "r1"}});
    EXPECT_EQ(w.status(), 413) << declared;
    EXPECT_EQ(w.body(), "{\"error\":\"The data value transmitted exceeds the capacity limit.\"}\n");
  }
  auto r = Req("POST", "/r", "{}");
  r.content_length = httpapi::kMaxAreaBodyBytes + 1;
  EXPECT_THROW(detail::SilentJSON(r), httpapi::HTTPError);
}

TEST(LiveapiRoutes, Read) {
  Rig rig;
  auto session = std::make_shared<FakeSession>();
  rig.live->sessions["r1"] = session;
  rig.values->values["LD0/X.a"] = true;
  rig.values->values["LD0/unknown"] = int64_t{5};
  const std::string p = "/api/v1/live/{key}/read";
  EXPECT_EQ(rig.Call(Req("POST", "/r", Refs(500)), p, {{"key", "r1"}}).status(), 200);
  auto w = rig.Call(Req("POST", "/r", Refs(501)), p, {{"key", "r1"}});
  EXPECT_EQ(w.body(), R"({"error":"Send between 1 and 500 references to read"})" "\n");
  EXPECT_EQ(rig.Call(Req("POST", "/r", R"({"refs":[]})"), p, {{"key", "r1"}}).status(), 400);
  EXPECT_EQ(rig.Call(Req("POST", "/r", R"({"refs":"LD0/X.a"})"), p, {{"key", "r1"}}).status(), 400);
  EXPECT_EQ(rig.Call(Req("POST", "/r", "[1]"), p, {{"key", "r1"}}).body(),
            R"({"error":"The request body must be a JSON object"})" "\n");
  EXPECT_EQ(rig.Call(Req("POST", "/r", R"({"refs":["LD0/X.a",{"x":1}]})"), p, {{"key", "r1"}}).body(),
            R"({"error":"A reference to read must be a text"})" "\n");
  session->reads.clear();
  w = rig.Call(Req("POST", "/r", R"({"refs":["LD0/X.b","LD0/unknown",7,null,"LD0/X.a","LD0/X.a"]})"),
               p, {{"key", "r1"}});
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(session->reads, (std::vector<std::string>{R"({"ref":"LD0/X.b","fc":null} live_poll)",
                                                       R"({"ref":"LD0/X.a","fc":"ST"} live_poll)",
                                                       R"({"ref":"LD0/X.a","fc":"ST"} live_poll)"}));
  EXPECT_EQ(w.body(),
            R"({"errors":{"LD0/X.a":"bad"},"values":{"LD0/X.a":{"live_state":"fresh","value":true},"LD0/unknown":{"live_state":"fresh","value":5}}})"
            "\n");
  // An unknown IED is refused before any read; an IED without a value table has no values.
  EXPECT_EQ(rig.Call(Req("POST", "/r", Refs(1)), p, {{"key", "zz"}}).status(), 400);
  rig.live->sessions["s1"] = session;
  w = rig.Call(Req("POST", "/r", Refs(1)), p, {{"key", "s1"}});
  EXPECT_EQ(w.body(), R"({"errors":{"LD0/X.a":"bad"},"values":{}})" "\n");
}

TEST(LiveapiRoutes, OperateAndCommandFlags) {
  Rig rig;
  const std::string p = "/api/v1/live/{key}/operate";
  for (std::string confirm : {R"("true")", "1"}) {
    auto w = rig.Call(Req("POST", "/o", R"({"ref":"LD0/CSWI1.Pos","value":true,"confirm":)" + confirm + "}"),
                      p, {{"key", "r1"}});
    EXPECT_EQ(w.body(), R"({"error":"Confirm the command first"})" "\n") << confirm;
  }
  auto w = rig.Call(Req("POST", "/o", R"({"ref":"LD0/CSWI1.Pos","value":true,"confirm":true})"), p,
                    {{"key", "r1"}});
  EXPECT_EQ(w.body(), R"({"error":"Bay \"1\";x is not connected; press Run and wait until it shows Live"})" "\n");
  EXPECT_EQ(rig.control->calls, 0);
  w = rig.Call(Req("POST", "/o", R"({"action":"cancel","ref":"LD0/CSWI1.Pos","selected":1,"options":{"or_cat":"x"}})"),
               "/api/v1/live/{key}/command", {{"key", "r1"}});
  EXPECT_EQ(w.status(), 400);
  w = rig.Call(Req("POST", "/o", R"({"action":"select","ref":"LD0/CSWI1.Pos","confirm":"true"})"),
               "/api/v1/live/{key}/command", {{"key", "r1"}});
  EXPECT_EQ(w.body(), R"({"error":"Confirm the command first"})" "\n");
}

TEST(LiveapiRoutes, OperateTimeoutIs503) {
  Rig rig;
  struct Live : realcmd::Session {
    std::pair<Value, bool> ReadOne(const std::string&, const std::string&) override {
      return {Value(), false};
    }
    std::string State() override { return "live"; }
  };
  auto session = std::make_shared<Live>();
  auto area_commands = std::make_shared<realcmd::Service>();
  // Rebuild the area with a live session for the command service.
  Deps deps;
  deps.live = rig.live;
  deps.find_ied = [&](const std::string& id) { return rig.ieds.at(id); };
  area_commands->FindIED = deps.find_ied;
  area_commands->Sessions = [&](const std::string&) -> realcmd::SessionPtr { return session; };
  area_commands->Control = rig.control;
  area_commands->Typed = rig.control;
  deps.commands = area_commands;
  rig.control->answer = []() -> ObjectPtr { throw native::TimeoutError("operate"); };
  rig.area = std::make_unique<Area>(deps);
  rig.routes = rig.area->Routes();
  auto w = rig.Call(Req("POST", "/o", R"({"ref":"LD0/CSWI1.Pos","value":true,"confirm":true})"),
                    "/api/v1/live/{key}/operate", {{"key", "r1"}});
  EXPECT_EQ(w.status(), 503);
}

TEST(LiveapiRoutes, SignalsWithLiveValues) {
  Rig rig;
  rig.values->values["LD0/X.a"] = false;
  rig.values->values["LD0/X.q"] = int64_t{0};
  const std::string p = "/api/v1/ieds/{ied_id}/signals";
  auto r = Req("GET", "/s?q=x.a&near=x");
  auto w = rig.Call(r, p, {{"ied_id", "r1"}});
  EXPECT_EQ(w.status(), 200);
  auto body = pyjson::Decode(w.body()).AsObject();
  auto item = (*body->Find("items")->AsList())[0].AsObject();
  EXPECT_EQ(item->Find("live_state")->AsString(), "fresh");
  EXPECT_FALSE(item->Find("value")->AsBool());
  EXPECT_EQ(item->Find("quality")->AsInt(), 0);
  // Without a value table: the stored search, nothing overlaid.
  w = rig.Call(Req("GET", "/s?q=x.a"), p, {{"ied_id", "s1"}});
  item = (*pyjson::Decode(w.body()).AsObject()->Find("items")->AsList())[0].AsObject();
  EXPECT_FALSE(item->Has("live_state"));
  EXPECT_FALSE(item->Has("value"));
  w = rig.Call(Req("GET", "/s?offset=abc"), p, {{"ied_id", "r1"}});
  EXPECT_EQ(w.body(), R"({"error":"invalid literal for int() with base 10: 'abc'"})" "\n");
  w = rig.Call(Req("GET", "/s?report=zz"), p, {{"ied_id", "r1"}});
  EXPECT_EQ(w.body(), R"({"code":"validation","details":[],"error":"Unknown report reference"})" "\n");
  EXPECT_EQ(rig.Call(Req("GET", "/s"), p, {{"ied_id", "zz"}}).status(), 400);
}

TEST(LiveapiRoutes, TestModeBodies) {
  Rig rig;
  const std::string p = "/api/v1/ieds/{key}/test-mode";
  EXPECT_EQ(rig.Call(Req("PUT", "/t", ""), p, {{"key", "s1"}}).status(), 200);
  EXPECT_EQ(rig.Call(Req("PUT", "/t", "[]"), p, {{"key", "s1"}}).status(), 200);
  EXPECT_EQ(rig.Call(Req("PUT", "/t", "[1]"), p, {{"key", "s1"}}).body(), kGeneric);
  EXPECT_EQ(rig.test_modes, (std::vector<std::string>{"s1 {}", "s1 {}", "s1 [1]"}));
}

}  // namespace
}  // namespace liveapi
