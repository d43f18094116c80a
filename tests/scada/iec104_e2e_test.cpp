// tavrin_master's IEC 104 client against tavrin_gateway's IEC 104 server on loopback: the
// interrogation road, the requests only a hand-made master sends, the commands in the simple
// and the typed mode with the main program's side answered here, the allowed address, and
// tshark's reading of the traffic.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <future>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../support/ied_worker.h"
#include "iec104/connection.h"
#include "iec104/testing/recorder.h"
#include "netio/address.h"
#include "netio/socket.h"
#include "peertest/tools.h"
#include "peertest/tshark_capture.h"
#include "scada_workers.h"

namespace {

using iec104::Asdu;
using iec104::InformationObject;
using ied_test::IedWorker;
using nlohmann::json;
using namespace std::chrono_literals;

using scada_test::FreePort;
using scada_test::kGateway;
using scada_test::kMaster;

// Status points use addresses 1 to 4 and command points 10 to 14, and the tests rely on the gap:
// 99 is an address with no point at all. The number of status points is also fixed by the expected
// line "answered with 4 points".
constexpr const char* kPoints = R"j([
  {"id":"s1","kind":"single","address":1},
  {"id":"s2","kind":"single","address":2},
  {"id":"d","kind":"double","address":3},
  {"id":"f","kind":"float","address":4,"scale":2},
  {"id":"cs","kind":"command_single","address":10},
  {"id":"cd","kind":"command_double","address":11},
  {"id":"mon","kind":"command_single","address":12,"monitor_only":true},
  {"id":"step","kind":"command_step","address":13},
  {"id":"spf","kind":"command_setpoint","address":14,"format":"float"}])j";

// Only the status points get values, and none has a time, which is why the interrogation test
// expects time_ms 0.
constexpr const char* kValues = R"j([{"id":"s1","value":true},{"id":"s2","value":false},
  {"id":"d","value":2},{"id":"f","value":6.25}])j";

// Owns both worker processes. The constructor starts and fills the gateway only; the master stays
// unconnected until Connect(), so a test can first start a capture or use a client of its own
// instead.
struct Pair {
  explicit Pair(bool typed = false, json settings = json::object()) {
    settings["port"] = port;
    // The points must be in place before the update, since the values refer to them by id.
    gateway.Ok("start", json{{"protocol", "iec104"},
                             {"points", json::parse(kPoints)},
                             {"typed_commands", typed},
                             {"settings", settings}});
    gateway.Ok("update", json{{"values", json::parse(kValues)}});
  }
  // Keeps the caller's settings except host and port, which always lead to this pair's gateway.
  // The result of the wait for STARTDT is not checked, so the test of a refused master can use
  // this method too.
  json Connect(json settings = json::object()) {
    settings["host"] = "127.0.0.1";
    settings["port"] = port;
    json result = master.Ok("connect", json{{"protocol", "iec104"}, {"settings", settings}});
    master.WaitEvent("gw_traffic", 10s, [](const json& e) {
      return e["text"] == "STARTDT con: data transfer started";
    });
    return result;
  }
  // A master command whose forwarded commands are answered, in order, with `answers`; each
  // gw_command seen is appended to `forwarded`.
  json Command(const json& request, const std::vector<bool>& answers = {}) {
    // The call runs on another thread because the master replies only after the gateway has its
    // answer, and that answer is given by the loop below. Calling it here directly would block
    // until the 30 s limit.
    auto reply =
        std::async(std::launch::async, [&] { return master.Call("command", request, 30s); });
    for (bool ok : answers) {
      // Events of earlier commands are still held by the worker, so those already in `forwarded`
      // are passed over. Whole events are compared, token included, and each answer thus goes to a
      // command not yet answered.
      const auto command = gateway.WaitEvent("gw_command", 10s, [&](const json& e) {
        return std::find(forwarded.begin(), forwarded.end(), e) == forwarded.end();
      });
      // With no command after 10 s the remaining answers are dropped. The master's reply is still
      // collected below and the caller's checks show the difference.
      if (!command) break;
      forwarded.push_back(*command);
      gateway.Ok(
          "command_result",
          json{{"token", (*command)["token"]}, {"ok", ok}, {"reason", ok ? "" : "interlocked"}});
    }
    // Waits for the other thread, which uses `request` by reference. On success the result object
    // is returned, otherwise the error text as a JSON string, or the whole reply if it has no
    // error text, so a failed comparison prints the reason.
    json r = reply.get();
    return r.value("ok", false) ? r["result"] : json(r.value("error", r.dump()));
  }
  // The whole text must match, not a part of it. Lines logged before the call count as well: the
  // simple mode test runs its commands first and looks for their lines afterwards.
  bool GatewayLine(const std::string& text) {
    return gateway.WaitEvent("gw_traffic", 5s, [&](const json& e) { return e["text"] == text; })
        .has_value();
  }
  // Counts what has arrived so far and does not wait, so a count of zero is only meaningful after
  // something that shows the exchange is over.
  size_t Count(IedWorker& w, const std::string& event) {
    size_t n = 0;
    for (const json& e : w.Events()) n += e.value("event", "") == event;
    return n;
  }

  // Initialised before the constructor body starts the gateway on it. The master is declared after
  // the gateway and so is destroyed first.
  int port = FreePort();
  IedWorker gateway{kGateway};
  IedWorker master{kMaster};
  std::vector<json> forwarded;
};

// Comparing parsed JSON makes spacing and key order in the expected texts irrelevant. Invalid text
// throws and fails the test.
json Parse(const char* text) { return json::parse(text); }

// The steps share one link and depend on their order: the count of master_values events below
// holds only while nothing but the first interrogation has produced any.
TEST(Iec104E2eTest, InterrogationClockAndCommonAddress) {
  Pair p;
  EXPECT_EQ(p.Connect(), json({{"common_address", 1}, {"host", "127.0.0.1"}, {"port", p.port}}));
  EXPECT_TRUE(p.GatewayLine("Master started (STARTDT)"));
  // The master asks for the counters after the station interrogation. Their refusal is only
  // reported in the text and does not turn `confirmed` to false.
  EXPECT_EQ(p.master.Ok("interrogate"),
            Parse(R"j({"confirmed":true,"counters":"refused (the device may have none)",
                      "text":"confirmed; counters refused (the device may have none)"})j"));
  // The events may be counted only after the interrogation has finished, since ASDUs could still
  // be arriving before that.
  EXPECT_TRUE(p.master.WaitEvent("master_interrogation", 5s,
                                 [](const json& e) { return e["state"] == "finished"; }));
  std::vector<json> per_asdu;
  for (const json& e : p.master.Events()) {
    if (e.value("event", "") == "master_values") per_asdu.push_back(e["values"]);
  }
  ASSERT_EQ(per_asdu.size(), 3u);  // singles, the double, the float: one ASDU per kind
  EXPECT_EQ(per_asdu[0], Parse(R"j([
      {"address":1,"cause":"interrogated","group":"single","quality":0,"time_ms":0,"type":"M_SP_NA_1","value":1},
      {"address":2,"cause":"interrogated","group":"single","quality":0,"time_ms":0,"type":"M_SP_NA_1","value":0}])j"));
  EXPECT_EQ(per_asdu[1][0]["value"], 2);
  // The point has scale 2, so the stored 6.25 is served as 6.25 * 2 = 12.5.
  EXPECT_EQ(per_asdu[2][0]["value"], 12.5);
  EXPECT_TRUE(p.GatewayLine("C_IC_NA_1 station interrogation: answered with 4 points"));

  EXPECT_EQ(p.master.Ok("command", json{{"kind", "clock"}}),
            Parse(R"j({"ok":true,"steps":[{"ok":true,"step":"clock","text":"confirmed"}]})j"));
  EXPECT_TRUE(p.GatewayLine("C_CS_NA_1 clock sync accepted (the PC clock is not changed)"));

  // A change after the interrogation arrives spontaneously with its time.
  p.gateway.Ok("update",
               json{{"values", Parse(R"j([{"id":"f","value":7,"time_ms":1700000000000}])j")}});
  // The interrogation's master_values events are still held, with the cause "interrogated", so the
  // cause must be tested to find the new one.
  const auto spont = p.master.WaitEvent(
      "master_values", 5s, [](const json& e) { return e["values"][0]["cause"] == "spontaneous"; });
  ASSERT_TRUE(spont);
  EXPECT_EQ((*spont)["values"][0]["time_ms"], 1700000000000);
  // The type with a time tag: the update gave a time, which must arrive unchanged to the
  // millisecond.
  EXPECT_EQ((*spont)["values"][0]["type"], "M_ME_TF_1");

  // A master with another common address is refused.
  p.master.Ok("disconnect");
  p.Connect(json{{"common_address", 2}});
  // The counters are "not asked" here because the master gives up after the refused station
  // interrogation.
  EXPECT_EQ(
      p.master.Ok("interrogate"),
      Parse(R"j({"confirmed":false,"counters":"not asked","text":"refused by the device"})j"));
  EXPECT_TRUE(p.GatewayLine("C_IC_NA_1 for unknown common address 2: refused (COT 46)"));
}

// Requests our master never sends, from our client connection to the real gateway program.
TEST(Iec104E2eTest, RequestsOfOtherMasters) {
  // The pair's master never connects in this test. The gateway talks only to the raw connection
  // below, which can send ASDUs of any type, cause and address.
  Pair p;
  // Declared before the connection so that it outlives it, and attached before Connect() so that
  // no early event is missed.
  iec104::testing::Recorder seen;
  iec104::Connection raw("127.0.0.1", p.port);
  seen.Attach(raw);
  ASSERT_TRUE(raw.Connect());
  ASSERT_TRUE(raw.SendStartDt());
  ASSERT_TRUE(seen.WaitEvent("startdt con"));
  // Builds an ASDU with a single information object. Causes and qualifiers are passed as plain
  // numbers, so invalid combinations can be made.
  const auto request = [](int type, int cot, int ca, uint32_t ioa, double value, int qualifier) {
    Asdu a = Asdu::Create(static_cast<uint8_t>(type), false, cot, 0, ca);
    InformationObject o;
    o.ioa = ioa;
    o.value = value;
    o.qualifier = static_cast<uint8_t>(qualifier);
    a.AddObject(o);
    return a;
  };
  struct Case {
    Asdu asdu;
    std::vector<std::pair<int, bool>> answers;  // (cause, negative) of what comes back
    // The exact gateway line expected, or null where only the answers are checked.
    const char* line;
  };
  // Qualifier 21 asks for group 1 and gets a negative confirmation. Common address 65535 addresses
  // all stations, so the second request is served: confirmation 7, three ASDUs with cause 20 and
  // termination 10. A read of IOA 10 is unknown because that is a command point, while IOA 4 is
  // answered with cause 5. A double command with state 3 is refused with a negative 7, and a
  // command sent with cause 3 instead of activation comes back with 45.
  const Case cases[] = {
      {request(100, 6, 1, 0, 0, 21), {{7, true}}, "C_IC_NA_1 group 1: not configured, refused"},
      {request(100, 6, 65535, 0, 0, 20),
       {{7, false}, {20, false}, {20, false}, {20, false}, {10, false}},
       nullptr},
      {request(102, 5, 1, 10, 0, 0), {{47, true}}, "C_RD_NA_1 IOA 10: unknown IOA (COT 47)"},
      {request(102, 5, 1, 4, 0, 0), {{5, false}}, "C_RD_NA_1 IOA 4 = 12.5"},
      {request(46, 6, 1, 11, 3, 0),
       {{7, true}},
       "C_DC_NA_1 IOA 11 invalid (execute): invalid double command state (negative)"},
      {request(45, 3, 1, 10, 1, 0),
       {{45, true}},
       "C_SC_NA_1 IOA 10 ON (execute): wrong cause of transmission, refused (COT 45)"},
  };
  for (const Case& c : cases) {
    // The recorder keeps all ASDUs, so this is the index of the first answer to the current case.
    // Waiting for all answers before the next request keeps each one with its own case.
    const size_t before = seen.asdus().size();
    ASSERT_TRUE(raw.SendAsdu(c.asdu));
    ASSERT_TRUE(seen.WaitAsdus(before + c.answers.size())) << int(c.asdu.type());
    const std::vector<Asdu> all = seen.asdus();
    for (size_t i = 0; i < c.answers.size(); ++i) {
      EXPECT_EQ(all[before + i].cot(), c.answers[i].first) << int(c.asdu.type()) << " #" << i;
      EXPECT_EQ(all[before + i].negative(), c.answers[i].second) << int(c.asdu.type()) << " #" << i;
    }
    if (c.line) {
      EXPECT_TRUE(p.GatewayLine(c.line)) << c.line;
    }
  }
  // A clock sync for another station is still confirmed, with this PC's time.
  const size_t before = seen.asdus().size();
  // Common address 9 is not the gateway's, and the time sent is the start of the year 2000 in UTC.
  // The confirmation must carry a time later than 1700000000000 ms, in November 2023, so an echo
  // of the sent time would fail.
  ASSERT_TRUE(raw.SendClockSync(9, iec104::Cp56Time::FromMs(946684800000)));
  ASSERT_TRUE(seen.WaitAsdus(before + 1));
  const Asdu con = seen.asdus()[before];
  EXPECT_EQ(con.cot(), 7);
  EXPECT_FALSE(con.negative());
  EXPECT_GT(con.Element(0).time->ms, 1700000000000u);
  // Everything above was answered or refused by the gateway alone; nothing reached the command
  // forwarding.
  EXPECT_EQ(p.Count(p.gateway, "gw_command"), 0u);
}

// In this mode the gateway handles select and cancel itself and forwards only an execute that it
// accepts, as a plain value without wire details.
TEST(Iec104E2eTest, CommandsInTheSimpleMode) {
  Pair p;
  p.Connect(json{{"t1", 3}});
  struct Case {
    json request;
    // One entry per command expected to be forwarded. An empty list means nobody answers from
    // here, so the reply must come from the gateway's own decision.
    std::vector<bool> answers;
    const char* reply;
  };
  // IOA 11 expects a double command and the setpoint at 14 is not taken in this mode, so both are
  // refused as unknown type. IOA 99 has no point. IOA 12 is monitor only, so its select gets a
  // negative confirmation. The last case passes every check of the gateway but is answered with
  // false, which gives a negative confirmation and no termination step.
  const Case cases[] = {
      {{{"kind", "single"}, {"address", 10}, {"value", 1}},
       {true},
       R"j({"ok":true,"steps":[{"ok":true,"step":"execute","text":"confirmed"},{"ok":true,"step":"termination","text":"activation terminated"}],"terminated":true})j"},
      // The select is confirmed by the gateway itself; only the execute is forwarded.
      {{{"kind", "single"}, {"address", 10}, {"value", 0}, {"select", true}},
       {true},
       R"j({"ok":true,"steps":[{"ok":true,"step":"select","text":"confirmed"},{"ok":true,"step":"execute","text":"confirmed"},{"ok":true,"step":"termination","text":"activation terminated"}],"terminated":true})j"},
      {{{"kind", "single"}, {"address", 10}, {"value", 1}, {"deactivate", true}},
       {},
       R"j({"ok":true,"steps":[{"ok":true,"step":"deactivate","text":"deactivation confirmed"}],"terminated":false})j"},
      {{{"kind", "single"}, {"address", 11}, {"value", 1}},
       {},
       R"j({"ok":false,"steps":[{"ok":false,"step":"execute","text":"refused by the device (unknown type)"}]})j"},
      {{{"kind", "setpoint_float"}, {"address", 14}, {"value", 1}},
       {},
       R"j({"ok":false,"steps":[{"ok":false,"step":"execute","text":"refused by the device (unknown type)"}]})j"},
      {{{"kind", "single"}, {"address", 99}, {"value", 1}},
       {},
       R"j({"ok":false,"steps":[{"ok":false,"step":"execute","text":"refused by the device (unknown object address)"}]})j"},
      {{{"kind", "single"}, {"address", 12}, {"value", 1}, {"select", true}},
       {},
       R"j({"ok":false,"steps":[{"ok":false,"step":"select","text":"refused by the device (negative confirmation: it may accept only direct execute; untick Select before operate)"}]})j"},
      {{{"kind", "double"}, {"address", 11}, {"value", 2}},
       {false},
       R"j({"ok":false,"steps":[{"ok":false,"step":"execute","text":"refused by the device (negative confirmation)"}]})j"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(p.Command(c.request, c.answers), Parse(c.reply)) << c.request;
  // Of the eight cases only three are forwarded: the direct execute, the execute after the select,
  // and the double command.
  ASSERT_EQ(p.forwarded.size(), 3u);
  EXPECT_EQ(p.forwarded[0]["point_id"], "cs");
  EXPECT_EQ(p.forwarded[0]["value"], true);
  // The wire details are added in the typed mode only.
  EXPECT_FALSE(p.forwarded[0].contains("wire"));
  EXPECT_EQ(p.forwarded[1]["value"], false);
  EXPECT_EQ(p.forwarded[2]["point_id"], "cd");
  // Both sides of a refusal are checked: the replies above show what the master saw, these lines
  // the reason the gateway logged, such as "interlocked", which the master's reply does not
  // contain.
  for (const char* line :
       {"C_SC_NA_1 IOA 10 ON (execute): operating the simulated IED",
        "C_SC_NA_1 IOA 10 ON (execute): confirmed and terminated",
        "C_SC_NA_1 IOA 10 OFF (select): select confirmed",
        "C_SC_NA_1 IOA 10 ON (execute): cancel confirmed",
        "C_SC_NA_1 IOA 11 ON (execute): this IOA expects a double command (COT 44)",
        "C_SC_NA_1 IOA 99 ON (execute): no command at this IOA, refused (COT 47)",
        "C_SC_NA_1 IOA 12 ON (select): real IED, and commands to real IEDs are off in the gateway "
        "settings (negative)",
        "C_DC_NA_1 IOA 11 ON (execute): negative confirmation, interlocked"}) {
    EXPECT_TRUE(p.GatewayLine(line)) << line;
  }

  // A halt while the main program has not answered: the waiting command is refused and the
  // master's link closes.
  auto reply = std::async(std::launch::async, [&] {
    // Called directly and not through Pair::Command, which would give up waiting or send an
    // answer. Here the command has to stay unanswered.
    return p.master.Call("command", json{{"kind", "single"}, {"address", 10}, {"value", 1}}, 30s);
  });
  // Makes sure the command is waiting on this side before the halt. Otherwise the halt could come
  // first and a different case would be tested.
  ASSERT_TRUE(p.gateway.WaitEvent("gw_command", 10s, [&](const json& e) {
    return std::find(p.forwarded.begin(), p.forwarded.end(), e) == p.forwarded.end();
  }));
  p.gateway.Ok("halt");
  const json halted = reply.get();
  // The call to the worker itself succeeds, so the refusal is found inside its result.
  EXPECT_EQ(halted["result"]["ok"], false) << halted;
  EXPECT_TRUE(
      p.master.WaitEvent("master_link", 5s, [](const json& e) { return e["state"] == "closed"; }));
  // Asked only after the link is known to be closed, so the error does not depend on timing.
  EXPECT_EQ(p.master.Call("interrogate")["error"],
            "Not connected to the device; press Connect first");
}

// Here select, execute and cancel are each forwarded for a decision, together with a description
// of the command as it came over the wire.
TEST(Iec104E2eTest, CommandsInTheTypedMode) {
  Pair p(/*typed=*/true);
  p.Connect();
  EXPECT_EQ(
      p.Command(json{{"kind", "regulating"}, {"address", 13}, {"value", 2}}, {true})["terminated"],
      true);
  EXPECT_EQ(
      p.Command(
          json{{"kind", "setpoint_float"}, {"address", 14}, {"value", 12.5}, {"select", true}},
          {true, true}),
      Parse(
          R"j({"ok":true,"steps":[{"ok":true,"step":"select","text":"confirmed"},{"ok":true,"step":"execute","text":"confirmed"},{"ok":true,"step":"termination","text":"activation terminated"}],"terminated":true})j"));
  EXPECT_EQ(
      p.Command(json{{"kind", "single"}, {"address", 10}, {"value", 1}, {"deactivate", true}},
                {true}),
      Parse(
          R"j({"ok":true,"steps":[{"ok":true,"step":"deactivate","text":"deactivation confirmed"}],"terminated":false})j"));
  // One for the regulating step, two for the setpoint (select, then execute) and one for the
  // cancel, in that order.
  ASSERT_EQ(p.forwarded.size(), 4u);
  EXPECT_EQ(p.forwarded[0]["value"], 2);
  // Type 47 is the regulating step command and cause 6 an activation.
  EXPECT_EQ(p.forwarded[0]["wire"],
            Parse(R"j({"cot":6,"select":false,"test":false,"type_id":47})j"));
  EXPECT_EQ(p.forwarded[1]["value"], 12.5);
  EXPECT_EQ(p.forwarded[1]["wire"]["select"], true);
  EXPECT_EQ(p.forwarded[2]["wire"]["select"], false);
  // Type 45 is the single command and cause 8 a deactivation, which is how the receiver tells a
  // cancel from an execute.
  EXPECT_EQ(p.forwarded[3]["wire"],
            Parse(R"j({"cot":8,"select":false,"test":false,"type_id":45})j"));
  EXPECT_TRUE(p.GatewayLine("C_SE_NC_1 IOA 14 = 12.5 (select): select, asking Trevalinor"));
  EXPECT_TRUE(p.GatewayLine("C_SC_NA_1 IOA 10 ON (cancel): cancel confirmed"));
}

// All of 127/8 is on lo: a master bound to 127.0.0.2 is refused by a gateway that admits only
// 127.0.0.1, and admitted by one that admits it.
TEST(Iec104E2eTest, OnlyTheAllowedMasterConnects) {
  {
    // The inner scope ends both workers of this pair before the second pair starts on its own
    // port.
    Pair p(false, json{{"allowed", "127.0.0.1"}});
    // "local" sets the address the master connects from. Connect() returns although the gateway
    // refuses the link, and the checks below look for the refusal.
    p.Connect(json{{"local", "127.0.0.2"}});
    EXPECT_TRUE(
        p.GatewayLine("connection refused: only the allowed SCADA address 127.0.0.1 may connect"));
    EXPECT_TRUE(p.master.WaitEvent("master_link", 5s,
                                   [](const json& e) { return e["state"] == "closed"; }));
    // A refused peer is turned away before it is announced as a client.
    EXPECT_EQ(p.Count(p.gateway, "gw_client"), 0u);
  }
  Pair p(false, json{{"allowed", "127.0.0.2"}});
  p.Connect(json{{"local", "127.0.0.2"}});
  // A confirmed interrogation shows that the link carries data, which an accepted TCP connection
  // alone would not.
  EXPECT_EQ(p.master.Ok("interrogate")["confirmed"], true);
}

// Peers that connect, never send a byte and connect again as soon as they are dropped.
class SilentPeers {
 public:
  SilentPeers(int port, int count) {
    for (int i = 0; i < count; ++i) {
      // The thread passes its own stop token to the function, which lets the destructor of the
      // jthread end Run().
      threads_.emplace_back([this, port](const std::stop_token& stop) { Run(port, stop); });
    }
  }
  int connects() const { return connects_; }

 private:
  void Run(int port, const std::stop_token& stop) {
    const netio::Endpoint server = netio::ParseEndpoint("127.0.0.1", static_cast<uint16_t>(port));
    while (!stop.stop_requested()) {
      // A new socket in each round. The old one is closed at the end of the round, before the next
      // connection is made.
      netio::TcpSocket socket;
      try {
        socket = netio::TcpSocket::Connect(server, 2s);
      } catch (const std::exception&) {
        // A failed attempt is repeated at once and not counted, so connects() gives successful
        // connections only.
        continue;
      }
      ++connects_;
      while (!stop.stop_requested()) {
        // The 50 ms limit lets the loop notice a stop request while the peer is idle. Received
        // bytes are thrown away, and a negative Read is taken as the end of the connection.
        pollfd ready{socket.fd(), POLLIN, 0};
        uint8_t buffer[256];
        if (::poll(&ready, 1, 50) > 0 && socket.Read(buffer) < 0) break;  // dropped
      }
    }
  }

  // Atomic because the peer threads add to it while the test reads it.
  std::atomic<int> connects_{0};
  std::vector<std::jthread> threads_;  // last: stopped and joined first
};

TEST(Iec104E2eTest, SilentReconnectingPeersCannotKeepAMasterOut) {
  Pair p;  // four connections at most
  // As many peers as the gateway has slots, so the master can get in only if one of them is
  // dropped.
  SilentPeers silent(p.port, 4);
  // A set, so that an event looked at more than once by the wait below still counts as one peer.
  std::set<std::string> opened;
  ASSERT_TRUE(p.gateway.WaitEvent("gw_client", 10s, [&](const json& e) {
    if (e["state"] == "open") opened.insert(e["peer"].get<std::string>());
    return opened.size() >= 4;
  })) << "the silent peers did not take the four slots";
  // Called directly because this reply must be checked. There is no retry: the first attempt has
  // to be served.
  const json connected = p.master.Call(
      "connect", json{{"protocol", "iec104"},
                      {"settings", json{{"host", "127.0.0.1"}, {"port", p.port}, {"t1", 3}}}});
  ASSERT_EQ(connected.value("ok", false), true) << connected;
  ASSERT_TRUE(p.master.WaitEvent("gw_traffic", 10s, [](const json& e) {
    return e["text"] == "STARTDT con: data transfer started";
  })) << "the master was not served on its first try";
  // The five rounds last at least 1.5 s, so the master must keep its slot under the pressure of
  // reconnecting peers and not just win it once.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(p.master.Ok("interrogate")["confirmed"], true) << i;
    std::this_thread::sleep_for(300ms);  // the silent peers go on reconnecting meanwhile
  }
  // Four connections fill the slots, so a fifth one means that a peer was dropped and came back.
  EXPECT_GT(silent.connects(), 4) << "no silent peer was dropped for the master";
  // No closed link at any time: the interrogations above all ran over the first connection.
  for (const json& e : p.master.Events()) {
    EXPECT_FALSE(e.value("event", "") == "master_link" && e["state"] == "closed") << e;
  }
}

// The process id keeps runs at the same time apart, and `name` keeps the tests of one run apart.
std::filesystem::path CaptureFolder(const std::string& name) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("iec104_e2e_" + name + "_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return dir;
}

// A tshark capture of the pair's port in a folder of its own, kept when the test failed.
struct Capture {
  // `dir` is declared before `capture`, so the folder exists by the time tshark is told to write
  // into it.
  Capture(int port, const std::string& name)
      : dir(CaptureFolder(name)),
        capture(dir / "iec104.pcapng",
                netio::ParseEndpoint("127.0.0.1", static_cast<uint16_t>(port))) {}
  ~Capture() {
    // The tests stop the capture themselves before reading it. This call covers a test that
    // returns early on a failed ASSERT, so that the folder is not removed under a running capture.
    capture.Stop();
    if (!::testing::Test::HasFailure()) std::filesystem::remove_all(dir);
  }
  std::filesystem::path dir;
  peertest::TsharkCapture capture;
};

// The ASDUs of a capture as tshark's IEC 104 dissector reads them, one row each of `fields`
// (every occurrence, commas between), in wire order; any malformed or expert note fails.
std::vector<std::string> DissectedAsdus(peertest::TsharkCapture& capture, int port,
                                        const std::string& fields) {
  // The port is chosen at run time, so tshark must be told which protocol it carries.
  const std::string decode = "tcp.port==" + std::to_string(port) + ",iec60870_104";
  const std::string expert = capture.ReadAs(decode, "-Y '_ws.expert || _ws.malformed'");
  EXPECT_EQ(expert.find("Malformed"), std::string::npos) << expert;
  EXPECT_EQ(expert.find("Expert"), std::string::npos) << expert;
  const std::string rows = capture.ReadAs(decode, "-Y iec60870_asdu -T fields " + fields);
  std::vector<std::string> seen;
  std::istringstream lines(rows);
  for (std::string line; std::getline(lines, line);) {
    // Notes from tshark can be mixed into the output. A row of fields starts with the numeric type
    // id when the callers list that field first, as they must.
    if (line.empty() || !std::isdigit(static_cast<unsigned char>(line[0]))) continue;  // notes
    // A field that is absent leaves two tabs side by side and so two spaces: "100 6 0  0" has no
    // S/E value.
    std::replace(line.begin(), line.end(), '\t', ' ');
    seen.push_back(line);
  }
  return seen;
}

TEST(Iec104E2eTest, ACommandOfTwoObjectsIsRefusedWithNothingRun) {
  ASSERT_TRUE(peertest::HaveTool("tshark")) << "tshark is not installed: it judges this test";
  ASSERT_EQ(::geteuid(), 0u) << "capturing on lo with tshark needs root";
  Pair p;
  Capture watch(p.port, "two");
  peertest::TsharkCapture& capture = watch.capture;
  ASSERT_TRUE(capture.live()) << capture.log();
  iec104::testing::Recorder seen;
  iec104::Connection raw("127.0.0.1", p.port);
  seen.Attach(raw);
  ASSERT_TRUE(raw.Connect());
  ASSERT_TRUE(raw.SendStartDt());
  ASSERT_TRUE(seen.WaitEvent("startdt con"));
  // Two single commands at command points, in one ASDU.
  Asdu two = Asdu::Create(iec104::C_SC_NA_1, false, iec104::cot::kActivation, 0, 1);
  InformationObject o;
  o.ioa = 10;
  o.value = 1;
  ASSERT_TRUE(two.AddObject(o));
  // The same object is reused with only the address changed. IOA 11 expects a double command, but
  // the refusal checked below is for the number of objects.
  o.ioa = 11;
  ASSERT_TRUE(two.AddObject(o));
  ASSERT_TRUE(raw.SendAsdu(two));
  ASSERT_TRUE(seen.WaitAsdus(1));
  EXPECT_TRUE(p.GatewayLine(
      "C_SC_NA_1 with 2 information objects: one command per ASDU, refused (COT 44)"));
  std::this_thread::sleep_for(500ms);  // no confirmation or termination may follow
  // The client goes before the capture stops, so whatever the gateway sent on this link is in the
  // file.
  raw.Destroy();
  capture.Stop();
  EXPECT_EQ(p.Count(p.gateway, "gw_command"), 0u);
  // Type, cause, P/N, number of objects and their IOAs.
  const std::vector<std::string> want = {"45 6 0 2 10,11", "45 44 1 2 10,11"};
  // occurrence=a prints every value of a repeated field, which is needed to see both addresses.
  EXPECT_EQ(DissectedAsdus(capture, p.port,
                           "-E occurrence=a -e iec60870_asdu.typeid -e iec60870_asdu.causetx "
                           "-e iec60870_asdu.nega -e iec60870_asdu.numix -e iec60870_asdu.ioa"),
            want);
}

TEST(Iec104E2eTest, TsharkReadsTheTraffic) {
  if (!peertest::HaveTool("tshark")) GTEST_SKIP() << "tshark is not installed";
  if (::geteuid() != 0) GTEST_SKIP() << "capturing on lo needs root";
  // The typed mode makes the select of the double command a forwarded one, hence two answers for
  // that command below.
  Pair p(/*typed=*/true);
  // Started before the master connects, so the file holds the exchange from its first frame, and
  // declared after the pair, so it ends before the workers do.
  Capture watch(p.port, "tshark");
  peertest::TsharkCapture& capture = watch.capture;
  ASSERT_TRUE(capture.live()) << capture.log();
  p.Connect();
  p.master.Ok("interrogate");
  p.Command(json{{"kind", "double"}, {"address", 11}, {"value", 2}, {"select", true}},
            {true, true});
  // Answered with false, so the capture also holds a negative confirmation: "45 7 1  10", with no
  // termination after it.
  p.Command(json{{"kind", "single"}, {"address", 10}, {"value", 1}}, {false});
  p.master.Ok("command", json{{"kind", "clock"}});
  p.master.Ok("disconnect");
  // Must come before the file is read, and after the disconnect so that the last exchange is
  // complete.
  capture.Stop();
  const std::vector<std::string> seen =
      DissectedAsdus(capture, p.port,
                     "-E occurrence=f -e iec60870_asdu.typeid -e iec60870_asdu.causetx "
                     "-e iec60870_asdu.nega -e iec60870_asdu.dco.se -e iec60870_asdu.ioa");
  // Each ASDU's type, cause, P/N, S/E (double commands) and first IOA, in wire order.
  const std::vector<std::string> want = {
      "100 6 0  0",   "100 7 0  0",  "1 20 0  1",   "3 20 0  3",   "13 20 0  4",  "100 10 0  0",
      "101 6 0  0",   "101 44 1  0", "46 6 0 1 11", "46 7 0 1 11", "46 6 0 0 11", "46 7 0 0 11",
      "46 10 0 0 11", "45 6 0  10",  "45 7 1  10",  "103 6 0  0",  "103 7 0  0"};
  // The whole list is compared, so extra, lost or reordered ASDUs fail too. For the double command
  // it reads: select sent and confirmed (S/E 1), execute sent and confirmed (S/E 0), then
  // termination with cause 10.
  EXPECT_EQ(seen, want);
}

}  // namespace
