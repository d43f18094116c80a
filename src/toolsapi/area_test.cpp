#include "toolsapi/area.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "apperr/error.h"
#include "httpapi/http.h"
#include "runtime/pyval/pyval.h"
#include "toolsapi/test_fakes.h"

namespace toolsapi {
namespace {

using pyjson::Compact;
using runtime::pyval::Obj;

std::vector<std::string> calls;

void Call(std::string text) { calls.push_back(std::move(text)); }

class FakeExplorer : public Explorer {
 public:
  ObjectPtr status = Obj({"state", "disconnected", "host", ""});
  ObjectPtr Warm() override { return status; }
  ObjectPtr ConnectThrough(const Value& host, const Value& port, const std::string& local) override {
    Call("Connect|" + Compact(host) + "|" + Compact(port) + "|" + local);
    return status;
  }
  ObjectPtr Disconnect() override { return status; }
  ObjectPtr Status() override { return status; }
  ObjectPtr Activity() override {
    return Obj({"state", "connected", "host", "h", "polling", true, "watched", 2});
  }
  Value Devices() override { return pyjson::NewList({Value("LD0")}); }
  Value Nodes(const std::string& device) override {
    Call("Nodes|" + device);
    return pyjson::NewList();
  }
  ObjectPtr Node(const std::string& ref) override { return Obj({"ref", ref}); }
  ObjectPtr Read(const List& items) override {
    Call("Read|" + Compact(pyjson::NewList(items)));
    return pyjson::NewObject();
  }
  ObjectPtr SetWatch(const List& items, const Value& interval) override {
    Call("SetWatch|" + Compact(pyjson::NewList(items)) + "|" + Compact(interval));
    return status;
  }
  ObjectPtr StartPolling() override {
    Call("Start");
    return status;
  }
  ObjectPtr StopPolling() override {
    Call("Stop");
    return status;
  }
  ObjectPtr Operate(const std::string& ref, const Value& value, const Value& options,
                    bool confirmed) override {
    Call("Operate|" + ref + "|" + Compact(value) + "|" + Compact(options) + "|" +
         (confirmed ? "yes" : "no"));
    return pyjson::NewObject();
  }
  ObjectPtr Command(const std::string& action, const std::string& ref, const std::string& kind,
                    const Value&, const Value&, bool confirmed) override {
    Call("Command|" + action + "|" + ref + "|" + kind + "|" + (confirmed ? "yes" : "no"));
    return pyjson::NewObject();
  }
};

class FakeScanner : public Scanner {
 public:
  ObjectPtr Preview(const Value& range, const Value& port) override {
    Call("Preview|" + Compact(range) + "|" + Compact(port));
    return pyjson::NewObject();
  }
  ObjectPtr Start(const Value&, const Value&) override { return Status(); }
  void StartGroups(const std::string& mode, const std::string& range,
                   const std::vector<tools::scan::Group>& groups, const Value& port) override {
    Call("Groups|" + mode + "|" + range + "|" + std::to_string(groups.size()) + "|" +
         Compact(port));
  }
  ObjectPtr Stop() override { return Status(); }
  ObjectPtr Status() override { return Obj({"state", "scanning"}); }
  Snap Snapshot() override { return {"scanning", Value(3), Value(10)}; }
};

class FakeMemory : public Memory {
 public:
  ObjectPtr find = pyjson::NewObject();
  ObjectPtr Get() override { return Obj({"explorer", pyjson::NewObject(), "find", find}); }
  ObjectPtr Update(const std::string& section, const pyjson::Object& changes) override {
    Call("Update|" + section + "|" + changes.MarshalJSON());
    if (section == "find") {
      for (const auto& e : changes.entries()) find->Set(e.key, e.value);
    }
    return find;
  }
};

testing::Calls gateway_calls;

class FakeGateway : public testing::FakeGateway {
 public:
  FakeGateway() : testing::FakeGateway(gateway_calls) {}
};

class FakeMaster : public testing::FakeMaster {
 public:
  FakeMaster() : testing::FakeMaster(gateway_calls) {}
  ObjectPtr Status() override { return Obj({"state", "connected", "host", "h"}); }
};

class FakeProjects : public Projects {
 public:
  Value Gateway() override { return Value(); }
  List IEDs() override { return {}; }
  void SaveGateway(const ObjectPtr&) override {}
  void SaveTestPanel(const pyjson::ListPtr& list) override { Call("SavePanel|" + Compact(list)); }
};

class FakeRuntime : public Runtime {
 public:
  bool running = false;
  int64_t RunningSequences() override { return 4; }
  void Stopped(const std::function<void()>& fn) override {
    Call("Stopped");
    if (running) throw apperr::New("Stop the simulation before editing its structure");
    fn();
  }
};

struct ToolsRoutes : ::testing::Test {
  std::shared_ptr<FakeExplorer> explorer = std::make_shared<FakeExplorer>();
  std::shared_ptr<FakeScanner> scanner = std::make_shared<FakeScanner>();
  std::shared_ptr<FakeMemory> memory = std::make_shared<FakeMemory>();
  std::shared_ptr<FakeGateway> gateway = std::make_shared<FakeGateway>();
  std::shared_ptr<FakeMaster> master = std::make_shared<FakeMaster>();
  std::shared_ptr<FakeProjects> projects = std::make_shared<FakeProjects>();
  std::shared_ptr<FakeRuntime> runtime = std::make_shared<FakeRuntime>();
  std::vector<tools::scan::Card> cards;
  std::vector<api::Route> routes;

  void SetUp() override {
    calls.clear();
    Deps deps{explorer, scanner, memory, gateway, master, projects, runtime,
              [this](bool refresh) {
                Call(refresh ? "Cards|fresh" : "Cards|cached");
                return cards;
              },
              nullptr, nullptr};
    routes = Area(deps).Routes();
  }

  httpapi::Recorder Do(const std::string& method, const std::string& target,
                       std::string body = "", const char* type = "application/json") {
    return testing::Serve(routes, method, target, std::move(body), type);
  }
};

TEST_F(ToolsRoutes, RouteTableOrderAndPolledMarks) {
  std::vector<std::string> got;
  for (const auto& r : routes) got.push_back(r.method + " " + r.pattern + (r.polled ? " *" : ""));
  std::vector<std::string> want = {
      "GET /api/v1/tools/explorer *", "POST /api/v1/tools/explorer/connect",
      "POST /api/v1/tools/explorer/disconnect", "GET /api/v1/tools/explorer/devices",
      "GET /api/v1/tools/explorer/nodes", "GET /api/v1/tools/explorer/node",
      "POST /api/v1/tools/explorer/read", "PUT /api/v1/tools/explorer/watch",
      "POST /api/v1/tools/explorer/polling", "GET /api/v1/tools/explorer/watch.csv",
      "POST /api/v1/tools/explorer/operate", "POST /api/v1/tools/explorer/command",
      "GET /api/v1/activity *", "GET /api/v1/tools/memory", "PUT /api/v1/tools/memory/find",
      "POST /api/v1/tools/scan/preview", "POST /api/v1/tools/scan/start",
      "POST /api/v1/tools/scan/stop", "GET /api/v1/tools/scan *",
      "GET /api/v1/tools/scan/networks", "POST /api/v1/tools/scan/network",
      "POST /api/v1/tools/scan/plan", "POST /api/v1/tools/scan/range",
      "GET /api/v1/tools/gateway *", "GET /api/v1/tools/gateway/config",
      "PUT /api/v1/tools/gateway/config", "POST /api/v1/tools/gateway/start",
      "POST /api/v1/tools/gateway/stop", "POST /api/v1/tools/gateway/command",
      "GET /api/v1/tools/gateway/traffic *", "GET /api/v1/tools/gateway/commands *",
      "POST /api/v1/tools/gateway/role", "GET /api/v1/tools/gateway/points *",
      "PUT /api/v1/tools/gateway/points", "POST /api/v1/tools/gateway/propose",
      "GET /api/v1/tools/gateway/points.csv", "POST /api/v1/tools/gateway/points.csv",
      "POST /api/v1/tools/gateway/points/new", "PUT /api/v1/tools/gateway/points/value",
      "GET /api/v1/tools/gateway/types", "POST /api/v1/tools/gateway/candidates",
      "POST /api/v1/tools/gateway/points/from-ied", "POST /api/v1/tools/gateway/points/rows",
      "GET /api/v1/tools/gateway/points.xlsx", "POST /api/v1/tools/gateway/points.xlsx",
      "GET /api/v1/tools/master *", "GET /api/v1/tools/master/config",
      "PUT /api/v1/tools/master/config", "POST /api/v1/tools/master/connect",
      "POST /api/v1/tools/master/disconnect", "POST /api/v1/tools/master/interrogate",
      "POST /api/v1/tools/master/command", "GET /api/v1/tools/master/cyclic",
      "POST /api/v1/tools/master/cyclic", "POST /api/v1/tools/master/cyclic/stop",
      "GET /api/v1/tools/master/traffic *", "GET /api/v1/tools/master/commands *",
      "GET /api/v1/tools/master/points *", "PUT /api/v1/tools/master/selection",
      "PUT /api/v1/tools/master/label", "GET /api/v1/tools/master/points.csv",
      "POST /api/v1/tools/master/labels.csv", "PUT /api/v1/tools/master/ranges",
      "PUT /api/v1/tools/master/routes", "POST /api/v1/tools/master/probe",
      "POST /api/v1/tools/master/probe/stop", "POST /api/v1/tools/master/probe/ranges",
      "GET /api/v1/tools/master/list", "PUT /api/v1/tools/master/list",
      "PUT /api/v1/tools/master/list/check-ied", "POST /api/v1/tools/master/list/new",
      "POST /api/v1/tools/master/list/copy-gateway",
      "POST /api/v1/tools/master/list/from-received", "GET /api/v1/tools/master/list/compare",
      "POST /api/v1/tools/master/list/rows", "GET /api/v1/tools/master/list.xlsx",
      "POST /api/v1/tools/master/list.xlsx", "GET /api/v1/tools/master/list.csv",
      "PUT /api/v1/project/test-panel", "POST /api/v1/traces/preview"};
  EXPECT_EQ(got, want);
  // Without services only the activity feed and the trace preview remain.
  auto bare = Area(Deps{}).Routes();
  ASSERT_EQ(bare.size(), 2u);
  EXPECT_EQ(bare[0].pattern, "/api/v1/activity");
  EXPECT_EQ(bare[1].pattern, "/api/v1/traces/preview");
}

TEST_F(ToolsRoutes, ActivityAndRoleLocks) {
  struct Case {
    const char* name;
    ObjectPtr gateway;
    bool master_busy;
    std::string locks;
  } cases[] = {
      {"idle", Obj({"state", "stopped"}), false, ""},
      {"gateway running", Obj({"state", "running", "role", "gateway"}), false,
       "{\"converter\":\"Stop the gateway and disconnect the master before switching to Protocol "
       "converter\"}"},
      {"converter, master busy", Obj({"state", "stopped", "role", "converter"}), true,
       "{\"gateway\":\"Stop the protocol converter (gateway and master link) before switching "
       "roles\",\"master\":\"Stop the protocol converter (gateway and master link) before "
       "switching roles\"}"},
  };
  for (const auto& c : cases) {
    gateway->status = c.gateway;
    master->busy = c.master_busy;
    auto w = Do("GET", "/api/v1/activity");
    ASSERT_EQ(w.status(), 200) << c.name;
    ObjectPtr a = pyjson::Decode(w.body()).AsObject();
    const Value* locks = a->Find("role_locks");
    EXPECT_EQ(locks ? Compact(*locks) : "", c.locks) << c.name;
  }
  gateway->status = Obj({"state", "running", "protocol", "iec104", "opened", Obj({"port", 2404}),
                         "clients", pyjson::NewList({Value(1), Value(2)})});
  ObjectPtr a = pyjson::Decode(Do("GET", "/api/v1/activity").body()).AsObject();
  EXPECT_EQ(Compact(*a->Find("gateway")),
            "{\"clients\":2,\"port\":2404,\"protocol\":\"iec104\",\"state\":\"running\"}");
  EXPECT_EQ(Compact(*a->Find("master")),
            "{\"host\":\"h\",\"points\":null,\"protocol\":null,\"state\":\"connected\"}");
  EXPECT_EQ(Compact(*a->Find("scan")), "{\"probed\":3,\"state\":\"scanning\",\"total\":10}");
  EXPECT_EQ(a->Find("sequences")->AsInt(), 4);

  // Absent services in their idle forms.
  auto bare = Area(Deps{}).Routes();
  httpapi::Recorder w;
  auto r = httpapi::NewRequest("GET", "/api/v1/activity");
  bare[0].handler(w, r);
  EXPECT_EQ(w.body(),
            "{\"explorer\":{\"host\":\"\",\"polling\":false,\"state\":\"disconnected\",\"watched\":"
            "0},\"gateway\":{\"clients\":0,\"port\":null,\"protocol\":null,\"state\":\"stopped\"},"
            "\"master\":{\"host\":\"\",\"points\":0,\"protocol\":\"\",\"state\":\"disconnected\"},"
            "\"scan\":{\"probed\":0,\"state\":\"idle\",\"total\":0},\"sequences\":0}\n");
}

TEST_F(ToolsRoutes, FindChoiceLength) {
  std::string ok(199, 'a');
  ok += "\xC3\xA9";  // 200 code points, 201 bytes
  EXPECT_EQ(Do("PUT", "/api/v1/tools/memory/find", Compact(Obj({"choice", ok}))).status(), 200);
  auto w = Do("PUT", "/api/v1/tools/memory/find", Compact(Obj({"choice", ok + "b"})));
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body(), "{\"error\":\"Send the chosen network as text\"}\n");
  EXPECT_EQ(Do("PUT", "/api/v1/tools/memory/find", "{\"choice\":1}").status(), 400);
  EXPECT_EQ(calls.size(), 1u);
}

TEST_F(ToolsRoutes, PanelSave) {
  auto w = Do("PUT", "/api/v1/project/test-panel", "[]");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "{\"ok\":true}\n");
  EXPECT_EQ(calls, (std::vector<std::string>{"Stopped", "SavePanel|[]"}));

  // The running simulation's refusal comes first, even for a body of the wrong type.
  runtime->running = true;
  calls.clear();
  w = Do("PUT", "/api/v1/project/test-panel", "[]", "text/plain");
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body(),
            "{\"code\":\"validation\",\"details\":[],\"error\":\"Stop the simulation before "
            "editing its structure\"}\n");
  EXPECT_EQ(calls, (std::vector<std::string>{"Stopped"}));

  runtime->running = false;
  w = Do("PUT", "/api/v1/project/test-panel", "[]", "text/plain");
  EXPECT_EQ(w.status(), 415);
  w = Do("PUT", "/api/v1/project/test-panel", "[", "application/json");
  EXPECT_EQ(w.status(), 400);
  w = Do("PUT", "/api/v1/project/test-panel", "{\"a\":1}");
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(calls.size(), 4u);  // nothing saved
}

// A body of unknown length that yields `size` bytes, none of them held in advance.
class Endless : public httpapi::Body {
 public:
  explicit Endless(size_t size) : left_(size) {}
  size_t Read(char* dst, size_t n) override {
    n = std::min(n, left_);
    std::fill_n(dst, n, 'x');
    left_ -= n;
    return n;
  }

 private:
  size_t left_;
};

std::string Form(const std::string& field, const std::string& data) {
  return "--XyZ\r\nContent-Disposition: form-data; name=\"" + field +
         "\"; filename=\"t.csv\"\r\nContent-Type: text/csv\r\n\r\n" + data + "\r\n--XyZ--\r\n";
}

TEST_F(ToolsRoutes, TracePreview) {
  const char* type = "multipart/form-data; boundary=XyZ";
  auto rows = [](int n) {
    std::string text = "\xEF\xBB\xBFt,v\n";
    for (int i = 0; i < n; ++i) text += std::to_string(i) + "," + std::to_string(i * 2) + "\n";
    return text;
  };
  auto w = Do("POST", "/api/v1/traces/preview", Form("file", rows(3)), type);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(),
            "{\"columns\":[\"t\",\"v\"],\"row_count\":3,\"rows\":[[\"0\",\"0\"],[\"1\",\"2\"],[\"2\","
            "\"4\"]]}\n");
  ObjectPtr big = pyjson::Decode(Do("POST", "/api/v1/traces/preview", Form("file", rows(1000)), type)
                                     .body())
                      .AsObject();
  EXPECT_EQ(big->Find("row_count")->AsInt(), 1000);
  EXPECT_EQ(big->Find("rows")->AsList()->size(), 5u);

  // Exactly 5 MB (5,242,880 bytes) of rows 100 bytes long, the last one padded to fit.
  std::string exact = "t,v\n";
  const std::string row = "1," + std::string(97, 'x') + "\n";
  while (exact.size() + 2 * row.size() <= 5242880) exact += row;
  exact += "1," + std::string(5242880 - exact.size() - 3, 'y') + "\n";
  ASSERT_EQ(exact.size(), 5242880u);
  w = Do("POST", "/api/v1/traces/preview", Form("file", exact), type);
  EXPECT_EQ(w.status(), 200) << w.body().substr(0, 200);
  EXPECT_EQ(pyjson::Decode(w.body()).AsObject()->Find("row_count")->AsInt(),
            static_cast<int64_t>(std::count(exact.begin(), exact.end(), '\n')) - 1);
  w = Do("POST", "/api/v1/traces/preview", Form("file", exact + "x"), type);
  EXPECT_EQ(w.body(), "{\"error\":\"CSV trace exceeds 5 MB\"}\n");

  const std::string bad =
      "{\"error\":\"The browser (or proxy) sent a request that this server could not "
      "understand.\"}\n";
  EXPECT_EQ(Do("POST", "/api/v1/traces/preview", Form("upload", rows(3)), type).body(), bad);
  EXPECT_EQ(Do("POST", "/api/v1/traces/preview", "x", "application/json").body(), bad);

  httpapi::Request r = httpapi::NewRequest("POST", "/api/v1/traces/preview", "");
  r.headers.Set("Content-Type", type);
  r.content_length = (int64_t{100} << 20) + 1;
  httpapi::Recorder rec;
  routes.back().handler(rec, r);
  EXPECT_EQ(rec.status(), 413);
  EXPECT_EQ(rec.body(), "{\"error\":\"The data value transmitted exceeds the capacity limit.\"}\n");

  // A body of unknown length is read only up to the limit and answered the same way.
  httpapi::Request endless = httpapi::NewRequest("POST", "/api/v1/traces/preview");
  endless.headers.Set("Content-Type", type);
  endless.content_length = -1;
  endless.body = std::make_shared<Endless>((size_t{100} << 20) + (size_t{1} << 20));
  httpapi::Recorder cut;
  routes.back().handler(cut, endless);
  EXPECT_EQ(cut.status(), 413);
  EXPECT_EQ(cut.body(), rec.body());
}

TEST_F(ToolsRoutes, ExplorerRequestRules) {
  const std::string items_error = "{\"error\":\"Send items as a list of {ref, fc}\"}\n";
  EXPECT_EQ(Do("POST", "/api/v1/tools/explorer/read", "{\"items\":[]}").status(), 200);
  EXPECT_EQ(Do("POST", "/api/v1/tools/explorer/read", "{\"items\":[{\"ref\":\"a\"}]}").body(),
            items_error);
  EXPECT_EQ(Do("POST", "/api/v1/tools/explorer/read", "{\"items\":{}}").body(), items_error);
  Do("PUT", "/api/v1/tools/explorer/watch", "{\"items\":[{\"ref\":\"a\",\"fc\":\"ST\",\"x\":1}]}");
  Do("POST", "/api/v1/tools/explorer/command", "{\"ref\":\"r\",\"action\":\"operate\"}");
  Do("POST", "/api/v1/tools/explorer/command",
     "{\"ref\":\"r\",\"action\":\"select\",\"kind\":5,\"confirm\":true}");
  Do("POST", "/api/v1/tools/explorer/operate", "{\"ref\":\"r\",\"confirm\":\"yes\"}");
  Do("POST", "/api/v1/tools/explorer/polling", "{\"on\":[0]}");
  Do("POST", "/api/v1/tools/explorer/polling", "{}");
  Do("POST", "/api/v1/tools/explorer/connect", "{\"host\":\"10.0.0.5\"}");
  Do("GET", "/api/v1/tools/explorer/nodes");
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "Read|[]",
                       "SetWatch|[{\"ref\":\"a\",\"fc\":\"ST\",\"x\":1}]|null",
                       "Command|operate|r|bool|no",
                       "Command|select|r||yes",
                       "Operate|r|null|null|no",
                       "Start",
                       "Stop",
                       "Connect|\"10.0.0.5\"|102|",
                       "Nodes|",
                   }));
  EXPECT_EQ(Do("POST", "/api/v1/tools/explorer/operate", "{\"ref\":1}").body(),
            "{\"error\":\"Send the control reference, for example LD0/XCBR1.Pos\"}\n");
  EXPECT_EQ(Do("POST", "/api/v1/tools/explorer/command", "{\"ref\":\"r\"}").body(),
            "{\"error\":\"Send the action (select, operate or cancel) and the control "
            "reference\"}\n");
}

TEST_F(ToolsRoutes, WatchCSV) {
  auto w = Do("GET", "/api/v1/tools/explorer/watch.csv");
  EXPECT_EQ(*w.headers().Get("Content-Disposition"), "attachment; filename=watch-device.csv");
  EXPECT_EQ(w.body(), "reference,fc,value,status,read_at_unix\r\n");
  explorer->status = Obj(
      {"host", "10.0.0.5", "watch",
       pyjson::NewList({Value(Obj({"ref", "LD0/X.a", "fc", "ST", "status", "pending", "at",
                                   Value()})),
                        Value(Obj({"ref", "b", "fc", "MX", "text", "1,5", "status", "ok", "at",
                                   1700000000.5}))})});
  w = Do("GET", "/api/v1/tools/explorer/watch.csv");
  EXPECT_EQ(*w.headers().Get("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(*w.headers().Get("Content-Disposition"), "attachment; filename=watch-10-0-0-5.csv");
  EXPECT_EQ(w.body(),
            "reference,fc,value,status,read_at_unix\r\nLD0/X.a,ST,,pending,\r\n"
            "b,MX,\"1,5\",ok,1700000000.5\r\n");
  explorer->status = Obj({"host", "a\"\r\n.b"});
  w = Do("GET", "/api/v1/tools/explorer/watch.csv");
  EXPECT_EQ(*w.headers().Get("Content-Disposition"), "attachment; filename=\"watch-a\\\"__-b.csv\"");
}

tools::scan::Card Card(std::string guid, std::string name, std::string kind, std::string status,
                       std::string ip) {
  return {std::move(guid), std::move(name), std::move(kind), std::move(status), {{ip, 24}}};
}

TEST_F(ToolsRoutes, NetworksAndCards) {
  cards = {Card("g1", "Ethernet", "ethernet", "Up", "192.168.1.5"),
           Card("g2", "Cable out", "ethernet", "Down", "10.1.1.5")};
  auto w = Do("GET", "/api/v1/tools/scan/networks?refresh=true");
  ASSERT_EQ(w.status(), 200) << w.body();
  ObjectPtr a = pyjson::Decode(w.body()).AsObject();
  EXPECT_EQ(calls.front(), "Cards|cached");
  Do("GET", "/api/v1/tools/scan/networks?refresh=1");
  EXPECT_EQ(calls.back(), "Cards|fresh");
  const Value& first = a->Find("networks")->AsList()->front();
  EXPECT_EQ(a->Find("chosen")->AsString(), first.AsObject()->Find("key")->AsString());
  EXPECT_EQ(Compact(a->Find("cards")->AsList()->front()),
            "{\"addresses\":[\"192.168.1.5/24\"],\"guid\":\"g1\",\"kind\":\"ethernet\","
            "\"name\":\"Ethernet\",\"status\":\"Up\",\"usable\":true}");

  // A range search remembers "range", which the next listing chooses.
  calls.clear();
  w = Do("POST", "/api/v1/tools/scan/range", "{\"range\":\" 192.168.1.20-22 \",\"card\":\"g1\"}");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(calls[1], "Groups|range|192.168.1.20-22|1|102");
  a = pyjson::Decode(Do("GET", "/api/v1/tools/scan/networks").body()).AsObject();
  EXPECT_EQ(a->Find("chosen")->AsString(), "range");

  w = Do("POST", "/api/v1/tools/scan/plan", "{\"range\":\"10.9.0.1-3\"}");
  EXPECT_EQ(pyjson::Answer(pyjson::Decode(w.body())),
            "{\"card_name\":\"Specific range\",\"count\":3,\"first\":\"10.9.0.1\",\"last\":"
            "\"10.9.0.3\",\"local\":\"\",\"port\":102}\n");

  // A card that is not connected is refused and not remembered.
  calls.clear();
  w = Do("POST", "/api/v1/tools/explorer/connect", "{\"card\":\"g2\",\"host\":\"10.1.1.9\"}");
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body(), "{\"error\":\"Cable out is not connected. Plug it in or choose another card.\"}\n");
  EXPECT_EQ(calls, (std::vector<std::string>{"Cards|cached"}));
  w = Do("POST", "/api/v1/tools/explorer/connect", "{\"card\":\"g1\",\"host\":\"192.168.1.9\"}");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(calls.back(), "Connect|\"192.168.1.9\"|102|192.168.1.5");
  EXPECT_EQ(Do("POST", "/api/v1/tools/explorer/connect", "{\"card\":1}").body(),
            "{\"error\":\"Send the network card as text\"}\n");
}

TEST_F(ToolsRoutes, NetworkSearchRefusals) {
  cards = {Card("g2", "Cable out", "ethernet", "Down", "10.1.1.5")};
  auto w = Do("POST", "/api/v1/tools/scan/network", "{\"network\":\"nope\"}");
  EXPECT_EQ(w.body(),
            "{\"error\":\"That network is no longer on this PC. Choose another network.\"}\n");
  ObjectPtr a = pyjson::Decode(Do("GET", "/api/v1/tools/scan/networks").body()).AsObject();
  for (const Value& n : *a->Find("networks")->AsList()) {
    if (n.AsObject()->Find("state")->AsString() != "down") continue;
    w = Do("POST", "/api/v1/tools/scan/network",
           Compact(Obj({"network", *n.AsObject()->Find("key")})));
    EXPECT_EQ(w.body(),
              "{\"error\":\"Cable out is not connected. Plug in its cable, then press "
              "Search.\"}\n");
  }
  EXPECT_EQ(Do("POST", "/api/v1/tools/scan/network", "{\"port\":0}").status(), 400);
}

}  // namespace
}  // namespace toolsapi
