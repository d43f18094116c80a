// The SNMP engine worker as a program: its frames, request rules and simulated agents.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "snmp_worker.h"
#include "tavrin_xsd/test_child.h"

namespace snmp_test {
namespace {

using namespace std::chrono_literals;
using ied_test::IedWorker;
using tavrin_xsd::test::Frame;

// The error line's text after the "YYYY/MM/DD HH:MM:SS " stamp.
std::string ErrorLine(IedWorker& w) {
  const std::string e = w.Errors();
  EXPECT_GE(e.size(), 20u) << e;
  EXPECT_EQ(e[4], '/');
  EXPECT_EQ(e[13], ':');
  return e.size() >= 20 ? e.substr(20) : e;
}

TEST(SnmpWorkerProgram, HelloStopAndVersions) {
  IedWorker w(WorkerPath());
  EXPECT_EQ(w.Ok("hello").dump(), R"({"capabilities":["snmp_v1"]})");
  // Call puts in version 1; other versions go as raw frames.
  ASSERT_TRUE(w.Send(Frame(R"({"version":2,"id":"v2","op":"hello"})")));
  EXPECT_EQ(w.WaitReply("v2").dump(),
            R"({"error":"protocol version must be 1","id":"v2","ok":false})");
  ASSERT_TRUE(w.Send(Frame(R"({"version":0,"id":"s","op":"stop"})")));
  EXPECT_EQ(w.WaitReply("s").dump(), R"({"id":"s","ok":true,"result":{}})");
  EXPECT_EQ(w.Wait(), 0);
  EXPECT_EQ(w.Errors(), "");
}

TEST(SnmpWorkerProgram, BadFramesEndTheWorker) {
  struct Case {
    std::string bytes;
    int code;
    std::string error;
  } cases[] = {
      {Frame("", 0), 1, "invalid frame length 0\n"},
      {Frame("", 16777217), 1, "invalid frame length 16777217\n"},
      {Frame("[1]"), 1, "invalid request: want an object, got array\n"},
      {Frame(R"({"version":"1","op":"hello"})"), 1,
       "invalid request: request.version: want an integer, got string\n"},
      {Frame("{", 10), 0, ""},              // cut inside the body
      {std::string("\x05\x00", 2), 0, ""},  // cut inside the length
  };
  for (const Case& c : cases) {
    IedWorker w(WorkerPath());
    ASSERT_TRUE(w.Send(c.bytes));
    w.CloseInput();
    EXPECT_EQ(w.Wait(), c.code) << c.error;
    if (c.code == 0) {
      EXPECT_EQ(w.Errors(), "");
    } else {
      EXPECT_EQ(ErrorLine(w), c.error);
    }
    EXPECT_TRUE(w.Frames().empty());
  }
  IedWorker w(WorkerPath());
  ASSERT_TRUE(w.Send(Frame("{nope")));
  EXPECT_EQ(w.Wait(), 1);
  EXPECT_EQ(ErrorLine(w).rfind("invalid request: ", 0), 0u);
}

TEST(SnmpWorkerProgram, UnknownOperationsAndArgumentErrors) {
  IedWorker w(WorkerPath());
  EXPECT_EQ(w.Call("frobnicate")["error"], "unknown operation frobnicate");
  EXPECT_EQ(w.Call("frobnicate", {{"port", "161"}})["error"],
            "invalid frobnicate request: request.port: want an integer, got string");
  json device = DeviceJson(SampleDevice(FreePort()));
  device["port"] = "161";
  EXPECT_EQ(w.Call("agent_start", {{"device", device}})["error"],
            "invalid agent_start request: device.port: want an integer, got string");
  EXPECT_EQ(w.Call("agent_points", {{"device", "snmp9"}})["error"],
            "the device is not running; press Start first");
  EXPECT_EQ(w.Call("read_get", {{"oids", {"1.3.6.1"}}})["error"], "connect to a device first");
  EXPECT_EQ(w.Ok("read_poll", {{"oids", json::array()}, {"every_ms", 50}}).dump(),
            R"({"polling":false})");
  EXPECT_EQ(w.Call("traps_listen", {{"engine_id", "80000001"}})["error"],
            "the trap receiver needs an engine ID of at least 5 bytes");
  EXPECT_EQ(w.Call("traps_listen", {{"engine_id", "800000011"}})["error"],
            "the trap receiver needs an engine ID of at least 5 bytes");
  EXPECT_EQ(w.Ok("read_close").dump(), "{}");
}

TEST(SnmpWorkerProgram, AgentsAnswerAndReport) {
  IedWorker w(WorkerPath());
  const uint16_t port = FreePort();
  const json started = w.Ok(
      "agents_start",
      {{"devices", {DeviceJson(SampleDevice(port)), DeviceJson(SampleDevice(port, "snmp2"))}}});
  ASSERT_EQ(started["started"].size(), 2u);
  EXPECT_EQ(started["started"][0].dump(), R"({"id":"snmp1","ok":true})");
  EXPECT_EQ(started["started"][1]["error"],
            "Feeder snmp2: Port " + std::to_string(port) +
                " on 127.0.0.1 is already in use. A system SNMP service or another SNMP program "
                "may hold it; choose another port such as " +
                std::to_string(port + 1000) + ".");

  std::optional<snmp::proto::PDU> answer =
      Ask(port, 1, "public", Request(snmp::proto::kGetRequest, {"1.3.6.1.2.1.1.5.0"}));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->varbinds[0].value.bytes, "feeder-1");

  snmp::proto::PDU set = Request(snmp::proto::kSetRequest, {"1.3.6.1.2.1.1.5.0"});
  set.varbinds[0].value = snmp::proto::Value::Octets("feeder-9");
  answer = Ask(port, 1, "private", set);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->error_status, 0);

  const auto written = w.WaitEvent("agent_written", 2s);
  ASSERT_TRUE(written);
  EXPECT_EQ((*written)["points"][0]["value"], "feeder-9");
  const auto line =
      w.WaitEvent("agent_request", 2s, [](const json& e) { return e["op"] == "set"; });
  ASSERT_TRUE(line);
  EXPECT_EQ((*line)["result"], "ok, 1 values");
  EXPECT_EQ((*line)["version"], "v2c");

  // Local reads and writes; records keep their declared key order.
  const json point = w.Ok(
      "agent_set", {{"device", "snmp1"}, {"oid", "1.3.6.1.4.1.99999.2.1.0"}, {"value", " 17 "}});
  EXPECT_EQ(point["point"].dump(),
            R"({"oid":"1.3.6.1.4.1.99999.2.1.0","type":"integer","value":"17","writable":true})");
  const json points = w.Ok("agent_points", {{"device", "snmp1"}});
  ASSERT_EQ(points["points"].size(), 8u);
  EXPECT_EQ(points["points"][3]["value"], "feeder-9");
  EXPECT_EQ(points["more"], false);
  // Pages: after an OID (one the device has or not), at most max_bytes of points and at least
  // one, with "more" while points follow; together every point once, in OID order.
  std::vector<std::string> paged, all;
  for (const json& p : points["points"]) all.push_back(p["oid"]);
  std::string after;
  for (int page = 0; page < 20; ++page) {
    const json p = w.Ok("agent_points", {{"device", "snmp1"}, {"after", after}, {"max_bytes", 1}});
    ASSERT_EQ(p["points"].size(), 1u);
    paged.push_back(p["points"][0]["oid"]);
    after = p["points"][0]["oid"];
    if (!p["more"].get<bool>()) break;
  }
  EXPECT_EQ(paged, all);  // the uptime's value moves on between reads
  const json rest = w.Ok("agent_points", {{"device", "snmp1"},
                                          {"after", points["points"][2]["oid"].get<std::string>() + ".5"},
                                          {"max_bytes", 1 << 20}});
  EXPECT_EQ(rest["points"].size(), 5u);
  EXPECT_EQ(rest["more"], false);
  EXPECT_EQ(
      w.Call("agent_set", {{"device", "snmp1"}, {"oid", "1.3.6.1.9"}, {"value", "x"}})["error"],
      "Feeder snmp1 has no point 1.3.6.1.9");
  EXPECT_EQ(w.Call("agent_trap", {{"device", "snmp1"},
                                  {"trap", {{"notification", "1.3.6.1.6.3.1.1.5.1"}}}})["error"],
            "Feeder snmp1 has no trap targets; add one under Traps");
  // Bindings are checked first, even without targets.
  const json bad = {{"oid", "1.3.6.1.2.1.1.5.0"}, {"type", "integer"}, {"value", "many"}};
  EXPECT_EQ(w.Call("agent_trap", {{"device", "snmp1"},
                                  {"trap",
                                   {{"notification", "1.3.6.1.6.3.1.1.5.1"},
                                    {"varbinds", json::array({bad})}}}})["error"]
                .get<std::string>()
                .rfind("value 1.3.6.1.2.1.1.5.0: ", 0),
            0u);

  w.Ok("agent_stop", {{"device", "snmp1"}});
  EXPECT_FALSE(
      Ask(port, 1, "public", Request(snmp::proto::kGetRequest, {"1.3.6.1.2.1.1.5.0"}), 300ms));
  w.Ok("agent_stop", {{"device", "snmp1"}});  // not running: no failure
}

// The reader and the trap receiver of one worker, against one of its own simulated agents.
TEST(SnmpWorkerProgram, ReaderAndTrapReceiver) {
  IedWorker w(WorkerPath());
  const uint16_t port = FreePort();
  const uint16_t trap_port = FreePort();
  snmp::model::Device d = SampleDevice(port);
  d.v3 = true;
  const snmp::model::User user{"ops", "authPriv", "sha256", "authpass1", "aes128", "privpass1"};
  d.users = {user};
  snmp::model::TrapTarget inform{"127.0.0.1", trap_port, "v3", "", "ops", true};
  snmp::model::TrapTarget v2c{"127.0.0.1", trap_port, "v2c", "public", "", false};
  d.traps = {inform, v2c};
  ASSERT_EQ(w.Ok("agent_start", {{"device", DeviceJson(d)}})["started"][0]["ok"], true);
  const json users = json::array({json::parse(snmp::model::ToJson(user).dump())});
  EXPECT_EQ(w.Ok("traps_listen", {{"ip", "127.0.0.1"},
                                  {"port", trap_port},
                                  {"users", users},
                                  {"engine_id", "8000aa0001"}})
                .dump(),
            R"({"listening":true})");

  const json results = w.Ok(
      "agent_trap", {{"device", "snmp1"}, {"trap", {{"notification", "1.3.6.1.6.3.1.1.5.4"}}}});
  const std::string at = "127.0.0.1:" + std::to_string(trap_port);
  EXPECT_EQ(results["results"],
            json::parse(R"j([{"target":")j" + at + R"j( (v3)","ok":true,"text":"acknowledged"},)j" +
                        R"j({"target":")j" + at + R"j( (v2c)","ok":true,"text":"sent"}])j"));
  const auto trap = w.WaitEvent("trap", 2s, [](const json& e) { return e["version"] == "v3"; });
  ASSERT_TRUE(trap);
  EXPECT_EQ((*trap)["kind"], "inform");
  EXPECT_EQ((*trap)["notification"], "1.3.6.1.6.3.1.1.5.4");
  EXPECT_EQ((*trap)["from"], "127.0.0.1:" + std::to_string(port));

  json target = {{"host", "127.0.0.1"},
                 {"port", port},
                 {"version", "v3"},
                 {"timeout_ms", 500},
                 {"user", json::parse(snmp::model::ToJson(user).dump())}};
  const json opened = w.Ok("read_open", {{"target", target}});
  EXPECT_EQ(opened["engine_id"], "80001f8880aabbccdd");
  ASSERT_EQ(opened["system"].size(), 6u);
  EXPECT_EQ(
      opened["system"][0].dump(),
      R"({"hex":false,"oid":"1.3.6.1.2.1.1.1.0","type":"octets","value":"Feeder protection relay"})");
  EXPECT_EQ(opened["system"][3]["value"], "No such object");
  EXPECT_EQ(w.Ok("read_get", {{"oids", {".1.3.6.1.2.1.1.5.0"}}})["values"][0]["value"], "feeder-1");
  EXPECT_EQ(w.Ok("read_set", {{"point",
                               {{"oid", "1.3.6.1.2.1.1.5.0"},
                                {"type", "octets"},
                                {"value", "feeder-7"}}}})["values"][0]["value"],
            "feeder-7");
  const json walk = w.Ok("read_walk", {{"root", ""}});
  EXPECT_EQ(walk["problem"], "");
  EXPECT_EQ(walk["values"].size(), 8u);

  EXPECT_EQ(w.Ok("read_poll", {{"oids", {"1.3.6.1.2.1.1.5.0"}}, {"every_ms", 50}}).dump(),
            R"({"polling":true})");
  const auto polled = w.WaitEvent("read_values", 3s);
  ASSERT_TRUE(polled);
  EXPECT_EQ((*polled)["problem"], "");
  EXPECT_EQ((*polled)["values"][0]["value"], "feeder-7");
  EXPECT_EQ(w.Ok("read_poll", {{"oids", json::array()}}).dump(), R"({"polling":false})");

  // A refused target still ends the session that was open.
  target["host"] = "::1";
  EXPECT_EQ(w.Call("read_open", {{"target", target}})["error"],
            "\"::1\" is not an IPv4 address such as 192.168.1.20");
  EXPECT_EQ(w.Call("read_get", {{"oids", {"1.3.6.1"}}})["error"], "connect to a device first");
  EXPECT_EQ(w.Ok("traps_stop").dump(), "{}");
  EXPECT_EQ(w.Ok("read_close").dump(), "{}");
}

// The worker's peak resident memory in bytes, from /proc.
size_t PeakMemory(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// A device that answers every GET and GETBULK with `per_answer` bindings of `size`-byte strings,
// each past the OID asked for, and ends its MIB after 2,000 answers.
class FloodingDevice {
 public:
  FloodingDevice(size_t size, size_t per_answer)
      : socket_(netio::UdpSocket::Bind(netio::ParseEndpoint("127.0.0.1", 0))),
        size_(size),
        per_answer_(per_answer),
        task_([this](std::stop_token stop) { Run(stop); }) {}
  uint16_t port() const { return socket_.port(); }

 private:
  void Run(std::stop_token stop) {
    netio::HandleSet set;
    set.Add(socket_.fd());
    std::vector<uint8_t> buffer(65536);
    size_t answers = 0;
    while (!stop.stop_requested()) {
      if (set.WaitReady(100) <= 0) continue;
      netio::Endpoint from;
      const auto got = socket_.ReceiveFrom(buffer, &from);
      if (!got) continue;
      snmp::proto::Message m;
      try {
        m = snmp::proto::Decode(std::span<const uint8_t>(buffer.data(), *got));
      } catch (const std::exception&) {
        continue;
      }
      snmp::proto::PDU answer;
      answer.type = snmp::proto::kResponse;
      answer.request_id = m.pdu.request_id;
      if (m.pdu.type == snmp::proto::kGetRequest) {
        answer.varbinds = m.pdu.varbinds;
      } else if (++answers > 2000) {
        answer.varbinds = {
            {m.pdu.varbinds[0].name, snmp::proto::Value::Tag(snmp::proto::kEndOfMibView)}};
      } else {
        snmp::proto::OID next = m.pdu.varbinds[0].name;
        if (next.size() < 9) next.push_back(0);
        for (size_t i = 0; i < per_answer_; ++i) {
          next.mutable_arcs().back() += 1;
          answer.varbinds.push_back({next, snmp::proto::Value::Octets(std::string(size_, 'x'))});
        }
      }
      socket_.SendTo(snmp::proto::EncodeCommunity(m.version, m.community, answer), from);
    }
  }

  netio::UdpSocket socket_;
  size_t size_, per_answer_;
  std::jthread task_;
};

TEST(SnmpWorkerProgram, WalkOfAFloodingDeviceEndsAtItsTextBudget) {
  // One value of 60,000 bytes per answer: the walk ends with the values read so far once their
  // entries reach 15 MiB of text, and its reply (which must fit a 16 MiB frame) comes back.
  FloodingDevice device(60000, 1);
  IedWorker w(WorkerPath());
  w.Ok("read_open", {{"target",
                      {{"host", "127.0.0.1"},
                       {"port", device.port()},
                       {"version", "v2c"},
                       {"community", "public"},
                       {"timeout_ms", 5000}}}});
  // About 10 s in a sanitizer build on an idle machine: the reply is waited for far longer.
  const json reply = w.Call("read_walk", {{"root", "1.3.6.1.4.1.9"}}, 240s);
  ASSERT_EQ(reply["ok"], true) << reply.dump().substr(0, 500);
  const json& walk = reply["result"];
  const json& values = walk["values"];
  ASSERT_GT(values.size(), 0u);
  EXPECT_EQ(walk["problem"], "the walk stopped after " + std::to_string(values.size()) +
                                 " values: they hold more than 15 MiB of text");
  EXPECT_EQ(values[0]["oid"], "1.3.6.1.4.1.9.1");
  EXPECT_EQ(values[0]["value"], std::string(60000, 'x'));
  const size_t text = values.dump().size() - 2;  // the entries and their commas
  EXPECT_LE(text, size_t{15} << 20);
  EXPECT_GT(text, (size_t{15} << 20) - 100000);
  // 2,000 such values held as a tree of entries took gigabytes (sanitizer builds keep about
  // 256 MiB of freed memory on top).
  EXPECT_LT(PeakMemory(w.pid()), size_t{600} << 20);
}

TEST(SnmpWorkerProgram, RepliesLeaveInTheOrderTheyFinish) {
  IedWorker w(WorkerPath());
  // A start that derives many users' keys takes a while; a hello sent after it finishes first.
  snmp::model::Device slow = SampleDevice(FreePort());
  for (int i = 0; i < 12; ++i) {
    slow.users.push_back({"user" + std::to_string(i), "authPriv", "sha512",
                          "authpass" + std::to_string(i), "aes256",
                          "privpass" + std::to_string(i)});
  }
  json args = {{"device", DeviceJson(slow)}, {"version", 1}, {"id", "slow"}, {"op", "agent_start"}};
  ASSERT_TRUE(w.Send(framechannel::EncodeFrame(args)));
  ASSERT_TRUE(w.Send(Frame(R"({"version":1,"id":"quick","op":"hello"})")));
  EXPECT_TRUE(w.WaitReply("slow", 60s)["ok"]);
  w.WaitReply("quick");
  const std::vector<json> frames = w.Frames();
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames[0]["id"], "quick");
  EXPECT_EQ(frames[1]["id"], "slow");
}

TEST(SnmpWorkerProgram, RequestLogIsLimitedAndCountsWhatItHeld) {
  IedWorker w(WorkerPath());
  const uint16_t port = FreePort();
  ASSERT_EQ(w.Ok("agent_start", {{"device", DeviceJson(SampleDevice(port))}})["started"][0]["ok"],
            true);
  // 30 requests inside the window that the first one opens.
  const auto begin = std::chrono::steady_clock::now();
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(Ask(port, 1, "public", Request(snmp::proto::kGetRequest, {"1.3.6.1.2.1.1.1.0"})));
  }
  const auto spent = std::chrono::steady_clock::now() - begin;
  if (spent > 900ms) GTEST_SKIP() << "the 30 requests took longer than one second";
  std::this_thread::sleep_for(1100ms);
  ASSERT_TRUE(Ask(port, 1, "public", Request(snmp::proto::kGetRequest, {"1.3.6.1.2.1.1.1.0"})));
  const auto last = w.WaitEvent("agent_request", 2s, [](const json& e) { return e["held"] != 0; });
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)["held"], 10);
  size_t lines = 0;
  for (const json& e : w.Events()) lines += e["event"] == "agent_request" ? 1 : 0;
  EXPECT_EQ(lines, 21u);
}

}  // namespace
}  // namespace snmp_test
