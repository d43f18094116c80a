/*
 * Checks the settings rules, listen choice, host check and default sections against literal
 * expected text. Outcome turns either a returned string or a thrown error into text, so accepted
 * and refused inputs share one table. Inputs are JSON text decoded inside the call under test.
 * Expected objects are compact JSON, which makes key order part of what is checked.
 */
#include "gateway/settings.h"

#include <gtest/gtest.h>

#include <string>

#include "apperr/error.h"
#include "gateway/test_util.h"

namespace gateway {
namespace {

using testing::Outcome;

using pyjson::Decode;

TEST(Settings, Table) {
  // The gateway's iec104 defaults in table order, expected for each of the empty inputs null,
  // false, {} and []. A changed default in kGateway104 has to be changed here too, and in the rows
  // that spell the object out.
  const std::string d104 = R"({"port":2404,"common_address":1,"t1":15,"t2":10,"t3":20,"k":12,"w":8})";
  struct Case {
    const char* tool;  // "g" gateway, "m" master
    // Several rows sit on a limit: t2 = 15 equals the default t1 and is refused, while w = 12
    // equals the default k and passes. The row with t1 = 5 and w = 20 breaks both rules and shows
    // that t2 is reported first. An integer too big for 64 bits gets the normal range message.
    // "t0" is unknown to the gateway but accepted for the master.
    std::string protocol, sent, want;
  } cases[] = {
      {"g", "iec104", "null", d104},
      {"g", "iec104", "false", d104},
      {"g", "iec104", "{}", d104},
      {"g", "iec104", "[]", d104},
      {"g", "iec104", R"({"k": 20, "port": 2405})",
       R"({"port":2405,"common_address":1,"t1":15,"t2":10,"t3":20,"k":20,"w":8})"},
      {"g", "iec104", R"({"t2": 15})", "Error: t2 must be shorter than t1 (IEC 60870-5-104)"},
      {"g", "iec104", R"({"w": 12})",
       R"({"port":2404,"common_address":1,"t1":15,"t2":10,"t3":20,"k":12,"w":12})"},
      {"g", "iec104", R"({"t1": 5, "w": 20})", "Error: t2 must be shorter than t1 (IEC 60870-5-104)"},
      {"g", "iec104", R"({"w": 13})", "Error: w must not be larger than k (IEC 60870-5-104)"},
      {"g", "iec104", R"({"port": true})", "Error: Port must be a whole number from 1 to 65535"},
      {"g", "iec104", R"({"port": 2404.0})", "Error: Port must be a whole number from 1 to 65535"},
      {"g", "iec104", R"({"port": "2404"})", "Error: Port must be a whole number from 1 to 65535"},
      {"g", "iec104", R"({"t3": 3601})", "Error: T3 must be a whole number from 1 to 3600"},
      {"g", "iec104", R"({"port": 99999999999999999999999})",
       "Error: Port must be a whole number from 1 to 65535"},
      {"g", "iec104", R"({"t0": 10})", "Error: Unknown iec104 setting 't0'"},
      {"g", "iec104", R"({"T1": 10})", "Error: Unknown iec104 setting 'T1'"},
      {"g", "iec104", "[1]", "AttributeError: 'list' object has no attribute 'items'"},
      {"g", "dnp3", R"({"unsolicited": "yes"})", "Error: Unsolicited reporting is on or off"},
      {"g", "dnp3", R"({"unsolicited": false})",
       R"({"port":20000,"outstation_address":10,"master_address":1,"unsolicited":false})"},
      {"g", "iec101", "{}", "Error: Choose IEC 104, Modbus TCP or DNP3"},
      {"m", "iec104", R"({"t0": 30})",
       R"({"port":2404,"common_address":1,"originator_address":0,"t0":30,"t1":15,"t2":10,"t3":20,)"
       R"("k":12,"w":8,"time_tagged_commands":false,"gi_minutes":15})"},
      {"m", "iec104", R"({"time_tagged_commands": 1})", "Error: Time tagged commands is on or off"},
      {"m", "modbus", R"({"poll_ms": 199})", "Error: Poll ms must be a whole number from 200 to 60000"},
      {"m", "modbus", R"({"poll_ms": 200})", R"({"port":502,"unit_id":1,"poll_ms":200})"},
      {"m", "modbus", R"({"poll_ms": 60000})", R"({"port":502,"unit_id":1,"poll_ms":60000})"},
      {"m", "iec101", "{}", "Error: Choose IEC 104 (iec104), DNP3 (dnp3) or Modbus TCP (modbus)"},
  };
  for (const auto& c : cases) {
    // The lambda delays the call so that a throw, from decoding as well as from the check, happens
    // inside Outcome.
    EXPECT_EQ(Outcome([&] {
                // The tool is wrapped in std::string because == between two C strings would
                // compare pointers, not letters.
                return pyjson::Compact(Value(
                    std::string(c.tool) == "g"
                        ? ValidateSettings(c.protocol, Decode(c.sent))
                        : ValidateMasterSettings(Value(c.protocol), Decode(c.sent))));
              }),
              c.want)
        << c.tool << " " << c.protocol << " " << c.sent;
  }
  // A protocol that is no text gets the same message as an unknown name. The empty settings value
  // plays no part, as the protocol is refused first.
  EXPECT_EQ(Outcome([&] { return pyjson::Compact(Value(ValidateMasterSettings(Value(5), Value()))); }),
            "Error: Choose IEC 104 (iec104), DNP3 (dnp3) or Modbus TCP (modbus)");
  // Only the first letter is raised, so "ms" stays small; the range and flag messages in the table
  // above are built from these labels.
  EXPECT_EQ(SettingLabel("common_address"), "Common address");
  EXPECT_EQ(SettingLabel("t2"), "T2");
  EXPECT_EQ(SettingLabel("poll_ms"), "Poll ms");
}

TEST(Settings, ListenAndHost) {
  struct Case {
    // Values are JSON text, hence the inner quotes. The choice is case-sensitive, and null is
    // refused politely while a list or object ends in a TypeError.
    std::string value, want;
  } listen[] = {
      {R"("network")", "0.0.0.0"},
      {R"("this_pc")", "127.0.0.1"},
      {R"("NETWORK")", "Error: Choose 'This PC only' or 'All network adapters'"},
      {"null", "Error: Choose 'This PC only' or 'All network adapters'"},
      {"[]", "TypeError: unhashable type: 'list'"},
      {"{}", "TypeError: unhashable type: 'dict'"},
  };
  for (const auto& c : listen) {
    EXPECT_EQ(Outcome([&] { return ListenAddress(Decode(c.value)); }), c.want) << c.value;
  }
  // One message serves every kind of bad host, so the rows below can't show which rule refused
  // them.
  const std::string bad = "Error: Type the device address, for example 192.168.1.20 or rtu1.station.local";
  // The \t stays an escape in the raw string and becomes a tab only when decoded, so trimming is
  // tried with spaces and a tab. "-rtu" and "rtu." fail on their end characters, "a_b" on a middle
  // one, and 5 for not being text. The last two rows fix the length limit: 253 passes, 254 does
  // not.
  Case host[] = {
      {R"("  rtu1.station.local\t")", "rtu1.station.local"},
      {R"("192.168.1.20")", "192.168.1.20"},
      {R"("-rtu")", bad},
      {R"("rtu.")", bad},
      {R"("")", bad},
      {R"("a_b")", bad},
      {"5", bad},
      {"\"" + std::string(253, 'a') + "\"", std::string(253, 'a')},
      {"\"" + std::string(254, 'a') + "\"", bad},
  };
  for (const auto& c : host) {
    EXPECT_EQ(Outcome([&] { return ValidateHost(Decode(c.value)); }), c.want) << c.value;
  }
}

// Guards against defaults held in common: changing one section must not show up in another,
// whether built before or after the change.
TEST(Settings, DefaultsAreFreshEachCall) {
  ObjectPtr a = EmptyGateway();
  ObjectPtr b = EmptyGateway();
  // Comparing whole vectors fixes the order of the keys as well as their names.
  EXPECT_EQ(a->Keys(), (std::vector<std::string>{"role", "master", "protocol", "listen",
                                                 "real_commands", "auto_start", "settings",
                                                 "points"}));
  EXPECT_EQ(a->Find("settings")->AsObject()->Keys(),
            (std::vector<std::string>{"iec104", "modbus", "dnp3"}));
  ObjectPtr m = a->Find("master")->AsObject();
  EXPECT_EQ(m->Keys(), (std::vector<std::string>{"protocol", "host", "auto_connect", "settings",
                                                 "modbus_ranges", "routes", "unticked",
                                                 "labels"}));
  // The master puts dnp3 before modbus, the reverse of the gateway's settings above; the two
  // orders come from separate tables.
  EXPECT_EQ(m->Find("labels")->AsObject()->Keys(),
            (std::vector<std::string>{"iec104", "dnp3", "modbus"}));
  // AsList reaches the list stored inside a, so this push changes a itself and not a copy.
  a->Find("points")->AsObject()->Find("iec104")->AsList()->push_back(Value(1));
  EXPECT_TRUE(b->Find("points")->AsObject()->Find("iec104")->AsList()->empty());
  // b was built before the push, so this further call is needed to catch a default that is kept
  // and handed out again.
  EXPECT_TRUE(EmptyGateway()->Find("points")->AsObject()->Find("iec104")->AsList()->empty());
}

}  // namespace
}  // namespace gateway
