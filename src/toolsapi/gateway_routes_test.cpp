#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "httpapi/http.h"
#include "toolsapi/area.h"
#include "toolsapi/routes.h"
#include "toolsapi/test_fakes.h"

namespace toolsapi {
namespace {

using pyjson::Compact;
using pyjson::Decode;
using pyjson::Object;
using testing::Calls;
using testing::Obj;

std::string KeysOf(const Object& o) {
  std::string out;
  for (const auto& k : o.Keys()) out += (out.empty() ? "" : ",") + k;
  return out;
}

class FakeGatewayNetwork : public GatewayNetwork {
 public:
  explicit FakeGatewayNetwork(Calls& c) : calls(c) {}
  Calls& calls;
  ObjectPtr Network() override { return Obj({"choice", "this_pc"}); }
  void SaveNetwork(const std::string& choice, const std::string& allowed) override {
    calls("SaveNetwork|" + choice + "|" + allowed);
    if (choice == "10.9.9.9") {
      throw apperr::ValueError("This PC has no address 10.9.9.9. Choose one from the list.");
    }
  }
  void AddOwnAddress(const std::string& address) override { calls("AddOwn|" + address); }
};

class FakeMasterNetwork : public MasterNetwork {
 public:
  explicit FakeMasterNetwork(Calls& c) : calls(c) {}
  Calls& calls;
  ObjectPtr Network() override { return Obj({"local", ""}); }
  void SaveNetwork(const std::string& local) override { calls("SaveMasterNetwork|" + local); }
  void AddOwnAddress(const std::string& address) override { calls("AddMasterOwn|" + address); }
};

// The gateway routes over fakes: the Manager reads the section the fake project stores.
struct GatewayRoutes : testing::RouteTest {
  void SetUp() override {
    Deps deps = Services();
    deps.gateway_network = std::make_shared<FakeGatewayNetwork>(calls);
    deps.master_network = std::make_shared<FakeMasterNetwork>(calls);
    Compose(deps);
  }
  // The stored section as JSON text.
  std::string Stored() { return Compact(projects->gateway); }
};

TEST(CopyWith, KeepsOrderSharesValuesAndNeverChangesItsInput) {
  ObjectPtr settings = Obj({"k", 12});
  ObjectPtr section = Obj({"role", "gateway", "settings", settings, "unknown", "kept"});
  ObjectPtr replaced = detail::CopyWith(*section, "role", "master");
  ObjectPtr appended = detail::CopyWith(*section, "listen", "network");
  EXPECT_EQ(Compact(replaced), R"({"role":"master","settings":{"k":12},"unknown":"kept"})");
  EXPECT_EQ(Compact(appended),
            R"({"role":"gateway","settings":{"k":12},"unknown":"kept","listen":"network"})");
  EXPECT_EQ(Compact(section), R"({"role":"gateway","settings":{"k":12},"unknown":"kept"})");
  EXPECT_EQ(replaced->Find("settings")->AsObject(), settings);  // shared, not copied
}

TEST_F(GatewayRoutes, LogsAnswerTheNewestEntriesAfterTheNumberAsked) {
  for (int i = 1; i <= 350; ++i) gateway->traffic.Add(Obj({"text", "line " + std::to_string(i)}));
  for (int i = 1; i <= 3; ++i) gateway->commands.Add(Obj({"text", "c"}));
  struct Case {
    std::string target;
    int status;
    size_t entries;
    int64_t first_seq, dropped, last;
  } cases[] = {
      {"/api/v1/tools/gateway/traffic", 200, 300, 51, 50, 350},
      {"/api/v1/tools/gateway/traffic?after=340", 200, 10, 341, 0, 350},
      {"/api/v1/tools/gateway/traffic?after=99999999999999999999999", 200, 0, 0, 0, 350},
      {"/api/v1/tools/gateway/commands?after=-5", 200, 3, 1, 0, 3},
      {"/api/v1/tools/gateway/commands?after=abc", 400, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    auto w = Do("GET", c.target);
    ASSERT_EQ(w.status(), c.status) << c.target;
    ObjectPtr a = Decode(w.body()).AsObject();
    if (c.status != 200) {
      EXPECT_EQ(a->Find("error")->AsString(), "invalid literal for int() with base 10: 'abc'");
      continue;
    }
    const List& entries = *a->Find("entries")->AsList();
    ASSERT_EQ(entries.size(), c.entries) << c.target;
    if (!entries.empty()) {
      EXPECT_EQ(entries.front().AsObject()->Find("seq")->AsInt(), c.first_seq) << c.target;
    }
    EXPECT_EQ(a->Find("dropped")->AsInt(), c.dropped) << c.target;
    EXPECT_EQ(a->Find("last")->AsInt(), c.last) << c.target;
  }
}

TEST_F(GatewayRoutes, SettingsViewOfTheDefaultAndOfAStoredSection) {
  ObjectPtr view = Decode(Do("GET", "/api/v1/tools/gateway/config").body()).AsObject();
  EXPECT_EQ(Compact(*view->Find("protocol")), "\"iec104\"");
  EXPECT_EQ(Compact(*view->Find("listen")), "\"this_pc\"");
  EXPECT_EQ(KeysOf(*view->Find("settings")->AsObject()), "dnp3,iec104,modbus");  // sorted
  EXPECT_EQ(Compact(*view->Find("real_commands")), "true");
  EXPECT_EQ(Compact(*view->Find("auto_start")), "false");

  projects->gateway = Obj({"listen", "network", "real_commands", 0});
  EXPECT_EQ(Do("GET", "/api/v1/tools/gateway/config").body(),
            "{\"auto_start\":false,\"listen\":\"network\",\"protocol\":null,\"real_commands\":0,"
            "\"settings\":null}\n");
}

TEST_F(GatewayRoutes, SettingsSaveChecksInOrderAndKeepsWhatItDoesNotChange) {
  projects->gateway = Decode(R"({"role":"gateway","protocol":"iec104","extra":{"a":1},
    "settings":{"iec104":{"k":12},"modbus":{"unit_id":3}},"real_commands":false})");
  const std::string before = Stored();
  struct Refusal {
    const char* name;
    std::string state, body, error;
    int status = 400;
  } refusals[] = {
      {"running, before the protocol is read", "running", R"({"protocol":"IEC104"})",
       "Stop the gateway before changing its settings"},
      {"capitals", "stopped", R"({"protocol":"IEC104"})",
       "Choose IEC 104 (iec104), Modbus TCP (modbus) or DNP3 (dnp3)"},
      {"no protocol", "stopped", R"({})",
       "Choose IEC 104 (iec104), Modbus TCP (modbus) or DNP3 (dnp3)"},
      {"listen elsewhere", "stopped", R"({"protocol":"dnp3","listen":"lan"})",
       "Choose 'This PC only' or 'All network adapters'"},
      {"listen as a list", "stopped", R"({"protocol":"dnp3","listen":[]})",
       "The server encountered an internal error and was unable to complete your request. "
       "Either the server is overloaded or there is an error in the application.",
       500},
      {"real_commands 1", "stopped", R"({"protocol":"dnp3","real_commands":1})",
       "Commands to real IEDs are on or off"},
      {"not an object", "stopped", "[]", "Send a JSON object"},
  };
  for (const auto& c : refusals) {
    gateway->state = c.state;
    auto w = Do("PUT", "/api/v1/tools/gateway/config", c.body);
    EXPECT_EQ(w.status(), c.status) << c.name;
    EXPECT_EQ(Decode(w.body()).AsObject()->Find("error")->AsString(), c.error) << c.name;
  }
  EXPECT_TRUE(calls.list.empty());
  EXPECT_EQ(Stored(), before);

  // dnp3 without "listen" or "real_commands": "this_pc" stored, the stored false kept, the other
  // protocols' settings and the unknown key left in place.
  gateway->state = "stopped";
  auto w = Do("PUT", "/api/v1/tools/gateway/config", R"({"protocol":"dnp3"})");
  ASSERT_EQ(w.status(), 200) << w.body();
  ObjectPtr stored = projects->gateway.AsObject();
  EXPECT_EQ(KeysOf(*stored), "role,protocol,extra,settings,real_commands,listen");
  EXPECT_EQ(Compact(*stored->Find("protocol")), "\"dnp3\"");
  EXPECT_EQ(Compact(*stored->Find("listen")), "\"this_pc\"");
  EXPECT_EQ(Compact(*stored->Find("real_commands")), "false");
  const Object& settings = *stored->Find("settings")->AsObject();
  EXPECT_EQ(KeysOf(settings), "iec104,modbus,dnp3");
  EXPECT_EQ(Compact(*settings.Find("iec104")), R"({"k":12})");
  EXPECT_EQ(Compact(*settings.Find("dnp3")), Compact(gateway::ValidateSettings("dnp3", Value())));
  EXPECT_EQ(pyjson::Decode(w.body()).AsObject()->Find("protocol")->AsString(), "dnp3");

  // Neither the body nor the section holds real_commands: true is stored.
  projects->gateway = Obj({"protocol", "iec104"});
  ASSERT_EQ(Do("PUT", "/api/v1/tools/gateway/config",
               R"({"protocol":"modbus","listen":"network","settings":{}})")
                .status(),
            200);
  EXPECT_EQ(Compact(*projects->gateway.AsObject()->Find("real_commands")), "true");
  EXPECT_EQ(Compact(*projects->gateway.AsObject()->Find("listen")), "\"network\"");
  ASSERT_EQ(
      Do("PUT", "/api/v1/tools/gateway/config", R"({"protocol":"modbus","real_commands":false})")
          .status(),
      200);
  EXPECT_EQ(Compact(*projects->gateway.AsObject()->Find("real_commands")), "false");

  // A failed store answers its own error.
  projects->fail_save = true;
  w = Do("PUT", "/api/v1/tools/gateway/config", R"({"protocol":"modbus"})");
  EXPECT_EQ(w.status(), 503);
}

TEST_F(GatewayRoutes, RoleMatrix) {
  const std::string to_converter =
      "Stop the gateway and disconnect the master before switching to Protocol converter";
  const std::string from_converter =
      "Stop the protocol converter (gateway and master link) before switching roles";
  struct Case {
    Value stored;  // null: no role key
    bool running, busy;
    std::string role;
    std::string error;  // empty: accepted
  } cases[] = {
      {Value(), true, false, "master", ""},
      {Value(), true, false, "converter", to_converter},
      {Value("master"), false, true, "converter", to_converter},
      {Value("master"), false, true, "gateway", ""},
      {Value("converter"), false, true, "gateway", from_converter},
      {Value("converter"), true, false, "master", from_converter},
      {Value("converter"), true, true, "converter", ""},
      {Value("converter"), false, false, "gateway", ""},
      {Value(5), true, false, "gateway", ""},  // a role that is no text counts as ""
      {Value(), false, false, "Gateway",
       "Choose Station gateway (gateway), SCADA master (master) or Protocol converter "
       "(converter)"},
  };
  for (const auto& c : cases) {
    projects->gateway = Obj({"protocol", "modbus"});
    if (!c.stored.IsNull()) projects->gateway.AsObject()->Set("role", c.stored);
    gateway->state = c.running ? "running" : "stopped";
    master->busy = c.busy;
    auto w = Do("POST", "/api/v1/tools/gateway/role", Compact(Obj({"role", c.role})));
    std::string name = Compact(c.stored) + " -> " + c.role;
    if (c.error.empty()) {
      EXPECT_EQ(w.status(), 200) << name;
      EXPECT_EQ(w.body(), "{\"role\":\"" + c.role + "\"}\n") << name;
      EXPECT_EQ(Compact(*projects->gateway.AsObject()->Find("role")), "\"" + c.role + "\"");
      EXPECT_EQ(projects->gateway.AsObject()->Keys().front(), "protocol") << name;
    } else {
      EXPECT_EQ(w.status(), 400) << name;
      EXPECT_EQ(Decode(w.body()).AsObject()->Find("error")->AsString(), c.error) << name;
    }
  }
}

TEST_F(GatewayRoutes, ManualCommandNeedsConfirmationAndAValueTheKindTakes) {
  const std::string shape = "Send point_id and value (true = ON / close, false = OFF / open)";
  struct Case {
    const char* name;
    const char* kind;  // the looked-up point's kind; null: no such point
    std::string body;
    std::string error;  // empty: sent
  } cases[] = {
      {"confirm 1", "command_single", R"({"confirm":1,"point_id":"p","value":true})",
       "Confirm the command first"},
      {"confirm text", "command_single", R"({"confirm":"true","point_id":"p","value":true})",
       "Confirm the command first"},
      {"higher on a single", "command_single",
       R"({"confirm":true,"point_id":"p","value":"higher"})", shape},
      {"true on a single", "command_single", R"({"confirm":true,"point_id":"p","value":true})", ""},
      {"higher on a step", "command_step", R"({"confirm":true,"point_id":"p","value":"higher"})",
       ""},
      {"a number on a set point", "command_setpoint",
       R"({"confirm":true,"point_id":"p","value":12.5})", ""},
      {"a number on a single", "command_single", R"({"confirm":true,"point_id":"p","value":1})",
       shape},
      {"unknown point with a boolean", nullptr, R"({"confirm":true,"point_id":"p","value":false})",
       ""},
      {"id no text", "command_single", R"({"confirm":true,"point_id":7,"value":true})", shape},
  };
  for (const auto& c : cases) {
    calls.list.clear();
    gateway->point = c.kind ? Obj({"id", "p", "kind", c.kind}) : nullptr;
    auto w = Do("POST", "/api/v1/tools/gateway/command", c.body);
    if (c.error.empty()) {
      EXPECT_EQ(w.status(), 200) << c.name;
      EXPECT_EQ(w.body(), "{\"ok\":false,\"reason\":\"no such point\"}\n") << c.name;
      EXPECT_EQ(calls.list.back().rfind("Send|p|", 0), 0u) << c.name;
    } else {
      EXPECT_EQ(w.status(), 400) << c.name;
      EXPECT_EQ(Decode(w.body()).AsObject()->Find("error")->AsString(), c.error) << c.name;
      EXPECT_TRUE(calls.list.empty() || calls.list.back().rfind("Send", 0) != 0) << c.name;
    }
  }
}

TEST_F(GatewayRoutes, StartAndStopGoToTheManager) {
  EXPECT_EQ(Do("POST", "/api/v1/tools/gateway/start").status(), 200);
  EXPECT_EQ(Do("POST", "/api/v1/tools/gateway/stop").status(), 200);
  EXPECT_EQ(calls.list, (std::vector<std::string>{"Start", "Stop|user"}));
}

TEST_F(GatewayRoutes, NetworkBodies) {
  struct Case {
    const char* method;
    const char* path;
    std::string body;
    std::string call;   // the service call, or empty
    std::string error;  // empty: the view answered
  } cases[] = {
      {"PUT", "/tools/gateway/network", R"({"choice":"this_pc"})", "SaveNetwork|this_pc|", ""},
      {"PUT", "/tools/gateway/network", R"({"choice":"network","allowed":"192.168.1.50"})",
       "SaveNetwork|network|192.168.1.50", ""},
      {"PUT", "/tools/gateway/network", R"({"choice":"network","allowed":5})", "",
       "Send choice (this_pc, network or an address of this PC) and allowed"},
      {"PUT", "/tools/gateway/network", R"({"allowed":""})", "",
       "Send choice (this_pc, network or an address of this PC) and allowed"},
      {"PUT", "/tools/gateway/network", R"({"choice":"10.9.9.9"})", "SaveNetwork|10.9.9.9|",
       "This PC has no address 10.9.9.9. Choose one from the list."},
      {"POST", "/tools/gateway/network/own", R"({"address":"10.10.0.100"})", "AddOwn|10.10.0.100",
       ""},
      {"POST", "/tools/gateway/network/own", R"({"address":null})", "",
       "Send address: the gateway's own address, for example 10.10.0.100"},
      {"PUT", "/tools/master/network", R"({"local":""})", "SaveMasterNetwork|", ""},
      {"PUT", "/tools/master/network", R"({"local":null})", "",
       "Send local: an address of this PC, or empty for All networks"},
      {"POST", "/tools/master/network/own", R"({})", "",
       "Send address: the master's own address, for example 10.10.0.200"},
      {"POST", "/tools/master/network/own", R"({"address":"10.10.0.200"})",
       "AddMasterOwn|10.10.0.200", ""},
  };
  for (const auto& c : cases) {
    calls.list.clear();
    auto w = Do(c.method, std::string("/api/v1") + c.path, c.body);
    std::string name = std::string(c.path) + " " + c.body;
    EXPECT_EQ(calls.list,
              c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call})
        << name;
    if (c.error.empty()) {
      EXPECT_EQ(w.status(), 200) << name;
    } else {
      EXPECT_EQ(w.status(), 400) << name;
      EXPECT_EQ(Decode(w.body()).AsObject()->Find("error")->AsString(), c.error) << name;
    }
  }
  EXPECT_EQ(Do("GET", "/api/v1/tools/gateway/network").body(), "{\"choice\":\"this_pc\"}\n");
  EXPECT_EQ(Do("GET", "/api/v1/tools/master/network").body(), "{\"local\":\"\"}\n");
}

}  // namespace
}  // namespace toolsapi
