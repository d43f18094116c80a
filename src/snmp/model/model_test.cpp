/*
 * Pins the JSON form of the SNMP records from both sides: the exact text written, a device
 * surviving a trip through text, and the rules for missing, null and wrongly typed input. Whole
 * strings are compared, so renaming or moving a key that the samples contain fails here.
 */
#include "snmp/model/model.h"

#include <gtest/gtest.h>

namespace snmp::model {
namespace {

using nlohmann::json;

TEST(SnmpModel, EmptyFieldsAreOmittedAndKeysKeepDeclaredOrder) {
  Point p;
  p.oid = "1.3.6.1.2.1.1.5.0";
  p.type = "octets";
  p.value = "x";
  EXPECT_EQ(ToJson(p).dump(), R"({"oid":"1.3.6.1.2.1.1.5.0","type":"octets","value":"x"})");

  // Fills the fields by position, so a new field in the middle of Point would shift these values.
  p = {"1.3", "L", "counter32", "5", true, "counter", 1.5, true};
  EXPECT_EQ(ToJson(p).dump(),
            R"({"oid":"1.3","label":"L","type":"counter32","value":"5","hex":true,)"
            R"("behaviour":"counter","rate":1.5,"writable":true})");

  // A target's user is written as an object even when empty.
  EXPECT_EQ(ToJson(Target{}).dump(),
            R"({"host":"","port":0,"version":"","user":{"name":"","level":""}})");

  Device d;
  d.id = "snmp1";
  EXPECT_EQ(ToJson(d).dump(),
            R"({"id":"snmp1","name":"","profile":"","ip":"","port":0,"v1":false,"v2c":false,)"
            R"("v3":false,"read_community":"","write_community":"","users":[],"engine_id":"",)"
            R"("traps":[],"points":[]})");
}

TEST(SnmpModel, DeviceRoundTripsThroughText) {
  Device d;
  d.id = "snmp2";
  d.name = "RTU";
  d.ip = "127.0.0.1";
  d.port = 16100;
  d.v2c = d.v3 = true;
  d.read_community = "public";
  d.users = {User{"u1", "authPriv", "sha", "password1", "aes128", "password2"}};
  d.engine_id = "8000000001";
  d.traps = {TrapTarget{"127.0.0.1", 162, "v2c", "public", "", true}};
  // The empty label, zero rate and false flags are left out of the text, so equality also shows
  // that missing keys read back as defaults.
  d.points = {Point{"1.3.6.1.2.1.1.3.0", "", "timeticks", "0", false, "uptime", 0, false}};
  d.local_ip = "127.0.0.2";
  // The port is written from a signed integer but parsed as an unsigned one, so this trip takes
  // the range-checked branch of the integer reader.
  EXPECT_EQ(DeviceFromJson(json::parse(ToJson(d).dump())), d);
}

TEST(SnmpModel, ReadingIsLenientAboutPresenceAndStrictAboutKinds) {
  // Missing, null and unknown keys.
  Device d = DeviceFromJson(json::parse(R"({"id":"a","users":null,"extra":[1,2]})"));
  EXPECT_EQ(d.id, "a");
  EXPECT_TRUE(d.users.empty());
  EXPECT_TRUE(DeviceFromJson(json::parse(R"({"id":"a"})")).points.empty());
  // A default-constructed json is null.
  EXPECT_EQ(DeviceFromJson(json()).id, "");

  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"port":"161"})", "device.port: want an integer, got string"},
      {R"({"port":1.5})", "device.port: want an integer, got number with a fraction"},
      {R"({"port":161.0})", "device.port: want an integer, got number with a fraction"},
      {R"({"port":18446744073709551615})", "device.port: 18446744073709551615 does not fit"},
      {R"({"v1":1})", "device.v1: want a boolean, got integer"},
      {R"({"name":7})", "device.name: want a string, got integer"},
      {R"({"users":{}})", "device.users: want an array, got object"},
      {R"({"points":[{"rate":"x"}]})", "device.points[0].rate: want a number, got string"},
      {R"({"users":[3]})", "device.users[0]: want an object, got integer"},
      {R"([])", "device: want an object, got array"},
  };
  for (const Case& c : cases) {
    try {
      DeviceFromJson(json::parse(c.text));
      // Reached only when nothing was thrown. The failure is non-fatal, so the remaining cases
      // still run.
      ADD_FAILURE() << c.text << " was read";
    } catch (const DecodeError& e) {
      // A substring match, since the table holds only the start of the 64-bit overflow message.
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
          << c.text << ": " << e.what();
    }
  }
  EXPECT_THROW(TargetFromJson(json::parse(R"({"user":{"name":5}})")), DecodeError);
  // A whole number is accepted for a fractional field; the reverse, 161.0 as a port, is refused
  // above.
  EXPECT_DOUBLE_EQ(PointFromJson(json::parse(R"({"rate":2})")).rate, 2.0);
}

}  // namespace
}  // namespace snmp::model
