// tavrin_master's DNP3 link against tavrin_gateway's DNP3 outstation on loopback: the integrity
// poll of every kind with flags and times, fragments and unsolicited events, command points that
// mirror their status points, CROB and analog-output controls with typed commands on and off.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "dnp3/channel.h"
#include "dnp3/manager.h"
#include "dnp3/master.h"
#include "dnp3_pair.h"

namespace {

using namespace dnp3_pair;

// Drives the two worker processes with JSON requests and checks both ends of the DNP3 link: the
// master's replies, values and log lines, and the commands and log lines on the gateway's side.
// Most tests take a Pair, whose bool turns typed commands on or off, and rely on the points and
// answers its header sets up. Tests that need other points, a raw DNP3 master or no gateway at all
// build their own setup. Events pile up in each worker until cleared, so a test clears them before
// the action it wants to judge, then waits or polls with a limit.
TEST(ScadaDnp3Test, HelloNamesTheDnp3SidesOfBothWorkers) {
  IedWorker gateway(kGateway);
  IedWorker master(kMaster);
  const json gw = gateway.Ok("hello")["capabilities"];
  const json ms = master.Ok("hello")["capabilities"];
  EXPECT_NE(std::find(gw.begin(), gw.end(), "gateway_dnp3"), gw.end()) << gw;
  EXPECT_NE(std::find(ms.begin(), ms.end(), "master_dnp3"), ms.end()) << ms;
}

TEST(ScadaDnp3Test, IntegrityPollReadsEveryKindWithItsFlags) {
  // With typed commands off the poll is the same kind of read; this test sends no command, so the
  // values are those the shared setup loaded.
  Pair p(false);
  const std::vector<json> records = p.Poll();
  struct Case {
    const char* group;
    int address;
    double value;
    // The double-bit state sits in the top two bits of the octet: value 3 gives 3 << 6 = 0xC0, and
    // with ONLINE (0x01) that makes 0xC1. Value 2 gives 0x81 and value 0 leaves 0x01. A plain
    // binary uses the top bit alone, so on is 0x81 too.
    int quality;
    // An empty string skips the type check for that row.
    const char* type;
  };
  // Binary and double-bit flags carry the state bits (0x80, 0x40) beside ONLINE.
  const Case cases[] = {
      {"double_binary", 0, 2, 0x81, "Double-bit Binary Input - With Flags"},
      {"binary_output", 0, 1, 0x81,
       "Binary Output - Output Status With Flags"},                           // mirrors the status
      {"analog", 1, 1.0, 0x01, "Analog Input - Single-precision With Flag"},  // 10 × 0.1
      {"analog_output", 1, 1.0, 0x01, "Analog Output Status - Single-precision With Flag"},
      {"analog", 2, 7, 0x01, "Analog Input - 32-bit With Flag"},
      {"binary_output", 2, 0, 0x01, ""},  // a step command has no status of its own
      {"analog", 3, -123456, 0x01, "Analog Input - 32-bit With Flag"},
      {"binary", 4, 1, 0x81, "Binary Input - With Flags"},
      {"binary_output", 5, 0, 0x01, ""},
      {"analog_output", 10, 0, 0x01, "Analog Output Status - 16-bit With Flag"},
      {"analog_output", 11, 0, 0x01, "Analog Output Status - 32-bit With Flag"},
      {"analog_output", 12, 0, 0x01, "Analog Output Status - Single-precision With Flag"},
      {"double_binary", 20, 2, 0x81, ""},  // 2.7 is determined on
      {"double_binary", 21, 3, 0xC1, ""},  // 5 is indeterminate
      {"double_binary", 22, 0, 0x01, ""},  // -1 is intermediate
      {"analog", 30, 1, 0x00, ""},         // invalid: neither ONLINE nor COMM_LOST
      {"analog", 31, 1, 0x11, ""},         // LOCAL_FORCED
      {"analog", 32, 1, 0x21, ""},         // OVER_RANGE on a float ...
      {"analog", 33, 1, 0x01, ""},         // ... but never on a step position
      {"analog", 34, 0, 0x04, ""},         // never updated: COMM_LOST
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.group) + " " + std::to_string(c.address));
    const json* r = Find(records, c.group, c.address);
    // The record is dereferenced below, so a missing point has to end the test here; the trace
    // above names the row that failed.
    ASSERT_NE(r, nullptr);
    // Values are floating point for every kind, binary points included, so an on state arrives as
    // 1.0 and not as true or 1.
    EXPECT_TRUE((*r)["value"].is_number_float()) << *r;
    EXPECT_DOUBLE_EQ((*r)["value"].get<double>(), c.value);
    EXPECT_EQ((*r)["quality"], c.quality);
    // The objects of a static read carry no time, and the master must say null rather than 0 or
    // its own clock.
    EXPECT_TRUE((*r)["time_ms"].is_null());
    if (*c.type) {
      EXPECT_EQ((*r)["type"], c.type);
    }
  }
  const std::vector<std::string> lines = p.MasterLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "tx Integrity poll (class 0, 1, 2 and 3)"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "info Integrity poll finished"), lines.end());
  // The gateway shows the application headers it received and sent.
  bool read = false;
  bool response = false;
  for (const json& e : p.gateway.worker().Events()) {
    // Lines without the right event name are dropped before "peer" is read. The order matters: e
    // is const, and operator[] on a const object needs the key to be there.
    if (e.value("event", "") != "gw_traffic" || e["peer"] != "master") continue;
    const std::string text = e["text"];
    // rfind with position 0 matches only at the start of the text, so it works as a prefix test.
    // The sequence number that follows varies and is left out of the comparison.
    read = read || (e["dir"] == "rx" && text.rfind("READ seq ", 0) == 0);
    response = response || (e["dir"] == "tx" && text.rfind("RESPONSE seq ", 0) == 0);
  }
  EXPECT_TRUE(read);
  EXPECT_TRUE(response);
}

TEST(ScadaDnp3Test, UpdatesArriveAsUnsolicitedEventsWithTheirTimes) {
  Pair p(false);
  // Each value differs from the one the integrity poll test reads: the alarm was 1, the position 2
  // and the count -123456. The position is 1 for off, and it feeds two DNP3 points, which is how
  // three updates give four changes. The first time ends in 999 ms, so a time cut to whole seconds
  // would show.
  p.gateway.worker().Ok("update", json::parse(R"({"values":[
      {"id":"alarm:single","value":false,"time_ms":1700000000999},
      {"id":"D1:L/C1.Pos.stVal:double","value":1,"time_ms":1700000001000},
      {"id":"count:integer","value":5}]})"));
  // The four changes (the command point follows its status point) arrive unsolicited.
  std::vector<json> events;
  // The lambda reads events by reference, so each call judges the list as last refreshed by the
  // loop below. The four changes may come in one response or in several.
  const auto all_in = [&] {
    return Find(events, "binary", 4) && Find(events, "double_binary", 0) &&
           Find(events, "binary_output", 0) && Find(events, "analog", 3);
  };
  // At most 100 rounds of 50 ms, about 5 s in all; the loop ends early once the last of the four
  // is there.
  for (int i = 0; i < 100 && !all_in(); ++i) {
    std::this_thread::sleep_for(50ms);
    events = p.Records("unsolicited");
  }
  // On failure the whole list is printed, which shows which change stayed away.
  ASSERT_TRUE(all_in()) << json(events);
  const json* alarm = Find(events, "binary", 4);
  ASSERT_NE(alarm, nullptr);
  // The update said false; the DNP3 side reports the state as the number 0.0.
  EXPECT_EQ((*alarm)["value"], 0.0);
  EXPECT_EQ((*alarm)["time_ms"], 1700000000999);
  // The type is that of an event object with a time, unlike the "With Flags" static object an
  // integrity poll returns for the same point.
  EXPECT_EQ((*alarm)["type"], "Binary Input Event - With Absolute Time");
  const json* pos = Find(events, "double_binary", 0);
  ASSERT_NE(pos, nullptr);
  EXPECT_EQ((*pos)["time_ms"], 1700000001000);
  // The command point follows its status point: off now, with the status point's time.
  const json* mirror = Find(events, "binary_output", 0);
  ASSERT_NE(mirror, nullptr);
  EXPECT_EQ((*mirror)["value"], 0.0);
  EXPECT_EQ((*mirror)["time_ms"], 1700000001000);
  const json* count = Find(events, "analog", 3);
  ASSERT_NE(count, nullptr);
  EXPECT_TRUE((*count)["time_ms"].is_null()) << "a value without a time has no event time";
  const std::vector<std::string> lines = p.MasterLines();
  EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                         [](const std::string& l) {
                           // The number of values in the response depends on how the changes were
                           // grouped, so only the start of the line is compared.
                           return l.rfind("rx Unsolicited response with ", 0) == 0;
                         }),
            lines.end())
      << json(lines);
}

TEST(ScadaDnp3Test, AClassZeroReadOfSeveralFragmentsGivesOneEventPerFragment) {
  json points = json::array();
  json values = json::array();
  // Addresses run from 0 to 599 without gaps and each value equals its address. Every point is a
  // float, so the size of the static answer can be worked out in advance.
  for (int i = 0; i < 600; ++i) {
    points.push_back({{"id", "f" + std::to_string(i)}, {"kind", "float"}, {"address", i}});
    values.push_back({{"id", "f" + std::to_string(i)}, {"value", i}});
  }
  AnsweringGateway gateway;
  const uint16_t port = FreePort();
  // The point list passed here takes the place of the shared one, which is why this test does not
  // use Pair.
  StartDnp3(gateway, port, false, points);
  gateway.worker().Ok("update", json{{"values", values}});
  IedWorker master(kMaster);
  // Unsolicited reporting is off, so that responses the test did not ask for do not mix with the
  // fragments counted below.
  master.Ok(
      "connect",
      json{
          {"protocol", "dnp3"},
          {"settings",
           {{"host", "127.0.0.1"}, {"port", port}, {"unsolicited", false}, {"event_seconds", 0}}}});
  // The start and the update leave more analog events than the outstation's buffer holds, so
  // its overflow bit makes the master read every class as soon as it connects. That read ends
  // with the 600 static values; only after it does the test's own read have the link alone.
  const auto statics_so_far = [&] {
    size_t n = 0;
    for (const json& e : master.Events()) {
      if (e["event"] != "master_values") continue;
      // The comparison adds 1 for a static value and 0 for anything else. Buffered events come in
      // the same master_values messages under another cause and must not count towards the 600.
      for (const json& r : e["values"]) n += r["cause"] == "integrity poll";
    }
    return n;
  };
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (statics_so_far() < 600 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  // Exactly 600 is wanted. Fewer means the wait ran out; more would mean that a second read had
  // begun, which would spoil the counts of the next step.
  ASSERT_EQ(statics_so_far(), 600u) << "the read on connect did not complete";
  // The fragments of the read on connect have to go before the new read starts, or they would be
  // counted a second time.
  master.ClearEvents();
  master.Ok("interrogate");
  // The counts are taken after the event that marks the end of the read, since a count taken
  // earlier could miss the last fragments.
  ASSERT_TRUE(master.WaitEvent("master_interrogation", 10s));
  size_t fragments = 0;
  size_t records = 0;
  size_t statics = 0;
  for (const json& e : master.Events()) {
    if (e["event"] != "master_values") continue;
    ++fragments;
    records += e["values"].size();
    for (const json& r : e["values"]) statics += r["cause"] == "integrity poll";
  }
  // 600 floats of 5 octets and the events of the first update do not fit one 2048-octet fragment.
  EXPECT_GE(fragments, 2u);
  EXPECT_EQ(statics, 600u);
  size_t lines = 0;
  // A second pass over the same events counts the log lines for received responses. Each fragment
  // must give one line and one master_values message, so the two totals have to agree.
  for (const json& e : master.Events()) {
    if (e["event"] == "gw_traffic" && e["dir"] == "rx" &&
        e["text"].get<std::string>().rfind("Response with ", 0) == 0) {
      ++lines;
    }
  }
  EXPECT_EQ(lines, fragments);
  // Records can exceed the 600 static values when events come along in the same read, hence no
  // equality.
  EXPECT_GE(records, statics);
}

// One row of the control tests: what the master is asked, and what must be seen on both sides. An
// empty wires list says that the gateway answered by itself and its main program was never asked;
// a list holding one null says that it was asked once, without wire details.
struct CommandCase {
  const char* name;
  json request;
  bool ok;
  std::string text;          // the master's step text
  std::vector<json> wires;   // the gw_command "wire" objects (null for none), in order
  std::string gateway_line;  // the gateway's last line for the command
};

// Runs the rows in order on one link, so a later row sees the point values that earlier rows left.
// A failed ASSERT leaves this function only: the remaining rows are skipped, but the calling test
// goes on with its own checks.
void RunCommands(Pair& p, const std::vector<CommandCase>& cases) {
  for (const CommandCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Both lists are emptied before the command is sent, so the number of commands and the last
    // log line belong to this row alone.
    p.gateway.ClearCommands();
    p.gateway.worker().ClearEvents();
    const json reply = p.Command(c.request);
    EXPECT_EQ(reply["ok"], c.ok) << reply;
    // Select and operate together make one step in the reply, even though they are two exchanges
    // on the wire. The size is checked first because steps[0] is read next.
    ASSERT_EQ(reply["steps"].size(), 1u) << reply;
    EXPECT_EQ(reply["steps"][0]["text"], c.text);
    // A request without "select" counts as false, which means direct operate.
    EXPECT_EQ(reply["steps"][0]["step"],
              c.request.value("select", false) ? "select and operate" : "direct operate");
    const std::vector<json> commands = p.gateway.Commands();
    // Comparing the sizes first keeps the index into c.wires within range.
    ASSERT_EQ(commands.size(), c.wires.size()) << json(commands);
    for (size_t i = 0; i < commands.size(); ++i) {
      // A command without a "wire" member yields null here, which is what the rows for untyped
      // commands expect.
      EXPECT_EQ(commands[i].value("wire", json()), c.wires[i]) << commands[i];
      EXPECT_EQ(commands[i]["protocol"], "dnp3");
      EXPECT_EQ(commands[i]["peer"], "master");
    }
    std::vector<std::string> lines;
    // The gateway's log line may reach the test later than the master's reply, so it gets up to 40
    // × 25 ms = 1 s. Only the last line is compared, because a select before operate can log more
    // than one.
    for (int i = 0; i < 40; ++i) {
      lines = p.GatewayLines();
      if (!lines.empty() && lines.back() == c.gateway_line) break;
      std::this_thread::sleep_for(25ms);
    }
    // Calling back() on an empty vector is undefined, so the list must hold a line before the
    // final comparison.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.gateway_line);
  }
}

TEST(ScadaDnp3Test, ControlsWithoutTypedCommands) {
  Pair p(false);
  // A default-constructed json is null. It stands in the rows for a command that reached the main
  // program without wire details.
  const json null;
  // Without typed commands the main program hears of a select before operate once, at the operate,
  // so the first row lists one command and not two. Index 5 is refused by the main program and
  // comes back as a hardware error. Indexes 6, 2000 and 10 are turned down by the gateway itself,
  // so their lists are empty.
  RunCommands(
      p, {
             {"select before operate: the select is answered on the spot",
              {{"kind", "binary_output"}, {"address", 0}, {"value", 1}, {"select", true}},
              true,
              "accepted by the outstation",
              {null},
              "CROB operate index 0 CLOSE/ON: operated"},
             {"refused by the main program",
              {{"kind", "binary_output"}, {"address", 5}, {"value", 0}},
              false,
              "refused: hardware error",
              {null},
              "CROB operate index 5 TRIP/OFF: failed, interlocked"},
             {"a real IED's point",
              {{"kind", "binary_output"}, {"address", 6}, {"value", 1}},
              false,
              "refused: not authorized",
              {},
              "CROB operate index 6: NOT_AUTHORIZED"},
             {"no command point, select first",
              {{"kind", "binary_output"}, {"address", 2000}, {"value", 1}, {"select", true}},
              false,
              "refused: not supported (no such control point, or this control is not allowed), at "
              "select; try direct operate",
              {},
              "CROB select index 2000: NOT_SUPPORTED"},
             {"a set point is no CROB point",
              {{"kind", "binary_output"}, {"address", 10}, {"value", 1}},
              false,
              "refused: not supported (no such control point, or this control is not allowed)",
              {},
              "CROB operate index 10: NOT_SUPPORTED"},
             {"analog outputs need typed commands",
              {{"kind", "analog_output_int16"}, {"address", 10}, {"value", 5}},
              false,
              "refused: not supported (no such control point, or this control is not allowed)",
              {},
              "Analog output g41v2 index 10 = 5 (direct operate): no set point at this index "
              "(NOT_SUPPORTED)"},
         });
  // RunCommands clears only the gateway's events, so the master's lines from all the rows are
  // still here, including the one from the first row.
  const std::vector<std::string> master_lines = p.MasterLines();
  EXPECT_NE(std::find(master_lines.begin(), master_lines.end(),
                      "tx CROB latch on count 1 on 100 ms off 100 ms index 0 (select before "
                      "operate)"),
            master_lines.end())
      << json(master_lines);
  // The operated command point reports what it was told until its status point changes.
  const std::vector<json> after = p.Poll();
  const json* out = Find(after, "binary_output", 0);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ((*out)["value"], 1.0);
}

TEST(ScadaDnp3Test, ControlsWithTypedCommands) {
  // With typed commands on, the main program gets each select and operate as a command of its own,
  // with the function and the control code or variation.
  Pair p(true);
  // A select before operate lists two wires, but a refused select lists one, because no operate
  // follows it. In the 16-bit row 40000 becomes 40000 - 65536 = -25536. In the 32-bit row 1e12
  // stops at 2147483647, which the log prints with six digits as 2.14748e+09. The variation
  // follows the request kind: 1 for int, 2 for int16 and 3 for float.
  RunCommands(
      p, {
             {"direct operate latch on",
              {{"kind", "binary_output"}, {"address", 0}, {"value", 1}},
              true,
              "accepted by the outstation",
              {{{"function", "direct"}, {"code", "latch_on"}}},
              "CROB operate index 0 direct operate latch_on: operated"},
             {"select before operate, trip",
              {{"kind", "binary_output"},
               {"address", 0},
               {"value", 0},
               {"select", true},
               {"code", "trip_close"}},
              true,
              "accepted by the outstation",
              {{{"function", "select"}, {"code", "trip"}},
               {{"function", "operate"}, {"code", "trip"}}},
              "CROB operate index 0 operate trip: operated"},
             {"a refused select",
              {{"kind", "binary_output"}, {"address", 5}, {"value", 1}, {"select", true}},
              false,
              "refused: hardware error, at select; try direct operate",
              {{{"function", "select"}, {"code", "latch_on"}}},
              "CROB select index 5 latch_on: refused, interlocked"},
             {"16-bit set point, select before operate",
              {{"kind", "analog_output_int16"}, {"address", 10}, {"value", 100}, {"select", true}},
              true,
              "accepted by the outstation",
              {{{"function", "select"}, {"variation", 2}},
               {{"function", "operate"}, {"variation", 2}}},
              "Analog output g41v2 index 10 = 100 (operate): done"},
             {"16-bit set point past its range keeps the low 16 bits",
              {{"kind", "analog_output_int16"}, {"address", 10}, {"value", 40000}},
              true,
              "accepted by the outstation",
              {{{"function", "direct"}, {"variation", 2}}},
              "Analog output g41v2 index 10 = -25536 (direct operate): done"},
             {"32-bit set point saturates",
              {{"kind", "analog_output_int"}, {"address", 11}, {"value", 1e12}},
              true,
              "accepted by the outstation",
              {{{"function", "direct"}, {"variation", 1}}},
              "Analog output g41v1 index 11 = 2.14748e+09 (direct operate): done"},
             {"float set point",
              {{"kind", "analog_output_float"}, {"address", 12}, {"value", 1234567.5}},
              true,
              "accepted by the outstation",
              {{{"function", "direct"}, {"variation", 3}}},
              "Analog output g41v3 index 12 = 1.23457e+06 (direct operate): done"},
             {"a real IED's set point",
              {{"kind", "analog_output_float"}, {"address", 13}, {"value", 1}},
              false,
              "refused: not authorized",
              {},
              "Analog output g41v3 index 13 = 1 (direct operate): real IED, and commands to real "
              "IEDs are off (NOT_AUTHORIZED)"},
             {"no set point",
              {{"kind", "analog_output_int"}, {"address", 99}, {"value", 1}},
              false,
              "refused: not supported (no such control point, or this control is not allowed)",
              {},
              "Analog output g41v1 index 99 = 1 (direct operate): no set point at this index "
              "(NOT_SUPPORTED)"},
         });
  const std::vector<std::string> lines = p.MasterLines();
  // These are whole lines, not prefixes. The 16-bit line already shows -25536, so the value is
  // narrowed on the master's side before it is sent.
  for (const char* want : {"tx CROB pulse on trip count 1 on 100 ms off 100 ms index 0 (select "
                           "before operate)",
                           "tx Analog output (float) 1234567.500000 index 12 (direct operate)",
                           "tx Analog output (16-bit integer) -25536 index 10 (direct operate)",
                           "rx Command accepted by the outstation"}) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << want;
  }
  // Analog output status holds the commanded value; the CROB's point holds its last operate.
  const std::vector<json> after = p.Poll();
  ASSERT_NE(Find(after, "analog_output", 10), nullptr);
  // Index 10 was set to 100 and then to -25536; the later command wins.
  EXPECT_EQ((*Find(after, "analog_output", 10))["value"], -25536.0);
  // 1234567.5 fits a single-precision float exactly, so it returns unchanged although the log line
  // rounds it to 1.23457e+06.
  EXPECT_EQ((*Find(after, "analog_output", 12))["value"], 1234567.5);
  // Index 0 was latched on first and tripped afterwards, so the last operate leaves it at 0.
  EXPECT_EQ((*Find(after, "binary_output", 0))["value"], 0.0);
}

TEST(ScadaDnp3Test, CommandRequestsThatNeverReachTheOutstation) {
  Pair p(true);
  struct Case {
    json request;
    std::string error;
  };
  // The first two rows sit just outside the address range, one above 65535 and one below 0. In the
  // last row true is not taken as 1: the JSON library does not convert a boolean to a number, and
  // its message is passed on as the error.
  const Case cases[] = {
      {{{"kind", "binary_output"}, {"address", 65536}, {"value", 1}},
       "The address must be a whole number from 0 to 65535"},
      {{{"kind", "binary_output"}, {"address", -1}, {"value", 1}},
       "The address must be a whole number from 0 to 65535"},
      {{{"kind", "clock"}, {"address", 1}, {"value", 1}}, "Unknown DNP3 command kind clock"},
      {{{"kind", "binary_output"}, {"address", 1}, {"value", true}},
       "[json.exception.type_error.302] type must be number, but is boolean"},
  };
  for (const Case& c : cases) {
    // These replies carry an error and no steps, which sets them apart from a command that the
    // outstation refused.
    const json reply = p.master.Call("command", c.request);
    EXPECT_FALSE(reply["ok"]) << reply;
    EXPECT_EQ(reply["error"], c.error);
  }
  // Nothing is expected to arrive, so there is no event to wait for. The pause gives a command
  // sent by mistake time to show up before the lists are checked.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(p.gateway.Commands().empty());
  EXPECT_TRUE(p.MasterLines().empty()) << json(p.MasterLines());
}

TEST(ScadaDnp3Test, AnUnansweredCommandEndsAtTheMastersResponseTimeout) {
  Pair p(false);
  const auto t0 = std::chrono::steady_clock::now();
  // Index 7 is the point that the test's main program leaves unanswered until Release is called.
  const json reply = p.Command({{"kind", "binary_output"}, {"address", 7}, {"value", 1}});
  EXPECT_FALSE(reply["ok"]);
  EXPECT_EQ(reply["steps"][0]["text"], "no answer for this point");
  // The lower limit shows that the master really waited for an answer; a quick refusal would fail
  // here.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 4s);
  // The gateway's one thread was waiting; once answered, it serves again.
  p.gateway.Release();
  // A normal command on the same link proves that the late answer did not block the gateway or get
  // taken for the answer to this request.
  const json next = p.Command({{"kind", "binary_output"}, {"address", 0}, {"value", 1}});
  EXPECT_EQ(next["steps"][0]["text"], "accepted by the outstation") << next;
}

// A CROB without an operation or a trip-close code, which our master worker never sends.
TEST(ScadaDnp3Test, ACrobWithoutACodeIsAFormatError) {
  AnsweringGateway gateway;
  const uint16_t port = FreePort();
  StartDnp3(gateway, port, true);
  dnp3::Manager manager;
  dnp3::TcpClientConfig config;
  config.remote = netio::ParseEndpoint("127.0.0.1", port);
  auto channel = manager.AddTcpClient(config, nullptr);
  // The DNP3 library's own master is used in place of the worker, as it can send a default Crob as
  // it stands.
  auto master = channel->AddMaster(dnp3::MasterConfig{}, nullptr);
  master->Enable();
  std::promise<dnp3::CommandResult> result;
  // Index 0 is a working command point, so the error can only come from the missing code. The
  // callback holds result by reference and fulfils it once; a second set_value would throw.
  master->DirectOperate(dnp3::Crob{}, 0,
                        [&](const dnp3::CommandResult& r) { result.set_value(r); });
  // The future may be taken after the command is sent, because the promise keeps a result that is
  // already there.
  auto future = result.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  const dnp3::CommandResult r = future.get();
  ASSERT_EQ(r.points.size(), 1u);
  EXPECT_EQ(r.points[0].status, dnp3::CommandStatus::kFormatError);
  manager.Shutdown();
  // The gateway rejects the format before asking its main program, so no command is recorded.
  EXPECT_TRUE(gateway.Commands().empty());
  EXPECT_TRUE(gateway.worker().WaitEvent("gw_traffic", 2s, [](const json& e) {
    return e["text"] == "CROB operate index 0: FORMAT_ERROR";
  }));
}

TEST(ScadaDnp3Test, LinkReportsAndDisconnect) {
  Pair p(false);
  // The gateway goes away: one "closed"; it comes back on the same port: one "open".
  p.gateway.worker().Ok("halt");
  ASSERT_TRUE(
      p.master.WaitEvent("master_link", 5s, [](const json& e) { return e["state"] == "closed"; }));
  // A lost link keeps the session: the error speaks of the outstation, and no new connect request
  // is needed when the gateway returns.
  const json refused = p.master.Call("interrogate");
  EXPECT_EQ(refused["error"], "Not connected to the outstation; press Connect first");
  // The first connection's "open" is still in the list and would satisfy the wait below at once.
  p.master.ClearEvents();
  StartDnp3(p.gateway, p.port, false);
  // The master reconnects by itself, with no request from the test, so the limit is longer than
  // for the other link events.
  const auto open =
      p.master.WaitEvent("master_link", 15s, [](const json& e) { return e["state"] == "open"; });
  ASSERT_TRUE(open);
  EXPECT_EQ((*open)["reason"], "Connected to 127.0.0.1:" + std::to_string(p.port));
  EXPECT_TRUE(p.gateway.worker().WaitEvent("gw_client", 5s, [](const json& e) {
    return e["state"] == "open" && e["peer"] == "master";
  }));
  p.master.ClearEvents();
  p.master.Ok("disconnect");
  std::vector<json> links;
  for (const json& e : p.master.Events()) {
    if (e["event"] == "master_link") links.push_back(e);
  }
  // Comparing the whole list shows that a disconnect gives one event, with the user's reason and
  // no second "closed" from the channel.
  EXPECT_EQ(
      json(links),
      json::parse(R"([{"event":"master_link","reason":"Disconnected by you","state":"closed"}])"));
  EXPECT_TRUE(p.gateway.worker().WaitEvent("gw_client", 5s,
                                           [](const json& e) { return e["state"] == "closed"; }));
  // A new connect says "connecting" before the channel's "open".
  p.master.ClearEvents();
  p.master.Ok("connect",
              json{{"protocol", "dnp3"}, {"settings", {{"host", "127.0.0.1"}, {"port", p.port}}}});
  ASSERT_TRUE(
      p.master.WaitEvent("master_link", 5s, [](const json& e) { return e["state"] == "open"; }));
  std::vector<std::string> states;
  for (const json& e : p.master.Events()) {
    if (e["event"] == "master_link") states.push_back(e["state"]);
  }
  // The full list is compared, so a repeated state or one out of order fails as well.
  EXPECT_EQ(states, (std::vector<std::string>{"connecting", "open"}));
}

TEST(ScadaDnp3Test, AClosedPortIsRefusedAtOnce) {
  // Bound but never listening: connections are refused, and no other test can take the port.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Port 0 lets the system choose a free port, which getsockname reads back below.
  const netio::Endpoint any = netio::ParseEndpoint("127.0.0.1", 0);
  ASSERT_EQ(::bind(fd, any.addr(), any.size()), 0);
  sockaddr_storage bound{};
  socklen_t size = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size);
  const uint16_t port =
      netio::Endpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&bound), size)->port();
  IedWorker master(kMaster);
  const auto t0 = std::chrono::steady_clock::now();
  const json reply = master.Call(
      "connect", json{{"protocol", "dnp3"}, {"settings", {{"host", "127.0.0.1"}, {"port", port}}}});
  // The refusal must come back well before a connect timeout could. The socket stays bound until
  // the reply is in, which keeps the port reserved.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  ::close(fd);
  const std::string peer = "127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(reply["error"], "Nothing is listening on " + peer +
                                " (the connection was refused). Check the port, and that the "
                                "outstation is running.");
  std::vector<json> links;
  for (const json& e : master.Events()) {
    if (e["event"] == "master_link") links.push_back({e["state"], e["reason"]});
  }
  // The address is spliced between two raw strings to form the expected JSON, since the port
  // differs on each run. A failed connect still closes the "connecting" state with one "closed".
  EXPECT_EQ(json(links), json::parse(R"([["connecting","Connecting to )" + peer +
                                     R"("],["closed","Disconnected by you"]])"));
  // The worker is free for another connect.
  EXPECT_EQ(master.Call("interrogate")["error"],
            "Not connected to the device; press Connect first");
}

}  // namespace
