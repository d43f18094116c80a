// The gateway's IEC 104 server in process, driven by our client connection: texts and objects
// made from points, start settings and listen errors, and the requests that only a hand-made
// master sends (other causes, other common addresses, the forwarded command's wire form).
#include "tavrin_gateway/iec104_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "iec104/connection.h"
#include "iec104/testing/recorder.h"
#include "iec104/testing/tshark.h"
#include "netio/address.h"
#include "netio/socket.h"
#include "tavrin_gateway/modbus_test_support.h"
#include "tavrin_gateway/slots_test_support.h"

namespace tavrin_gateway {
namespace {

using iec104::Asdu;
using iec104::InformationObject;
using nlohmann::json;
using namespace std::chrono_literals;

int FreePort() {
  return netio::TcpListener::Listen(netio::ParseEndpoint("127.0.0.1", 0)).local().port();
}

GatewayPoint Point(const std::string& kind, double value, double scale = 1, bool source_ok = true,
                   int32_t quality = 0) {
  GatewayPoint p;
  p.kind = kind;
  p.address = 9;
  p.value = value;
  p.scale = scale;
  p.source_ok = source_ok;
  p.quality = quality;
  return p;
}

TEST(Iec104ServerTextTest, ValuesAndQualityOfPoints) {
  struct Case {
    GatewayPoint point;
    int type;
    double sent;
    int quality;
    const char* text;
  };
  const Case cases[] = {
      {Point("single", 0.2), 1, 1, 0, "ON"},
      {Point("double", 2.9), 3, 2, 0, "ON"},
      {Point("double", 7), 3, 3, 0, "bad state"},
      {Point("double", 1e300), 3, 3, 0, "bad state"},  // saturates instead of wrapping
      {Point("double", -1), 3, 0, 0, "intermediate"},
      {Point("integer", 2.5), 11, 3, 0, "2.5"},
      {Point("integer", 40000), 11, 32767, 0, "40000"},
      {Point("integer", -1e300, 10), 11, -32768, 0, "-1e+301"},
      {Point("step_position", -2.5, 1), 5, -3, 0, "-2.5"},
      {Point("step_position", 100), 5, 63, 0, "100"},
      {Point("float", 1234567, 1), 13, 1234567, 0, "1.23457e+06"},
      {Point("float", 1.5, 2, false), 13, 3, 0xC0, "3 [IV]"},
      {Point("float", 1, 1, true, 3), 13, 1, 0x40, "1 [quality flags]"},
      {Point("float", 1, 1, true, 2), 13, 1, 0x80, "1 [IV]"},
      {Point("integer", 1, 1, true, 4 | 128 | 1024 | 4096), 11, 1, 0x71, "1 [quality flags]"},
      {Point("single", 1, 1, true, 4 | 4096), 1, 1, 0x10, "ON [quality flags]"},
  };
  for (const Case& c : cases) {
    uint8_t type = 0;
    const InformationObject o = iec104_text::MakeInformationObject(c.point, false, type);
    EXPECT_EQ(type, c.type) << c.point.kind << " " << c.point.value;
    EXPECT_EQ(o.value, c.sent) << c.point.kind << " " << c.point.value;
    EXPECT_EQ(o.quality, c.quality) << c.point.kind << " " << c.point.value;
    EXPECT_EQ(iec104_text::ValueText(c.point), c.text) << c.point.kind << " " << c.point.value;
    EXPECT_FALSE(o.time);
  }
  GatewayPoint timed = Point("double", 2);
  timed.time_ms = 1700000000123;
  uint8_t type = 0;
  EXPECT_EQ(iec104_text::MakeInformationObject(timed, true, type).time->ms, 1700000000123u);
  EXPECT_EQ(type, 31);
  EXPECT_EQ(iec104_text::AsduTypeText(107), "C_TS_TA_1");
  EXPECT_EQ(iec104_text::AsduTypeText(15), "other");
  EXPECT_EQ(iec104_text::AsduTypeText(101), "other");
}

constexpr const char* kPoints = R"([
  {"id":"a1","kind":"single","address":1,"value":1,"source_ok":true},
  {"id":"a2","kind":"single","address":2,"source_ok":true},
  {"id":"b","kind":"double","address":3,"value":2,"source_ok":true},
  {"id":"cmd","kind":"command_single","address":7},
  {"id":"sp","kind":"command_setpoint","address":8,"format":"float"},
  {"id":"twin","kind":"command_setpoint","address":7,"format":"float"}])";

struct Bench {
  explicit Bench(bool typed = false, json settings = json::object()) {
    gw.router.set_typed(typed);
    settings["port"] = port;
    result = server->Start(settings);
  }
  // Connects a master and starts data transfer.
  void Connect(const std::string& local = "") {
    master = std::make_unique<iec104::Connection>("127.0.0.1", port);
    if (!local.empty()) master->SetLocalAddress(local, 0);
    seen.Attach(*master);
    ASSERT_TRUE(master->Connect());
    ASSERT_TRUE(master->SendStartDt());
    ASSERT_TRUE(seen.WaitEvent("startdt con"));
  }
  // Sends `asdu` and waits for `count` more received ASDUs; returns the new ones.
  std::vector<Asdu> Exchange(const Asdu& asdu, size_t count) {
    const size_t before = seen.asdus().size();
    EXPECT_TRUE(master->SendAsdu(asdu));
    EXPECT_TRUE(seen.WaitAsdus(before + count));
    std::vector<Asdu> all = seen.asdus();
    return std::vector<Asdu>(all.begin() + static_cast<long>(before), all.end());
  }
  bool HasLine(const std::string& text) {
    for (const json& e : gw.Events()) {
      if (e.value("event", "") == "gw_traffic" && e["text"] == text) return true;
    }
    return false;
  }
  // For a line that follows the answer on the wire.
  bool WaitLine(const std::string& text) {
    for (int i = 0; i < 200; ++i) {
      if (HasLine(text)) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  int port = FreePort();
  AnsweringGateway gw{kPoints};
  std::unique_ptr<ProtocolServer> server = MakeIec104Server(gw.table, gw.router);
  json result;
  iec104::testing::Recorder seen;
  std::unique_ptr<iec104::Connection> master;
};

Asdu Command(int type, int cot, int ca, uint32_t ioa, double value, bool select = false) {
  Asdu a = Asdu::Create(static_cast<uint8_t>(type), false, cot, 0, ca);
  InformationObject o;
  o.ioa = ioa;
  o.value = value;
  o.select = select;
  a.AddObject(o);
  return a;
}

TEST(Iec104ServerTest, StartSettingsAndListenErrors) {
  Bench b(false, json{{"common_address", 7}, {"k", 3}});
  EXPECT_EQ(b.result, json({{"bind", "127.0.0.1"},
                            {"common_address", 7},
                            {"k", 3},
                            {"port", b.port},
                            {"protocol", "iec104"},
                            {"t1", 15},
                            {"t2", 10},
                            {"t3", 20},
                            {"w", 8}}));
  for (int ca : {0, 65535}) {
    AnsweringGateway gw(kPoints);
    auto s = MakeIec104Server(gw.table, gw.router);
    try {
      s->Start(json{{"common_address", ca}});
      ADD_FAILURE() << ca;
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), "Common address must be 1 to 65534");
    }
  }
  AnsweringGateway gw(kPoints);
  auto second = MakeIec104Server(gw.table, gw.router);
  try {
    second->Start(json{{"port", b.port}});
    ADD_FAILURE() << "a second server listened on the same port";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()),
              "Could not listen on 127.0.0.1:" + std::to_string(b.port) +
                  ". Another program uses this port. Close that program or choose another port.");
  }
  EXPECT_THROW(second->Start(json{{"port", "x"}}), nlohmann::json::type_error);
  try {
    second->Start(json{{"port", b.port}, {"bind", "192.0.2.1"}});
    ADD_FAILURE() << "listened on an address this PC does not have";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("192.0.2.1 is not an address of this PC now"),
              std::string::npos)
        << e.what();
  }
}

TEST(Iec104ServerTest, RequestsOnlyAHandMadeMasterSends) {
  Bench b(/*typed=*/true);
  b.Connect();
  struct Case {
    Asdu request;
    int cot;
    bool negative;
    const char* line;
  };
  const Case cases[] = {
      {Command(45, 3, 1, 7, 1), 45, true,
       "C_SC_NA_1 IOA 7 ON (execute): wrong cause of transmission, refused (COT 45)"},
      {Command(45, 6, 2, 7, 1), 46, true,
       "C_SC_NA_1 for unknown common address 2: refused (COT 46)"},
      {Command(49, 6, 1, 8, 12), 44, true,
       "C_SE_NB_1 IOA 8 = 12 (execute): this IOA expects a float set point (C_SE_NC_1 50 / "
       "C_SE_TC_1 63), refused (COT 44)"},
      {Command(101, 6, 1, 0, 0), 44, true, nullptr},  // no counters here
      // An IOA names one object: the set point that shares IOA 7 with a command stays out of
      // reach.
      {Command(50, 6, 1, 7, 12.5), 44, true,
       "C_SE_NC_1 IOA 7 = 12.5 (execute): this IOA expects a single command, refused (COT 44)"},
  };
  for (const Case& c : cases) {
    const std::vector<Asdu> got = b.Exchange(c.request, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].cot(), c.cot) << c.request.type();
    EXPECT_EQ(got[0].negative(), c.negative) << c.request.type();
    if (c.line) {
      EXPECT_TRUE(b.HasLine(c.line)) << c.line;
    }
  }
  // No information object: ignored, nothing sent back.
  b.master->SendAsdu(Asdu::Create(45, false, 6, 0, 1));
  // The typed cancel of a select: forwarded with its wire form, confirmed with cause 9.
  const std::vector<Asdu> cancel = b.Exchange(Command(45, 8, 1, 7, 1, true), 1);
  EXPECT_EQ(cancel[0].cot(), 9);
  EXPECT_FALSE(cancel[0].negative());
  EXPECT_TRUE(b.HasLine("C_SC_NA_1 without information object: ignored"));
  EXPECT_TRUE(b.WaitLine("C_SC_NA_1 IOA 7 ON (cancel): cancel confirmed"));
  const std::vector<json> commands = b.gw.Commands();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0]["wire"],
            json::parse(R"({"cot":8,"select":true,"test":false,"type_id":45})"));
  EXPECT_EQ(commands[0]["value"], true);
  EXPECT_EQ(commands[0]["protocol"], "iec104");
}

// Every confirmation, termination and refusal the gateway sends back mirrors the T bit of its
// request: a master's test command (T=1) is answered in test mode, one sent with T=0 is not,
// and a forwarded command tells the main program which it was. tshark reads the bits off the
// answers' frames.
TEST(Iec104ServerTest, AnswersMirrorTheTestBitOfTheirRequest) {
  Bench b(/*typed=*/true);
  b.Connect();
  const auto qualified = [](Asdu a, int qualifier) {
    InformationObject o = a.Element(0);
    o.qualifier = static_cast<uint8_t>(qualifier);
    a.SetElement(0, o);
    return a;
  };
  struct Case {
    const char* name;
    Asdu request;
    std::vector<int> causes;  // of the answers that mirror it, in order
    bool forwarded = false;
  };
  const Case cases[] = {
      {"station interrogation", qualified(Command(100, 6, 1, 0, 0), 20), {7, 10}},
      {"group interrogation", qualified(Command(100, 6, 1, 0, 0), 21), {7}},
      {"clock sync", Command(103, 6, 1, 0, 0), {7}},
      {"read of an unknown IOA", Command(102, 5, 1, 99, 0), {47}},
      {"execute", Command(45, 6, 1, 7, 1), {7, 10}, true},
      {"select", Command(45, 6, 1, 7, 1, true), {7}, true},
      {"cancel", Command(45, 8, 1, 7, 1, true), {9}, true},
      {"set point", Command(50, 6, 1, 8, 2.5), {7, 10}, true},
      {"wrong cause", Command(45, 3, 1, 7, 1), {45}},
      {"unknown common address", Command(45, 6, 2, 7, 1), {46}},
      {"unknown type", Command(101, 6, 1, 0, 0), {44}},
  };
  std::vector<Asdu> mirrors;
  std::vector<std::string> expected_bits;
  std::vector<bool> forwarded_tests;
  for (const bool test : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (test ? ", T=1" : ", T=0"));
      Asdu request = c.request;
      request.SetTest(test);
      const size_t before = b.seen.asdus().size();
      ASSERT_TRUE(b.master->SendAsdu(request));
      const int last = c.causes.back();
      ASSERT_TRUE(b.seen.WaitFor([&](const auto&, const std::vector<Asdu>& got) {
        return std::any_of(got.begin() + static_cast<long>(before), got.end(),
                           [&](const Asdu& a) { return a.cot() == last; });
      }));
      std::vector<int> causes;
      const std::vector<Asdu> got = b.seen.asdus();
      for (auto it = got.begin() + static_cast<long>(before); it != got.end(); ++it) {
        if (it->type() != request.type()) continue;  // the interrogated values
        causes.push_back(it->cot());
        EXPECT_EQ(it->test(), test) << "cause " << it->cot();
        mirrors.push_back(*it);
        expected_bits.push_back(test ? "True" : "False");
      }
      EXPECT_EQ(causes, c.causes);
      if (c.forwarded) forwarded_tests.push_back(test);
    }
  }
  std::vector<bool> wire_tests;
  for (const json& command : b.gw.Commands()) wire_tests.push_back(command["wire"]["test"]);
  EXPECT_EQ(wire_tests, forwarded_tests);
  if (!iec104::testing::HaveTshark()) GTEST_SKIP() << "tshark is not installed";
  EXPECT_EQ(iec104::testing::TsharkTestBits(mirrors), expected_bits);
}

TEST(Iec104ServerTest, ACommandOfSeveralObjectsIsRefusedAndNothingRuns) {
  Bench b(/*typed=*/true);
  b.Connect();
  struct Case {
    int type;
    int cot;
    uint32_t ioa;  // of the first object: a command point that would take it
    double value;
  };
  const Case cases[] = {
      {45, 6, 7, 1},    {46, 6, 7, 2},   {58, 6, 7, 1},    {59, 6, 7, 2}, {47, 6, 7, 2},
      {48, 6, 8, 0.25}, {49, 6, 8, 12},  {50, 6, 8, 12.5}, {60, 6, 7, 1}, {61, 6, 8, 0.5},
      {62, 6, 8, 3},    {63, 6, 8, 2.5}, {45, 8, 7, 1},  // a cancel as well
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    Asdu request = Command(c.type, c.cot, 1, c.ioa, c.value);
    InformationObject second = request.Element(0);
    second.ioa = 9;
    ASSERT_TRUE(request.AddObject(second));
    const std::vector<Asdu> got = b.Exchange(request, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].cot(), 44);
    EXPECT_TRUE(got[0].negative());
    EXPECT_EQ(got[0].element_count(), 2);
    EXPECT_TRUE(b.HasLine(iec104_text::AsduTypeText(c.type) +
                          " with 2 information objects: one command per ASDU, refused (COT 44)"));
  }
  std::this_thread::sleep_for(200ms);  // no confirmation or termination follows
  EXPECT_EQ(b.seen.asdus().size(), std::size(cases));
  EXPECT_TRUE(b.gw.Commands().empty());
}

TEST(Iec104ServerTest, SpontaneousChangesCarryTheirTime) {
  Bench b;
  b.Connect();
  GatewayPoint p = Point("float", 2.5, 2);
  p.address = 4001;
  p.time_ms = 1700000000500;
  GatewayPoint command = Point("command_single", 1);
  b.server->ValuesChanged({command, p});
  ASSERT_TRUE(b.seen.WaitAsdus(1));
  const Asdu got = b.seen.asdus()[0];
  EXPECT_EQ(got.type(), 36);
  EXPECT_EQ(got.cot(), 3);
  EXPECT_EQ(got.Element(0).value, 5);
  EXPECT_EQ(got.Element(0).time->ms, 1700000000500u);
  EXPECT_TRUE(b.HasLine("M_ME_TF_1 spont IOA 4001 = 5"));
}

TEST(Iec104ServerTest, AllowedAddressIsComparedAsAnAddress) {
  struct Case {
    const char* allowed;
    bool admitted;
  };
  for (const Case& c : {Case{"127.0.0.2", true}, Case{"::ffff:127.0.0.2", true},
                        Case{"127.0.0.1", false}, Case{"somewhere", false}}) {
    Bench b(false, json{{"allowed", c.allowed}});
    b.master = std::make_unique<iec104::Connection>("127.0.0.1", b.port);
    b.master->SetLocalAddress("127.0.0.2", 0);
    b.seen.Attach(*b.master);
    ASSERT_TRUE(b.master->Connect());
    b.master->SendStartDt();
    EXPECT_EQ(b.seen.WaitEvent(c.admitted ? "startdt con" : "closed"), true) << c.allowed;
    const std::string refusal = std::string("connection refused: only the allowed SCADA address ") +
                                c.allowed + " may connect";
    EXPECT_EQ(b.HasLine(refusal), !c.admitted) << c.allowed;
  }
}

// The gateway's traffic lines about `peer`, in order.
std::vector<std::string> LinesOf(AnsweringGateway& gw, const std::string& peer) {
  std::vector<std::string> lines;
  for (const json& e : gw.Events()) {
    if (e.value("event", "") == "gw_traffic" && e.value("peer", "") == peer) {
      lines.push_back(e.value("text", ""));
    }
  }
  return lines;
}

// An evicted peer's traffic says why it was closed, in the form of the Modbus server's line.
TEST(Iec104ServerTest, AnEvictedPeersTrafficSaysWhy) {
  const json settings = {{"t1", 4}, {"t3", 2}};
  const std::string evicted =
      "no STARTDT yet: connection closed to free the slot for another master";
  Bench b(false, settings);
  Squatters squatters(b.port, 4, SquatterKind("silent"));
  ASSERT_TRUE(squatters.WaitConnects(4));
  std::this_thread::sleep_for(1200ms);  // past the slot window: a STARTDT may take a slot
  b.Connect();
  ASSERT_TRUE(b.WaitLine(evicted));
  std::string peer;
  for (const json& e : b.gw.Events()) {
    if (e.value("event", "") == "gw_traffic" && e["text"] == evicted) peer = e.value("peer", "");
  }
  for (int i = 0; i < 100 && LinesOf(b.gw, peer).size() < 4; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(LinesOf(b.gw, peer),
            (std::vector<std::string>{"TCP connection request accepted", "Master connected",
                                      evicted, "Master disconnected"}));
}

// Peers that squat on the slots and reconnect as soon as they are dropped cannot keep a real
// master out, whenever it sends STARTDT after its connect: a connection in its grace period
// keeps its slot, so the chain of evictions among the squatters stops before it reaches the
// master; a master that arrives while every squatter is in its grace period gets the first slot
// that frees or ages out, ahead of the squatters' reconnects; a link that was started and
// stopped again, and then leaves the test frames unanswered, holds its slot no better than a
// silent one; a crowd larger than the waiting room does not keep the master's connection from
// being seen;
// and a peer that sends STARTDT and leaves, again and again, does not push out a master that
// takes a moment over its STARTDT.
TEST(Iec104ServerTest, SquattersCannotLockARealMasterOut) {
  // t1 4 s is the grace period; t3 2 s sends test frames to the idle squatters.
  const json settings = {{"t1", 4}, {"t3", 2}};
  const auto grace = 4000ms;
  struct Case {
    SquatterKind kind;
    int count;
    bool aged;  // the squatters are past their grace period when the master first comes
    std::vector<std::chrono::milliseconds> delays;  // before the master's STARTDT
    int master_t1 = 15;  // the master gives up when its STARTDT is not confirmed within t1 (s)
    std::chrono::milliseconds patience = 20s;  // for the confirmation
    std::vector<uint8_t> kick = {};  // sent by peers that connect and close again and again
    int kickers = 1;
    std::chrono::milliseconds kick_period = 30ms;
  };
  const std::vector<uint8_t> start_stop = {0x68, 4, 0x07, 0, 0, 0, 0x68, 4, 0x13, 0, 0, 0};
  const std::vector<uint8_t> test_act = {0x68, 4, 0x43, 0, 0, 0};
  const std::vector<uint8_t> startdt = {0x68, 4, 0x07, 0, 0, 0};
  const std::vector<uint8_t> long_startdt = {0x68, 5, 0x07, 0, 0, 0, 0};  // closes the link
  // Standby links (started once, stopped, answering test frames) keep their slots, so the
  // chatty ones hold three and leave the master the fourth; the crowds never start.
  const SquatterKind chatty("started and stopped, sending test frames", start_stop, true, {},
                            test_act);
  const SquatterKind testing("sending test frames", {}, true, {}, test_act);
  const Case cases[] = {
      {SquatterKind("silent"), 4, true, {0ms, 50ms, 500ms}},
      // Well within the squatters' grace periods: a newcomer whose STARTDT act waits in its
      // socket takes the slot of one of them at once.
      {SquatterKind("silent"), 4, false, {0ms}, 2},
      // Once the server's test act has gone unanswered for a second (t3 after their STOPDT);
      // the ones that reconnect are standby links again until their own test is overdue.
      {SquatterKind("started and stopped, deaf to test frames", start_stop), 4, true, {0ms}},
      {SquatterKind("garbage", {0x12, 0x34, 0x56, 0x78}), 4, false, {50ms}},
      {SquatterKind("partial frame", {0x68, 14, 0, 0}), 4, false, {200ms}},
      // Each closes and reconnects just before its grace period ends.
      {SquatterKind("renewing", {}, false, grace - 100ms), 4, false, {10ms}},
      {SquatterKind("silent"), 8, false, {1000ms}},
      // More than the waiting room holds.
      {SquatterKind("silent"), 300, false, {0ms, 0ms}, 15, 2s},
      {chatty, 3, false, {50ms, 200ms, 500ms, 50ms, 500ms}, 15, 20s, startdt},
      {chatty, 3, false, {50ms, 500ms}, 15, 20s, long_startdt},
      // A crowd that keeps sending costs the server a walk per arrival, not per waiter and pass.
      {testing, 300, false, {0ms, 0ms}, 15, 2s},
      // Kicks so fast that started links whose peers have gone hold every slot at times:
      // newcomers wait for those slots rather than being closed.
      {testing, 4, false, {50ms, 500ms, 900ms}, 15, 20s, startdt, 3, 10ms},
  };
  for (const Case& c : cases) {
    Bench b(false, settings);
    EXPECT_EQ(ListenQueueOf(b.port), LongestListenQueue());
    Squatters squatters(b.port, c.count, c.kind);
    ASSERT_TRUE(squatters.WaitConnects(c.count));
    std::vector<std::unique_ptr<Kicker>> kickers;
    for (int i = 0; !c.kick.empty() && i < c.kickers; ++i) {
      kickers.push_back(std::make_unique<Kicker>(b.port, c.kick, c.kick_period));
    }
    if (c.aged) std::this_thread::sleep_for(grace + 200ms);
    for (const auto delay : c.delays) {
      SCOPED_TRACE(std::to_string(c.count) + " " + c.kind.name + " squatters" +
                   (c.kick.empty() ? "" : ", kickers") + ", STARTDT " +
                   std::to_string(delay.count()) + " ms after the connect");
      iec104::Connection master("127.0.0.1", b.port);
      iec104::ApciParameters p;
      p.t1 = c.master_t1;
      master.SetApciParameters(p);
      iec104::testing::Recorder seen;
      seen.Attach(master);
      ASSERT_TRUE(master.Connect());
      std::this_thread::sleep_for(delay);
      ASSERT_TRUE(master.SendStartDt());
      // The patience is the server's time: on a loaded machine the time that the machine kept
      // threads from running comes on top.
      const StallMeter stalls;
      const auto asked = std::chrono::steady_clock::now();
      const auto confirmed = [](const std::vector<std::string>& events, const auto&) {
        return std::find(events.begin(), events.end(), "startdt con") != events.end();
      };
      bool started = seen.WaitFor(confirmed, c.patience);
      while (!started && std::chrono::steady_clock::now() - asked < c.patience + stalls.stalled()) {
        started = seen.WaitFor(confirmed, 50ms);
      }
      EXPECT_TRUE(started) << "no STARTDT con within " << c.patience.count() << " ms and "
                           << stalls.stalled().count() << " ms of stalls";
      EXPECT_TRUE(master.SendInterrogation(6, 1, 20));
      EXPECT_TRUE(seen.WaitFor([](const auto&, const std::vector<Asdu>& a) {
        return !a.empty() && a[0].cot() == 7 && !a[0].negative();
      }));
      master.Destroy();  // before the recorder goes
    }
    for (const auto& kicker : kickers) EXPECT_GT(kicker->kicks(), 2);
  }
  // The kickers' lines fill this process's traffic limit for the second: let it pass, so that
  // a test run after this one in the same process sees all of its own lines.
  std::this_thread::sleep_for(1100ms);
}

// A redundancy group holds all the slots: one link in data transfer and three standby links
// (started once, stopped with STOPDT, then only tested) keep them against a fifth peer, silent
// or sending STARTDT, for as long as they answer their test frames.
TEST(Iec104ServerTest, StandbyLinksThatKeepTestingKeepTheirSlots) {
  // t1 2 s is the grace period; t3 1 s has the server test the standby links every second.
  const json settings = {{"t1", 2}, {"t3", 1}};
  const std::vector<uint8_t> startdt = {0x68, 4, 0x07, 0, 0, 0};
  for (const bool fifth_starts : {false, true}) {
    SCOPED_TRACE(fifth_starts ? "the fifth peer sends STARTDT" : "the fifth peer is silent");
    Bench b(false, settings);
    struct Link {
      std::unique_ptr<iec104::Connection> connection;
      iec104::testing::Recorder seen;
    };
    std::vector<std::unique_ptr<Link>> links;
    for (int i = 0; i < 4; ++i) {
      auto link = std::make_unique<Link>();
      link->connection = std::make_unique<iec104::Connection>("127.0.0.1", b.port);
      iec104::ApciParameters p;
      p.t3 = 1;  // the master tests its standby links too
      link->connection->SetApciParameters(p);
      link->seen.Attach(*link->connection);
      ASSERT_TRUE(link->connection->Connect());
      ASSERT_TRUE(link->connection->SendStartDt());
      ASSERT_TRUE(link->seen.WaitEvent("startdt con"));
      if (i > 0) {
        ASSERT_TRUE(link->connection->SendStopDt());
        ASSERT_TRUE(link->seen.WaitEvent("stopdt con"));
      }
      links.push_back(std::move(link));
    }
    // Well past the links' grace period, several test rounds, with newcomers all along.
    const auto until = std::chrono::steady_clock::now() + 5s;
    int refused = 0;
    while (std::chrono::steady_clock::now() < until) {
      const int fd = ConnectFromAnywhere(b.port);
      ASSERT_GE(fd, 0);
      if (fifth_starts) ::send(fd, startdt.data(), startdt.size(), MSG_NOSIGNAL);
      // The newcomer waits for a slot no longer than its grace (or the window), then is closed.
      pollfd p{fd, POLLIN, 0};
      uint8_t buf[64];
      const auto asked = std::chrono::steady_clock::now();
      while (std::chrono::steady_clock::now() - asked < 8s) {
        if (::poll(&p, 1, 100) > 0 && ::recv(fd, buf, sizeof buf, 0) <= 0) {
          ++refused;
          break;
        }
      }
      ::close(fd);
    }
    EXPECT_GT(refused, 0);
    for (size_t i = 0; i < links.size(); ++i) {
      const std::vector<std::string> events = links[i]->seen.events();
      EXPECT_EQ(std::find(events.begin(), events.end(), "closed"), events.end()) << "link " << i;
    }
    // The started link still carries data.
    EXPECT_TRUE(links[0]->connection->SendInterrogation(6, 1, 20));
    EXPECT_TRUE(links[0]->seen.WaitFor([](const auto&, const std::vector<Asdu>& a) {
      return !a.empty() && a[0].cot() == 7 && !a[0].negative();
    }));
    for (auto& link : links) link->connection->Destroy();  // before the recorders go
  }
}

}  // namespace
}  // namespace tavrin_gateway
