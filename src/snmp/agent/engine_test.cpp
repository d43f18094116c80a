/*
 * Checks running devices from the outside: an Engine starts them on loopback ports, requests go in
 * as UDP datagrams, and the tests compare the answers, the emitted events and the results of the
 * Engine's own calls. The harness supplies both the event sink and the clock, so time moves by
 * setting its offset. Log lines are compared by position, so the order of the requests within a
 * test matters. The bind texts and the rate limiter are tested directly, without a device.
 */
#include "snmp/agent/engine.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>

#include "netio/error.h"
#include "snmp/agent/agent_testing.h"
#include "snmp/proto/value_text.h"

namespace snmp::agent {
namespace {

using namespace test_support;
using namespace std::chrono_literals;
using nlohmann::ordered_json;
using proto::OID;
using proto::PDU;
using proto::Value;

// The suggested port is the refused one plus 1000, so 161 gives 1161 and 162 gives 1162. The
// socket's own error text shows up only for an errno without a wording of its own, here ENOBUFS.
TEST(SnmpAgentEngine, BindProblemTexts) {
  struct Case {
    int err;
    int64_t port;
    const char* want;
  } cases[] = {
      {EACCES, 161,
       "This system does not allow port 161 on 10.0.0.1 (ports below 1024 need the right to bind "
       "them, see the README); choose another port such as 1161."},
      {EPERM, 161,
       "This system does not allow port 161 on 10.0.0.1 (ports below 1024 need the right to bind "
       "them, see the README); choose another port such as 1161."},
      {EADDRINUSE, 162,
       "Port 162 on 10.0.0.1 is already in use. A system SNMP Trap service or another SNMP "
       "program may hold it; choose another port such as 1162."},
      {EADDRINUSE, 161,
       "Port 161 on 10.0.0.1 is already in use. A system SNMP service or another SNMP program "
       "may hold it; choose another port such as 1161."},
      {EADDRNOTAVAIL, 161,
       "10.0.0.1 is not an address of this PC. Use a 127.x.x.x address (this PC only) or an "
       "address of one of its network cards."},
      {ENOBUFS, 161, "Cannot open UDP port 161 on 10.0.0.1: no buffers"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(BindProblem("10.0.0.1", c.port, c.err, "no buffers"), c.want);
}

TEST(SnmpAgentEngine, StartFailuresNameTheDevice) {
  Harness h;
  Engine engine(h.emit(), h.clock());
  const uint16_t port = FreePort();
  model::Device a = Dev(port);
  model::Device b = Dev(port);
  // Devices are held by id, so the second one needs its own id to be a separate device that
  // competes for the port instead of a restart of the first.
  b.id = "snmp2";
  std::vector<Started> started = engine.Start({a, b});
  ASSERT_EQ(started.size(), 2u);
  EXPECT_TRUE(started[0].ok) << started[0].error;
  EXPECT_FALSE(started[1].ok);
  EXPECT_EQ(
      started[1].error,
      "Feeder RTU: Port " + std::to_string(port) +
          " on 127.0.0.1 is already in use. A system SNMP service or another SNMP program may "
          "hold it; choose another port such as " +
          std::to_string(port + 1000) + ".");
  EXPECT_EQ(ToJson(started[0]).dump(), R"({"id":"snmp1","ok":true})");

  struct Case {
    // Each change spoils one setting of a valid device. The four engine IDs are 4 bytes, 33 bytes,
    // an odd number of digits, and 5 bytes written with spaces, which are refused as well.
    std::function<void(model::Device&)> change;
    std::string want;
  } cases[] = {
      {[](model::Device& d) { d.engine_id = "80000001"; },
       "Feeder RTU: the engine ID must be 5 to 32 bytes of hex"},
      {[](model::Device& d) { d.engine_id = std::string(66, 'a'); },
       "Feeder RTU: the engine ID must be 5 to 32 bytes of hex"},
      {[](model::Device& d) { d.engine_id = "800000001"; },
       "Feeder RTU: the engine ID must be 5 to 32 bytes of hex"},
      {[](model::Device& d) { d.engine_id = "80 00 00 00 01"; },
       "Feeder RTU: the engine ID must be 5 to 32 bytes of hex"},
      {[](model::Device& d) { d.ip = "::1"; }, "Feeder RTU: \"::1\" is not an IPv4 address"},
      {[](model::Device& d) { d.ip = "localhost"; },
       "Feeder RTU: \"localhost\" is not an IPv4 address"},
      {[](model::Device& d) {
         // The store's constructor rejects this value and adds the "point <oid>: " part; the
         // device's start puts its name in front.
         d.points[0].value = "";
         d.points[0].type = "integer";
       },
       "Feeder RTU: point 1.3.6.1.2.1.1.5.0: \"\" is not a whole number from -2147483648 to "
       "2147483647"},
      {[](model::Device& d) {
         d.users = {model::User{"u", "authNoPriv", "md5", "short", "", ""}};
       },
       "Feeder RTU: User u: the authentication password needs at least 8 characters"},
  };
  for (const Case& c : cases) {
    // A fresh device for each case keeps one case's change from reaching the next.
    model::Device d = Dev(FreePort());
    d.id = "x";
    c.change(d);
    const Started s = engine.StartOne(d);
    EXPECT_FALSE(s.ok);
    EXPECT_EQ(s.error, c.want);
  }

  // A local address that cannot be bound fails the start and frees the first socket.
  model::Device local = Dev(FreePort());
  local.id = "x";
  // This address lies in a range reserved for documentation, so no network card should carry it
  // and the second bind fails after the main socket is already open.
  local.local_ip = "192.0.2.77";
  Started s = engine.StartOne(local);
  EXPECT_FALSE(s.ok);
  EXPECT_NE(s.error.find("192.0.2.77 is not an address of this PC"), std::string::npos) << s.error;
  // Binding the main port again succeeds only if the failed start closed it. The probe socket is a
  // temporary, gone before the next start needs the same port.
  EXPECT_NO_THROW(
      netio::UdpSocket::Bind(netio::ParseEndpoint("127.0.0.1", static_cast<uint16_t>(local.port))));
  // The same address as local_ip binds one socket only.
  local.local_ip = "127.0.0.1";
  EXPECT_TRUE(engine.StartOne(local).ok);
}

TEST(SnmpAgentEngine, CommunityRequestsAndTheirLogLines) {
  Harness h;
  Engine engine(h.emit(), h.clock());
  const uint16_t port = FreePort();
  model::Device d = Dev(port);
  // With v1 off, the version 0 request below is refused before its empty community matters; on the
  // wire 0 means v1 and 1 means v2c.
  d.v1 = false;
  ASSERT_TRUE(engine.StartOne(d).ok);

  std::optional<PDU> answer = Ask(port, 1, "public", Get(proto::kGetRequest, "1.3.6.1.2.1.1.5.0"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->varbinds[0].value.bytes, "rtu");

  // Refusals: no answer, one line each.
  EXPECT_FALSE(Ask(port, 0, "", Get(proto::kGetRequest, "1.3.6.1.2.1.1.5.0"), 200ms));
  EXPECT_FALSE(Ask(port, 1, "wrong", Get(proto::kGetRequest, "1.3.6.1.2.1.1.5.0"), 200ms));
  // A trap sent to the agent gets neither an answer nor a log line: the fourth line checked below
  // already belongs to the junk datagram.
  EXPECT_FALSE(Ask(port, 1, "public", Get(proto::kTrapV2, "1.3.6.1.2.1.1.5.0"), 200ms));
  netio::UdpSocket junk = netio::UdpSocket::Bind(netio::ParseEndpoint("127.0.0.1", 0));
  // The sequence header promises three bytes but only two follow, so decoding fails and the log
  // line has no version, operation or OID.
  junk.SendTo(std::vector<uint8_t>{0x30, 0x03, 0x02, 0x01},
              netio::ParseEndpoint("127.0.0.1", port));

  // A SET with the write community writes and reports it.
  PDU set = Get(proto::kSetRequest, "1.3.6.1.2.1.1.5.0");
  // The value must have the point's stored type, octets here; the store refuses another type with
  // wrongType before it writes anything.
  set.varbinds[0].value = Value::Octets("renamed");
  answer = Ask(port, 1, "private", set);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->error_status, 0);

  const std::vector<ordered_json> lines = h.Lines(5);
  ASSERT_GE(lines.size(), 5u);
  auto line = [](const ordered_json& e) {
    return e["version"].get<std::string>() + "|" + e["op"].get<std::string>() + "|" +
           std::to_string(e["count"].get<int>()) + "|" + e["oid"].get<std::string>() + "|" +
           e["result"].get<std::string>();
  };
  EXPECT_EQ(line(lines[0]), "v2c|get|1|1.3.6.1.2.1.1.5.0|ok, 1 values");
  EXPECT_EQ(line(lines[1]), "v1|get|1||ignored: v1 is off for this device");
  EXPECT_EQ(line(lines[2]), "v2c|get|1||ignored: wrong community");
  EXPECT_EQ(line(lines[3]), "||0||not a valid SNMP message");
  EXPECT_EQ(line(lines[4]), "v2c|set|1|1.3.6.1.2.1.1.5.0|ok, 1 values");
  std::vector<std::string> keys;
  for (auto it = lines[0].begin(); it != lines[0].end(); ++it) keys.push_back(it.key());
  // ordered_json keeps insertion order, so this pins the order in which the keys are written as
  // well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"count", "device", "event", "held", "oid", "op", "peer",
                                            "result", "version"}));
  EXPECT_EQ(lines[0]["peer"].get<std::string>().rfind("127.0.0.1:", 0), 0u);

  const std::vector<ordered_json> written = h.Lines(1, "agent_written");
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0]["points"].dump(),
            R"([{"hex":false,"oid":"1.3.6.1.2.1.1.5.0","type":"octets","value":"renamed"}])");

  // Local writes find the point by its canonical text; a restart restores the configured value.
  EXPECT_EQ(engine.SetValue("snmp1", " .1.3.6.1.2.1.1.5.0", "again", false).value, "again");
  EXPECT_THROW(engine.SetValue("snmp1", "1.3.6.1.9", "x", false), std::runtime_error);
  // Starting a running device again rebuilds its store from the configuration, which drops both
  // the SET and the local write.
  EXPECT_TRUE(engine.StartOne(d).ok);
  EXPECT_EQ(engine.Points("snmp1")[0].value, "rtu");
  engine.StopOne("snmp1");
  try {
    engine.Points("snmp1");
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "the device is not running; press Start first");
  }
}

TEST(SnmpAgentEngine, V1GetBulkAndOversizedAnswers) {
  Harness h;
  Engine engine(h.emit(), h.clock());
  const uint16_t port = FreePort();
  model::Device d = Dev(port);
  d.points.clear();
  // 200 values of 1000 bytes are about three times what one datagram can carry, so the answers
  // below must be cut or refused.
  for (int i = 0; i < 200; ++i) {
    model::Point p;
    p.oid = "1.3.6.1.4.1.9." + std::to_string(i);
    p.type = "octets";
    p.value = std::string(1000, 'v');
    d.points.push_back(p);
  }
  ASSERT_TRUE(engine.StartOne(d).ok);

  PDU bulk = Get(proto::kGetBulkRequest, "1.3.6.1.4.1.9");
  // In a GETBULK the error-index field carries max-repetitions and error-status the non-repeaters.
  // A binding takes 1,017 bytes here, so the store stops building at the 65th and halves the full
  // count of 200 until it is below that: 50.
  bulk.error_index = 200;
  EXPECT_FALSE(Ask(port, 0, "public", bulk, 200ms));
  std::optional<PDU> answer = Ask(port, 1, "public", bulk);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->varbinds.size(), 50u);  // 200 → 100 → 50 fits 65,507 bytes

  // 9,000 repeaters with max-repetitions 2^31-1 get one answer that fits a datagram.
  PDU flood = Get(proto::kGetBulkRequest, "1.3");
  flood.varbinds.resize(9000, flood.varbinds[0]);
  // The store clamps the repetitions to 200, which still makes 9000 * 200 = 1,800,000 bindings. It
  // builds only until one message is exceeded, at the 65th, and halving the total below that
  // leaves 54.
  flood.error_index = 2147483647;
  answer = Ask(port, 1, "public", flood);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->error_status, 0);
  EXPECT_GT(answer->varbinds.size(), 0u);
  EXPECT_LE(proto::EncodeCommunity(1, "public", *answer).size(), kMaxMessageBytes);

  PDU get;
  get.type = proto::kGetRequest;
  get.request_id = 9;
  // A GET cannot be shortened like a GETBULK: 100 values pass one message, so the whole answer
  // becomes tooBig (status 1) with index 0 and no bindings.
  for (int i = 0; i < 100; ++i) {
    get.varbinds.push_back(
        {proto::ParseOID("1.3.6.1.4.1.9." + std::to_string(i)), Value::Tag(proto::kNull)});
  }
  answer = Ask(port, 1, "public", get);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->error_status, 1);
  EXPECT_EQ(answer->error_index, 0);
  EXPECT_TRUE(answer->varbinds.empty());

  const std::vector<ordered_json> lines = h.Lines(4);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0]["result"], "ignored: GETBULK needs v2c or v3");
  EXPECT_EQ(lines[1]["result"], "ok, 50 values");
  EXPECT_EQ(lines[3]["result"], "tooBig (item 0)");
}

TEST(SnmpAgentEngine, RequestLogHoldsLinesBeyondTwentyASecond) {
  Harness h;
  Limiter limiter(h.clock());
  int allowed = 0;
  int64_t held = -1;
  // The clock's offset stays put, so all 30 calls fall into one window: 20 pass and 10 are counted
  // as refused.
  for (int i = 0; i < 30; ++i) allowed += limiter.Allow(&held) ? 1 : 0;
  EXPECT_EQ(allowed, 20);
  // A full second later a new window opens. Its first line carries the 10 refused ones and resets
  // the count, so the next line reports 0.
  h.offset_ms = 1000;
  ASSERT_TRUE(limiter.Allow(&held));
  EXPECT_EQ(held, 10);
  ASSERT_TRUE(limiter.Allow(&held));
  EXPECT_EQ(held, 0);
}

TEST(SnmpAgentEngine, EngineTimeIgnoresUptimeWrites) {
  Harness h;
  Engine engine(h.emit(), h.clock());
  model::Device d = Dev(FreePort());
  model::Point up;
  up.oid = "1.3.6.1.2.1.1.3.0";
  up.type = "timeticks";
  up.value = "0";
  up.behaviour = "uptime";
  d.points.push_back(up);
  ASSERT_TRUE(engine.StartOne(d).ok);
  const int32_t boots = engine.Lookup("snmp1")->EngineClock().first;
  h.offset_ms = 5000;
  // Writing an uptime point moves the store's start instant to now, at 5 s. At 7 s the point
  // therefore reads 2 s, or 200 hundredths, while the engine time still counts all 7 s.
  engine.SetValue("snmp1", "1.3.6.1.2.1.1.3.0", "0", false);
  h.offset_ms = 7000;
  EXPECT_EQ(engine.Lookup("snmp1")->EngineClock().second, 7);
  // Points come in OID order, so the uptime point is first although it was added last.
  EXPECT_EQ(engine.Points("snmp1")[0].value, "200");
  ASSERT_TRUE(engine.StartOne(d).ok);
  // Engine time begins again at 0 after a restart, so the boots must grow for the pair to keep
  // moving forward.
  EXPECT_GT(engine.Lookup("snmp1")->EngineClock().first, boots);
}

}  // namespace
}  // namespace snmp::agent
