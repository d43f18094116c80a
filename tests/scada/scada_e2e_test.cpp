// tavrin_master against tavrin_gateway: a poll of the gateway's registers and coils, and a coil
// write that reaches the main program's side as gw_command and is answered by command_result.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <string>

#include "../support/ied_worker.h"
#include "netio/address.h"
#include "peertest/tools.h"
#include "peertest/tshark_capture.h"
#include "scada_workers.h"

namespace {

using ied_test::IedWorker;
using nlohmann::json;
using namespace std::chrono_literals;

using scada_test::FreePort;
using scada_test::kGateway;
using scada_test::kMaster;

// Runs both workers as real processes over Modbus and plays the gateway's main program from the
// test itself. Start must come before Connect, because it gives the gateway its points and first
// values. A write needs two parties at once, so WriteBreaker sends it from a second thread while
// the test answers it. The last test needs no link and checks how a worker ends on bad or finished
// input.
bool Names(const json& hello, const std::string& capability) {
  const json& caps = hello["capabilities"];
  return std::find(caps.begin(), caps.end(), capability) != caps.end();
}

// The float takes registers 100 and 101, so the next point starts at 102.
constexpr const char* kPoints = R"([
  {"id":"flow","kind":"float","address":100},
  {"id":"tap","kind":"step_position","address":102},
  {"id":"breaker","kind":"command_single","address":5}])";

struct Pair {
  int port = FreePort();
  IedWorker gateway{kGateway};
  IedWorker master{kMaster};

  void Start() {
    const json hello = gateway.Ok("hello");
    ASSERT_TRUE(Names(hello, "gateway_modbus")) << hello.dump();
    gateway.Ok("start", json{{"protocol", "modbus"},
                             {"points", json::parse(kPoints)},
                             {"settings", {{"port", port}}}});
    gateway.Ok("update", json{{"values", json::parse(R"([{"id":"flow","value":12.5},
                                                         {"id":"tap","value":7}])")}});
    const json master_hello = master.Ok("hello");
    ASSERT_TRUE(Names(master_hello, "master_modbus")) << master_hello.dump();
  }
  // Kept apart from Start so that a capture can begin before the first packet.
  void Connect() {
    master.Ok("connect",
              json{{"protocol", "modbus"}, {"settings", {{"host", "127.0.0.1"}, {"port", port}}}});
  }
  // A coil write, answered by the main program's side with `ok`.
  json WriteBreaker(bool ok) {
    // The master's reply comes only after the gateway's command is answered, so the request must
    // run on another thread; waiting for it here first would block both sides.
    auto reply = std::async(std::launch::async, [&] {
      return master.Ok("command", json{{"kind", "coil"}, {"address", 5}, {"value", 1}});
    });
    // Earlier gw_command events stay in the list, so the last token handled is passed over.
    // Otherwise a second write would match the first command again.
    const auto command = gateway.WaitEvent("gw_command", 10s,
                                           [&](const json& e) { return e["token"] != last_token; });
    // On this return the future's destructor still waits for the master's call to finish.
    if (!command) return json("no gw_command");
    last_token = (*command)["token"];
    EXPECT_EQ((*command)["point_id"], "breaker");
    EXPECT_EQ((*command)["value"], true);
    gateway.Ok("command_result",
               json{{"token", last_token}, {"ok", ok}, {"reason", ok ? "" : "interlocked"}});
    return reply.get();
  }
  json last_token;
};

TEST(ScadaE2eTest, MasterPollsAndWritesTheGateway) {
  Pair p;
  p.Start();
  p.Connect();
  // The last range names a table in which the gateway has no points. It fails by itself, reported
  // by its position counted from 1, and does not stop the others. The 11 values are 1 + 1 + 1 + 8,
  // so the failed range is counted too.
  const json polled = p.master.Ok("poll", json::parse(R"({"ranges":[
        {"table":"holding_registers","start":100,"count":1,"data_type":"float32"},
        {"table":"input_registers","start":102,"count":1},
        {"table":"coils","start":5,"count":1},
        {"table":"discrete_inputs","start":0,"count":8}]})"));
  EXPECT_EQ(
      polled,
      json::parse(
          R"j({"failed":[{"range":4,"text":"illegal data address (no such address)"}],"values":11})j"));
  const auto values = p.master.WaitEvent("master_values", 5s);
  ASSERT_TRUE(values);
  EXPECT_EQ((*values)["values"][0]["value"], 12.5);
  EXPECT_EQ((*values)["values"][1]["value"], 7.0);
  EXPECT_EQ((*values)["values"][2]["value"], 0);

  // The refusal comes first, and the "interlocked" reason does not reach the master: Modbus
  // carries only an exception code.
  EXPECT_EQ(p.WriteBreaker(false)["steps"][0]["text"], "refused: server device failure");
  EXPECT_EQ(p.WriteBreaker(true)["steps"][0]["text"], "the device confirmed the write");
  // The first poll's values must go, or the wait below would find the old coil state 0.
  p.master.ClearEvents();
  p.master.Ok("poll", json::parse(R"({"ranges":[{"table":"coils","start":5,"count":1}]})"));
  EXPECT_EQ((*p.master.WaitEvent("master_values", 5s))["values"][0]["value"], 1);

  // A halt refuses the write at once and closes the master's link.
  p.gateway.Ok("halt");
  const json refused =
      p.master.Call("command", json{{"kind", "coil"}, {"address", 5}, {"value", 0}});
  EXPECT_FALSE(refused.value("ok", true)) << refused.dump();
  EXPECT_TRUE(
      p.master.WaitEvent("master_link", 5s, [](const json& e) { return e["state"] == "closed"; }));

  // A stop ends the process without a result, so the exit code is what shows a clean end.
  EXPECT_EQ(p.gateway.Call("stop").dump().find("result"), std::string::npos);
  EXPECT_EQ(p.gateway.Wait(), 0);
  p.master.Ok("disconnect");
  p.master.Call("stop");
  EXPECT_EQ(p.master.Wait(), 0);
}

TEST(ScadaE2eTest, TsharkReadsTheModbusTraffic) {
  if (!peertest::HaveTool("tshark")) GTEST_SKIP() << "tshark is not installed";
  if (::geteuid() != 0) GTEST_SKIP() << "capturing on lo needs root";
  Pair p;
  p.Start();
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("scada_tshark_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  peertest::TsharkCapture capture(dir / "modbus.pcapng",
                                  netio::ParseEndpoint("127.0.0.1", static_cast<uint16_t>(p.port)));
  ASSERT_TRUE(capture.live()) << capture.log();
  p.Connect();
  p.master.Ok("poll", json::parse(R"({"ranges":[
      {"table":"holding_registers","start":100,"count":2},
      {"table":"coils","start":9,"count":1}]})"));
  p.WriteBreaker(true);
  p.master.Ok("command", json{{"kind", "register"}, {"address", 40}, {"value", 3}});  // exception
  capture.Stop();
  const std::string decode = "tcp.port==" + std::to_string(p.port) + ",mbtcp";
  const std::string fields =
      capture.ReadAs(decode, "-Y mbtcp -T fields -e mbtcp.trans_id -e modbus.func_code");
  const std::string expert = capture.ReadAs(decode, "-Y 'mbtcp && (_ws.expert || _ws.malformed)'");
  EXPECT_NE(fields.find("\t3"), std::string::npos) << fields;
  EXPECT_NE(fields.find("\t5"), std::string::npos) << fields;
  EXPECT_NE(fields.find("\t6"), std::string::npos) << fields;
  // Requests and answers pair up: each transaction id appears twice.
  for (int tid = 1; tid <= 4; ++tid) {
    size_t count = 0;
    for (size_t at = 0; (at = fields.find(std::to_string(tid) + "\t", at)) != std::string::npos;
         ++at) {
      // A match counts only at the start of a line, so "1" followed by a tab is not found inside
      // an id such as 11.
      if (at == 0 || fields[at - 1] == '\n') ++count;
    }
    EXPECT_EQ(count, 2u) << "transaction " << tid << "\n" << fields;
  }
  EXPECT_EQ(expert.find("Malformed"), std::string::npos) << expert;
  std::filesystem::remove_all(dir);
}

TEST(ScadaE2eTest, WorkersEndOnABadFrameAndAtTheEndOfInput) {
  for (const std::string& path : {kGateway, kMaster}) {
    IedWorker bad(path);
    // Four zero octets are a complete length prefix, so the worker can reject the frame without
    // waiting for more.
    bad.Send(std::string(4, '\0'));  // a frame length of 0
    EXPECT_EQ(bad.Wait(), 1) << path;
    EXPECT_EQ(bad.Errors(), "Invalid frame length\n") << path;
    IedWorker ended(path);
    // Closed input without a partial frame is a normal end: exit code 0 and nothing on the error
    // stream.
    ended.CloseInput();
    EXPECT_EQ(ended.Wait(), 0) << path;
    EXPECT_EQ(ended.Errors(), "") << path;
  }
}

}  // namespace
