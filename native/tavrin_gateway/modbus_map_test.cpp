/*
 * Feeds hand-written request PDUs to ModbusHandler and compares the response bytes and the traffic
 * line exactly, so a reworded message fails here as surely as a wrong byte. Each test builds an
 * AnsweringGateway from a JSON point list and puts a handler on its table and router; RunCases
 * then converts each request from hex, runs it and converts the answer back. The cases of a table
 * share one handler and run in order, so a read sees what earlier writes left behind. The commands
 * that reached the router are checked at the end, which shows what was forwarded and what was
 * refused beforehand.
 */
#include "tavrin_gateway/modbus_map.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tavrin_gateway/modbus_test_support.h"

namespace tavrin_gateway {
namespace {

using nlohmann::json;

// Steps over spaces singly and takes digits in pairs, so "03 00" gives {3, 0}. The loop needs two
// characters left, so a lone last digit is dropped; text that is not hex makes std::stoi throw.
std::vector<uint8_t> Bytes(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string out;
  // Room for the longest piece: a space, two digits and the terminating zero.
  char b[4];
  for (uint8_t v : bytes) {
    // Only the first byte goes without a leading space, which gives the exact spacing that the
    // expected strings use.
    std::snprintf(b, sizeof b, out.empty() ? "%02x" : " %02x", v);
    out += b;
  }
  return out;
}

// Two-register points take their address and the next one: f is 100..101, ph 204..205 and pi
// 206..207, right up against pm at 208. Moving a point changes the expected bytes and texts of
// many cases.
constexpr const char* kPoints = R"([
  {"id":"f","kind":"float","address":100},
  {"id":"i","kind":"integer","address":110},
  {"id":"j","kind":"integer","address":112,"scale":10},
  {"id":"d","kind":"double","address":4,"scale":10},
  {"id":"t","kind":"step_position","address":120,"scale":0.5},
  {"id":"s","kind":"single","address":3},
  {"id":"c5","kind":"command_single","address":5},
  {"id":"c6","kind":"command_double","address":6},
  {"id":"cm","kind":"command_step","address":7,"monitor_only":true},
  {"id":"p16","kind":"command_setpoint","address":200,"format":"int16"},
  {"id":"pu","kind":"command_setpoint","address":201,"format":"uint16"},
  {"id":"pf","kind":"command_setpoint","address":202,"format":"float","word_order":"low_first"},
  {"id":"ph","kind":"command_setpoint","address":204,"format":"float"},
  {"id":"pi","kind":"command_setpoint","address":206,"format":"int32"},
  {"id":"pm","kind":"command_setpoint","address":208,"format":"int16","monitor_only":true}
])";

// The response is compared as text, so it must be written as Hex prints it: lower case, with
// single spaces.
struct Case {
  const char* request;
  const char* response;
  const char* text;
};

// Uses EXPECT, not ASSERT, so one mismatch does not hide the later cases; the request is printed
// to tell which one failed.
void RunCases(ModbusHandler& handler, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    const ModbusAnswer a = handler.HandlePdu(Bytes(c.request), "127.0.0.1:5000");
    EXPECT_EQ(Hex(a.pdu), c.response) << c.request;
    EXPECT_EQ(a.text, c.text) << c.request;
  }
}

TEST(GatewayModbusMapTest, ReadsAndRefusals) {
  // The values are chosen for their conversion: j is 0.25 x 10 = 2.5 and t is 5 x 0.5 = 2.5, and
  // both read as 3, while d reads as 2 from 2.9, with its scale of 10 not applied.
  AnsweringGateway gw(kPoints);
  gw.table.ApplyValues(json::parse(R"([{"id":"f","value":1.5},{"id":"i","value":-2},
      {"id":"j","value":0.25},{"id":"d","value":2.9},{"id":"t","value":5},
      {"id":"s","value":1}])"));
  ModbusHandler handler(gw.table, gw.router);
  // An exception answers with the function code plus 0x80, so 03 becomes 83. Asking for 126
  // registers or 2001 bits gives code 3; 2000 bits pass the count check and fail with code 2
  // because no discrete input lies in 4..2003.
  RunCases(
      handler,
      {
          {"03 00 64 00 02", "03 04 3f c0 00 00", "FC3 read holding registers 100..101"},
          {"04 00 6e 00 04", "04 08 ff ff ff fe 00 00 00 03", "FC4 read input registers 110..113"},
          // One mapped register among ten: the others read 0.
          {"03 00 00 00 0a", "03 14 00 00 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00 00 00 00",
           "FC3 read holding registers 0..9"},
          {"03 00 78 00 01", "03 02 00 03", "FC3 read holding registers 120"},
          // The low word of a float that begins one register before the range.
          {"03 00 65 00 01", "03 02 00 00", "FC3 read holding registers 101"},  // 2.5 → 3
          {"03 01 2c 00 01", "83 02",
           "FC3 read holding registers 300: nothing mapped there (exception 2)"},
          {"03 00 00 00 00", "83 03", "FC3 read holding registers 0"},
          {"03 00 00 00 7e", "83 03", "FC3 read holding registers 0..125"},
          {"02 00 00 00 08", "02 01 08", "FC2 read discrete inputs 0..7"},
          {"01 00 05 00 03", "01 01 00", "FC1 read coils 5..7"},
          {"01 00 00 00 01", "81 02", "FC1 read coils 0: nothing mapped there (exception 2)"},
          {"01 00 00 07 d1", "81 03", "FC1 read coils 0..2000"},
          {"02 00 04 07 d0", "82 02",
           "FC2 read discrete inputs 4..2003: nothing mapped there (exception 2)"},
          {"03 00 64", "83 03", "FC3 too short"},
          {"10 00 c8 00 01", "90 03", "FC16 too short"},
          {"08 00 00 00 00", "88 01", "FC8 is not supported by this gateway"},
          {"2b 0e 01 00", "ab 01", "FC43 is not supported by this gateway"},
          {"05 00 05 00 ff", "85 03", "FC5 coil 5: value must be ON (FF00) or OFF (0000)"},
          {"05 00 08 ff 00", "85 02", "FC5 write coil 8: no command at coil 8 (exception 2)"},
          {"05 00 07 ff 00", "85 01",
           "FC5 write coil 7: real IED, and commands to real IEDs are off in the gateway settings "
           "(exception 1)"},
          {"06 00 ca 00 01", "86 03",
           "FC6 write register 202: the set point at register 202 has 2 registers; write both with "
           "FC16 (exception 3)"},
          {"10 00 cb 00 01 02 00 00", "90 02",
           "FC16 write register 203: no set point starts at register 203 (exception 2)"},
          {"10 00 c8 00 02 03 00 01 00 02", "90 03", "FC16 bad length"},
          {"0f 00 05 00 10 01 03", "8f 03", "FC15 bad length"},
          {"0f 00 05 07 b1 f6 00", "8f 03", "FC15 bad length"},
      });
  // Before the first update a float reads as the quiet NaN.
  gw.table.ApplyValues(json::parse(R"([{"id":"f","value":1.5,"source_ok":false}])"));
  // With source_ok false, f reads as 7fc00000 even though the update carries 1.5.
  RunCases(handler, {{"04 00 64 00 02", "04 04 7f c0 00 00", "FC4 read input registers 100..101"}});
  // The refused writes above, monitor-only coil 7 included, were all turned down before the router
  // got a command.
  EXPECT_TRUE(gw.Commands().empty());
}

TEST(GatewayModbusMapTest, WritesAreForwardedAndReadBack) {
  AnsweringGateway gw(kPoints);
  // Commands to these two points are answered with a failure, which the master sees as exception
  // 4. A failed write is not kept: register 201 still reads 0 after the attempt to write 65535.
  gw.refuse = {"c6", "pu"};
  ModbusHandler handler(gw.table, gw.router);
  RunCases(handler,
           {
               {"05 00 05 ff 00", "05 00 05 ff 00", "FC5 write coil 5 ON: operated"},
               {"01 00 05 00 02", "01 01 01", "FC1 read coils 5..6"},
               {"05 00 06 ff 00", "85 04", "FC5 write coil 6 ON: failed, blocked (exception 4)"},
               // 16 coils announced with byte count 1 but two data bytes present: served as far as
               // the check pass, which stops at coil 7 (monitor only) before forwarding anything.
               {"0f 00 05 00 10 01 03 00", "8f 01",
                "FC15 write coil 5..20: real IED, and commands to real IEDs are off in the gateway "
                "settings (exception 1)"},
               {"0f 00 05 00 02 01 02", "8f 04",
                "FC15 write coil 5..6 ON: failed, blocked (exception 4)"},
               {"06 00 c8 ff ff", "06 00 c8 ff ff", "FC6 write register 200 = -1: operated"},
               {"06 00 c9 ff ff", "86 04",
                "FC6 write register 201 = 65535: failed, blocked (exception 4)"},
               {"10 00 ca 00 02 04 00 00 41 48", "10 00 ca 00 02",
                "FC16 write register 202..203 = 12.5: operated"},
               {"10 00 cc 00 04 08 41 48 00 00 ff ff ff fe", "10 00 cc 00 04",
                "FC16 write register 204..207 = 12.5 = -2: operated"},
               {"10 00 c8 00 09 12 00 01 ff ff 00 00 41 48 41 48 00 00 ff ff ff fe 00 05", "90 01",
                "FC16 write register 200..208: real IED, and commands to real IEDs are off in the "
                "gateway "
                "settings (exception 1)"},
               // FC3 reads back what was written; FC4 never shows it.
               {"03 00 c8 00 02", "03 04 ff ff 00 00", "FC3 read holding registers 200..201"},
               {"04 00 c8 00 01", "84 02",
                "FC4 read input registers 200: nothing mapped there (exception 2)"},
           });
  const std::vector<json> commands = gw.Commands();
  std::vector<std::string> seen;
  for (const json& c : commands)
    seen.push_back(c["point_id"].get<std::string>() + "=" + c["value"].dump());
  // The FC15 data byte 02 has bit 0 clear and bit 1 set, hence c5=false, then c6=true: c5 was
  // already forwarded when c6 failed. The FC16 over 200..208 adds nothing, since monitor-only pm
  // stops it first. For pf the low word comes first, so 0000 4148 is 41480000, or 12.5.
  EXPECT_EQ(seen, (std::vector<std::string>{"c5=true", "c6=true", "c5=false", "c6=true", "p16=-1.0",
                                            "pu=65535.0", "pf=12.5", "ph=12.5", "pi=-2.0"}));
  EXPECT_FALSE(commands[0].contains("wire"));
  // Four coil commands come first, so index 4 is p16, the first set point; its command records the
  // function that wrote it, whereas the coil command at index 0 has no "wire" entry.
  EXPECT_EQ(commands[4]["wire"], (json{{"function", 6}}));
  EXPECT_EQ(commands[4]["protocol"], "modbus");
  EXPECT_EQ(commands[4]["peer"], "127.0.0.1:5000");
}

TEST(GatewayModbusMapTest, RegisterClashAndTablesWithoutSetpoints) {
  // Point a covers 10..11 and so runs into b at 11. The points are listed in reverse, yet the
  // message names a first.
  AnsweringGateway clash(R"([{"id":"b","kind":"float","address":11},
                             {"id":"a","kind":"float","address":10}])");
  ModbusHandler h1(clash.table, clash.router);
  // A try block rather than EXPECT_THROW, because the message text is checked as well.
  try {
    h1.CheckRegisters();
    ADD_FAILURE() << "no clash reported";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "Points a and b both use Modbus register 11 (float, integer, int32 and float set "
                 "points use 2 registers)");
  }
  AnsweringGateway plain(R"([{"id":"a","kind":"double","address":1}])");
  ModbusHandler h2(plain.table, plain.router);
  h2.CheckRegisters();
  // With no set point in the whole table, register writes get exception 1, as an unsupported
  // function; in the table with set points, a register where none starts gets exception 2.
  RunCases(h2, {{"06 00 01 00 01", "86 01", "FC6 is not supported by this gateway"},
                {"10 00 01 00 01 02 00 01", "90 01", "FC16 is not supported by this gateway"}});
}

}  // namespace
}  // namespace tavrin_gateway
