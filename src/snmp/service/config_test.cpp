/*
 * Checks how a stored SNMP section turns into a configuration and back, how NewDevice picks ids,
 * names and addresses, and which devices CheckDevice refuses. Loading is lenient and falls back to
 * defaults, while checking throws a CheckError whose wording is pinned here. Expected texts and
 * counts, such as the 168 points of a switch, follow the built-in profiles, so a change to a
 * profile or a message has to be made here as well.
 */
#include "snmp/service/config.h"

#include <gtest/gtest.h>

#include <functional>

#include "pyjson/value.h"

namespace snmp::service {
namespace {

// The text must hold a JSON object at its top level, because the decoded value is taken as one
// without a check.
pyjson::ObjectPtr Obj(const std::string& text) { return pyjson::Decode(text).AsObject(); }

TEST(SnmpServiceConfigTest, LoadSteps) {
  // Two loads from nothing, so that their engine IDs can be compared: a load without a stored ID
  // makes a new one, of which the first ten hex digits are fixed and the rest differ.
  Config a = Load(nullptr), b = Load(nullptr);
  EXPECT_EQ(a.role, "simulate");
  EXPECT_FALSE(a.auto_start);
  EXPECT_TRUE(a.devices.empty());
  EXPECT_EQ(a.reader.target.host, "127.60.0.1");
  EXPECT_EQ(a.reader.target.user, DefaultUser());
  EXPECT_EQ(a.reader.trap_users.size(), 1u);
  EXPECT_EQ(a.reader.engine_id.size(), 26u);
  EXPECT_EQ(a.reader.engine_id.substr(0, 10), "8000000005");
  EXPECT_NE(a.reader.engine_id, b.reader.engine_id);

  // Mixes values that are kept with values that are replaced. "Read" fails on its capital letter
  // and becomes simulate, every_ms 0 becomes 1000, and the engine ID of 8 digits gives way to a
  // new one of 26. The empty trap_users list is kept, whereas an absent one yields one default
  // user.
  Config c = Load(Obj(R"({"role":"Read","auto_start":true,"devices":[{"id":"d","name":"n"}],
      "reader":{"target":{"host":"","port":99,"version":"v1"},"every_ms":0,"watched":["1.3"],
      "trap_ip":"","trap_port":1162,"trap_users":[],"traps_on":true,"engine_id":"80000000"}})"));
  EXPECT_EQ(c.role, "simulate");
  EXPECT_TRUE(c.auto_start);
  ASSERT_EQ(c.devices.size(), 1u);
  EXPECT_TRUE(c.devices[0].points.empty());
  EXPECT_EQ(c.reader.target.port, 161);  // whole default target: empty host
  EXPECT_EQ(c.reader.every_ms, 1000);
  EXPECT_EQ(c.reader.watched, std::vector<std::string>{"1.3"});
  EXPECT_EQ(c.reader.trap_port, 162);  // trap_ip empty keeps both defaults
  EXPECT_TRUE(c.reader.trap_users.empty());
  EXPECT_TRUE(c.reader.traps_on);
  EXPECT_EQ(c.reader.engine_id.size(), 26u);
  EXPECT_EQ(Load(Obj(R"({"role":"read"})")).role, "read");

  // A section that does not convert reads as the defaults, and says why.
  for (const char* bad : {R"({"devices":[{"port":"161"}]})", R"({"auto_start":1})",
                          R"({"devices":[{"points":[{"rate":NaN}]}]})", R"({"devices":{}})"}) {
    // One bad value discards the whole section, not just its own key: a text as port, a number as
    // flag, NaN as rate, or an object in place of a list.
    Loaded l = LoadSection(Obj(bad));
    EXPECT_TRUE(l.unreadable) << bad;
    EXPECT_TRUE(l.config.devices.empty()) << bad;
    EXPECT_FALSE(l.config.auto_start) << bad;
  }
  // Nothing stored also gives the defaults, but the flag must stay false, so that a caller can
  // tell an absent section from a damaged one.
  EXPECT_FALSE(LoadSection(nullptr).unreadable);
}

TEST(SnmpServiceConfigTest, RoundTrip) {
  Config c = DefaultConfig();
  c.devices.push_back(NewDevice("switch", {}));
  // A whole number in a floating-point field: 2.0 has to be written as the integer 2.
  c.devices[0].points[9].rate = 2;
  pyjson::ObjectPtr section = c.Section();
  // Integral floats come back as integers; empty optional keys are left out.
  const auto& point = section->Find("devices")->AsList()->at(0).AsObject()->Find("points")->AsList()->at(9);
  EXPECT_TRUE(point.AsObject()->Find("rate")->IsInt());
  EXPECT_FALSE(section->Find("devices")->AsList()->at(0).AsObject()->Has("lab_ip"));
  // Compares the whole configuration, so a field lost on the way shows up when it differs from its
  // default. The generated engine ID has to survive too, as a newly made one would not be equal.
  EXPECT_EQ(Load(section), c);
  EXPECT_THROW(ToObject(nlohmann::ordered_json::array()), std::invalid_argument);
}

TEST(SnmpServiceConfigTest, NewDevice) {
  model::Device first = NewDevice("switch", {});
  EXPECT_EQ(first.id, "snmp1");
  EXPECT_EQ(first.name, "Network switch 1");
  EXPECT_EQ(first.ip, "127.60.0.1");
  EXPECT_EQ(first.port, 161);
  EXPECT_EQ(first.points.size(), 168u);
  EXPECT_EQ(first.write_community, "private");
  // The device is in the list it is checked against, so it must not count as a clash with itself.
  EXPECT_NO_THROW(CheckDevice({first}, first));

  model::Device third = first;
  // Leaves a gap in the ids: with snmp1 and snmp3 taken, the next one is snmp2, not snmp4.
  third.id = "snmp3";
  third.name = "Other";
  third.port = 1161;
  model::Device second = NewDevice("gps", {first, third});
  EXPECT_EQ(second.id, "snmp2");
  EXPECT_EQ(second.name, "GPS time server 1");
  EXPECT_EQ(second.ip, "127.60.0.2");
  model::Device only_other_port = NewDevice("nope", {third});
  EXPECT_EQ(only_other_port.ip, "127.60.0.1");
  EXPECT_EQ(only_other_port.name, "SNMP device 1");
  EXPECT_TRUE(only_other_port.points.empty());
  EXPECT_EQ(NewDevice("walk", {}).name, "Copied device 1");
}

TEST(SnmpServiceConfigTest, CheckDeviceMessages) {
  const model::Device base = NewDevice("empty", {});
  auto user = [](const char* name) {
    model::User u = DefaultUser();
    u.name = name;
    return u;
  };
  // A message of "*" accepts any refusal that starts with the device name.
  struct Case {
    const char* what;
    std::function<void(model::Device&)> change;
    std::string message;  // empty: passes
  };
  const std::string n = "SNMP device 1";
  // Some cases pin the order of the checks: the 100001 points all carry a bad OID, yet their
  // number is reported. Others pin how things are counted: 60 letters of two bytes pass as 60
  // characters, 14 hex digits are 7 bytes and pass, 66 are 33 and fail. A leading dot and the arc
  // "01" do not hide a repeated OID.
  std::vector<Case> cases = {
      {"blank name", [](auto& d) { d.name = "   "; }, "Give the device a name of 1 to 60 characters"},
      {"60 non-ASCII", [](auto& d) { d.name = ""; for (int i = 0; i < 60; ++i) d.name += "é"; }, ""},
      {"61 chars", [](auto& d) { d.name = std::string(61, 'x'); }, "Give the device a name of 1 to 60 characters"},
      {"ipv6", [](auto& d) { d.ip = "::1"; }, n + ": \"::1\" is not an IPv4 address such as 127.60.0.1"},
      {"port", [](auto& d) { d.port = 0; }, n + ": the port must be 1 to 65535 (SNMP uses 161)"},
      {"versions", [](auto& d) { d.v1 = d.v2c = d.v3 = false; }, n + ": turn on at least one SNMP version"},
      {"v3 only, no community", [](auto& d) { d.v1 = d.v2c = false; d.read_community = ""; }, ""},
      {"v2c, no community", [](auto& d) { d.v1 = false; d.read_community = ""; }, n + ": v1 and v2c need a read community, for example public"},
      {"no users", [](auto& d) { d.users.clear(); }, n + ": add a v3 user, or turn v3 off"},
      {"twice", [&](auto& d) { d.users = {user("a"), user("a")}; }, n + ": user a is listed twice"},
      {"short password", [](auto& d) { d.v3 = false; d.users[0].auth_password = "short"; }, "*"},
      {"engine 14", [](auto& d) { d.engine_id = "80000000050102"; }, ""},
      {"engine 13", [](auto& d) { d.engine_id = "8000000005010"; }, n + ": the engine ID must be 5 to 32 bytes written in hex"},
      {"engine 66", [](auto& d) { d.engine_id = std::string(66, 'a'); }, n + ": the engine ID must be 5 to 32 bytes written in hex"},
      {"trap host", [](auto& d) { d.traps[0].host = "pc"; }, n + ": trap target \"pc\" is not an IPv4 address"},
      {"trap port", [](auto& d) { d.traps[0].port = 70000; }, n + ": the trap port must be 1 to 65535 (usually 162)"},
      {"v3 trap unknown user", [](auto& d) { d.v3 = false; d.traps[0].version = "v3"; d.traps[0].user = "bob"; }, n + ": the trap target 127.0.0.1 uses user \"bob\", which the device does not have"},
      {"v3 trap no community", [](auto& d) { d.traps[0].version = "v3"; d.traps[0].user = "trevalinor"; d.traps[0].community = ""; }, ""},
      {"v1 inform", [](auto& d) { d.traps[0].version = "v1"; d.traps[0].inform = true; d.traps[0].community = ""; }, n + ": SNMPv1 has no informs; choose v2c or v3 for 127.0.0.1"},
      {"no community", [](auto& d) { d.traps[0].community = ""; }, n + ": the trap target 127.0.0.1 needs a community"},
      {"version", [](auto& d) { d.traps[0].version = "v4"; }, n + ": choose v1, v2c or v3 for the trap target 127.0.0.1"},
      {"100000 points", [](auto& d) { d.points.clear(); for (int i = 0; i < 100000; ++i) { model::Point p; p.oid = "1.3.6.1.4.1.1." + std::to_string(i); p.type = "integer"; p.value = "1"; d.points.push_back(p); } }, ""},
      {"100001 points", [](auto& d) { model::Point p; p.oid = "bad"; d.points.assign(100001, p); }, n + " has 100001 points; at most 100000 are allowed"},
      {"bad oid", [](auto& d) { d.points[0].oid = "x"; }, n + ": \"x\" is not a numeric OID"},
      {"same oid", [](auto& d) { d.points[1].oid = ".1.3.6.1.2.1.01.1.0"; }, n + ": OID 1.3.6.1.2.1.1.1.0 is listed twice"},
      {"bad value", [](auto& d) { d.points[6].value = "x"; }, "*"},
      {"behaviour", [](auto& d) { d.points[0].behaviour = "ramp"; }, n + ": OID 1.3.6.1.2.1.1.1.0: unknown behaviour \"ramp\""},
      {"label", [](auto& d) { d.points[0].label = std::string(121, 'l'); }, n + ": OID 1.3.6.1.2.1.1.1.0: the label must be at most 120 characters"},
      {"rates", [](auto& d) { d.points[0].rate = 0; d.points[1].rate = 1e12; }, ""},
      {"negative rate", [](auto& d) { d.points[0].rate = -0.5; }, n + ": OID 1.3.6.1.2.1.1.1.0: the rate must be 0 to 1000000000000 per second"},
  };
  for (const Case& c : cases) {
    model::Device d = base;
    c.change(d);
    try {
      CheckDevice({d}, d);
      // Reached when nothing was thrown, so a case that expects a refusal fails here because its
      // message is not empty.
      EXPECT_EQ(c.message, "") << c.what;
    } catch (const CheckError& e) {
      if (c.message == "*") {
        EXPECT_EQ(std::string(e.what()).rfind(n + ": ", 0), 0u) << c.what << ": " << e.what();
      } else {
        EXPECT_EQ(e.what(), c.message) << c.what;
      }
    }
  }
  model::Device other = base;
  other.id = "snmp9";
  other.name = "Pump";
  EXPECT_THROW(
      {
        try {
          // The inner catch compares the text and throws again, so that EXPECT_THROW still sees
          // the exception and a missing refusal fails the test.
          CheckDevice({other, base}, base);
        } catch (const CheckError& e) {
          EXPECT_STREQ(e.what(), (n + ": Pump already uses 127.60.0.1 port 161; give each device "
                                      "its own address").c_str());
          throw;
        }
      },
      CheckError);
}

}  // namespace
}  // namespace snmp::service
