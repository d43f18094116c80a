// tavrin_gateway served to an independent Modbus/TCP master (pymodbus). Skips when Debian's
// python3-pymodbus is missing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "../support/ied_worker.h"
#include "netio/socket.h"
#include "peertest/tools.h"

namespace {

using ied_test::IedWorker;
using nlohmann::json;
using namespace std::chrono_literals;

const std::string kGateway = std::string(TRV_BIN_DIR) + "/native/tavrin_gateway";
const std::string kScript = std::string(TRV_SOURCE_DIR) + "/tests/scada/pymodbus_master.py";
// Debian's interpreter, where python3-pymodbus installs.
constexpr const char* kPython = "/usr/bin/python3";

TEST(ScadaPeerTest, PymodbusMasterAgainstTheGateway) {
  int status = 0;
  peertest::RunCommand(std::string(kPython) + " -c 'import pymodbus' 2>&1", &status);
  if (status != 0) GTEST_SKIP() << "python3-pymodbus is not installed";

  // The main program's side: answers each forwarded command, refusing the point "blocked".
  std::atomic<bool> done{false};
  std::mutex mu;
  std::vector<json> commands;
  IedWorker gateway(kGateway, [&](const json& e) {
    if (e.value("event", "") != "gw_command") return;
    std::lock_guard lock(mu);
    commands.push_back(e);
  });
  std::thread answerer([&] {
    size_t answered = 0;
    while (!done) {
      std::vector<json> todo;
      {
        std::lock_guard lock(mu);
        todo.assign(commands.begin() + static_cast<long>(answered), commands.end());
      }
      for (const json& c : todo) {
        gateway.Call("command_result", json{{"token", c["token"]},
                                            {"ok", c["point_id"] != "blocked"},
                                            {"reason", "interlocked"}});
        ++answered;
      }
      std::this_thread::sleep_for(5ms);
    }
  });

  const uint16_t port =
      netio::TcpListener::Listen(netio::ParseEndpoint("127.0.0.1", 0)).local().port();
  gateway.Ok("start", json{{"protocol", "modbus"},
                           {"points", json::parse(R"([
    {"id":"flow","kind":"float","address":100},
    {"id":"tap","kind":"step_position","address":102},
    {"id":"alarm","kind":"single","address":3},
    {"id":"breaker","kind":"command_single","address":5},
    {"id":"blocked","kind":"command_single","address":6},
    {"id":"remote","kind":"command_single","address":7,"monitor_only":true},
    {"id":"limit","kind":"command_setpoint","address":200,"format":"int16"},
    {"id":"target","kind":"command_setpoint","address":202,"format":"float"}])")},
                           {"settings", {{"port", port}}}});
  gateway.Ok("update", json{{"values", json::parse(R"([{"id":"flow","value":1.5},
      {"id":"tap","value":7},{"id":"alarm","value":1}])")}});

  const std::string out = peertest::RunCommand(
      std::string(kPython) + " " + kScript + " " + std::to_string(port) + " 2>&1", &status);
  done = true;
  answerer.join();
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out.find("FAIL"), std::string::npos) << out;
  size_t passes = 0;
  for (size_t at = 0; (at = out.find("PASS ", at)) != std::string::npos; ++at) ++passes;
  EXPECT_EQ(passes, 19u) << out;

  std::lock_guard lock(mu);
  ASSERT_GE(commands.size(), 4u);
  EXPECT_EQ(commands[0]["point_id"], "breaker");
  EXPECT_EQ(commands[0]["value"], true);
  EXPECT_EQ(commands.back()["point_id"], "target");
  EXPECT_EQ(commands.back()["value"], 12.5);
  EXPECT_EQ(commands.back()["wire"], (json{{"function", 16}}));
}

}  // namespace
