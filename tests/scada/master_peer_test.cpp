// tavrin_master against a Modbus/TCP device made with pymodbus, an independent server with a
// sparse register map. Skips when Debian's python3-pymodbus is missing.
#include <gtest/gtest.h>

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

const std::string kMaster = std::string(TRV_BIN_DIR) + "/native/tavrin_master";
const std::string kScript = std::string(TRV_SOURCE_DIR) + "/tests/scada/pymodbus_device.py";
constexpr const char* kPython = "/usr/bin/python3";

// Writes reach registers 12, 14 and 15 and coil 3 and are read back from the same device, so each
// has to stay ahead of the poll that checks it.
TEST(MasterPeerTest, PollsAndFindsRegistersOfAPymodbusDevice) {
  int status = 0;
  peertest::RunCommand(std::string(kPython) + " -c 'import pymodbus' 2>&1", &status);
  if (status != 0) GTEST_SKIP() << "python3-pymodbus is not installed";
  // Port 0 lets the system pick a free port; the listener is a temporary, gone after this
  // statement, which leaves the port for the device to bind.
  const uint16_t port =
      netio::TcpListener::Listen(netio::ParseEndpoint("127.0.0.1", 0)).local().port();
  tavrin_xsd::test::Child device({kPython, kScript, std::to_string(port)});
  bool up = false;
  // Refused tries are 100 ms apart, so 100 of them give the interpreter about 10 s to start
  // listening.
  for (int i = 0; i < 100 && !up; ++i) {
    try {
      netio::TcpSocket::Connect(netio::ParseEndpoint("127.0.0.1", port), 200ms);
      up = true;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(100ms);
    }
  }
  ASSERT_TRUE(up) << "the pymodbus device did not start";

  IedWorker master(kMaster);
  master.Ok("connect",
            json{{"protocol", "modbus"}, {"settings", {{"host", "127.0.0.1"}, {"port", port}}}});
  const json polled = master.Ok("poll", json::parse(R"({"ranges":[
      {"table":"holding_registers","start":10,"count":10},
      {"table":"holding_registers","start":100,"count":1,"data_type":"float32"},
      {"table":"holding_registers","start":50,"count":2},
      {"table":"coils","start":0,"count":10}]})"));
  // Refused points count too: 10 registers + 1 float + 2 registers + 10 coils = 23.
  EXPECT_EQ(polled["values"], 23);
  // Ranges are numbered from 1 here: 3 is the request for registers 50 and 51.
  EXPECT_EQ(polled["failed"],
            json::parse(R"j([{"range":3,"text":"illegal data address (no such address)"}])j"));
  const auto values = master.WaitEvent("master_values", 5s);
  ASSERT_TRUE(values);
  const json& v = (*values)["values"];
  // Values lie end to end in the order of the ranges: 0 to 9 are registers 10 to 19, 10 is the
  // float, 11 and 12 belong to the refused range, and the coils start at 13.
  EXPECT_EQ(v[0]["value"], 1010.0);
  EXPECT_EQ(v[9]["value"], 1019.0);
  EXPECT_EQ(v[10]["value"], 12.5);
  EXPECT_EQ(v[11]["value"], nullptr);
  EXPECT_EQ(v[13]["value"], 1);
  EXPECT_EQ(v[14]["value"], 0);

  // 5..24: refused whole and in halves, then read address by address.
  const json probe =
      master.Call("probe", json{{"table", "holding_registers"}, {"start", 5}, {"end", 24}}, 30s);
  // 1 request for all 20 addresses, 2 for the halves 5..14 and 15..24, which both reach outside
  // 10..19, and 20 single ones make 23.
  EXPECT_EQ(probe["result"],
            json::parse(
                R"({"found":[{"count":10,"start":10,"table":"holding_registers"}],"requests":23})"))
      << probe.dump();
  const json wrote =
      master.Ok("command", json{{"kind", "register"}, {"address", 12}, {"value", -1}});
  EXPECT_EQ(wrote["ok"], true) << wrote.dump();
  // An event left from the first poll must not satisfy the wait below.
  master.ClearEvents();
  master.Ok(
      "poll",
      json::parse(
          R"({"ranges":[{"table":"holding_registers","start":12,"count":1,"data_type":"int16"}]})"));
  // -1 travels as the 16-bit pattern 0xFFFF, which would read as 65535 without the int16 type.
  EXPECT_EQ((*master.WaitEvent("master_values", 5s))["values"][0]["value"], -1.0);
  // The device's own echoes of a coil and a two-register write confirm them as well.
  for (const json& write : {json{{"kind", "coil"}, {"address", 3}, {"value", 1}},
                            json{{"kind", "registers_float"}, {"address", 14}, {"value", 12.5}}}) {
    EXPECT_EQ(master.Ok("command", write)["ok"], true) << write.dump();
  }
  master.ClearEvents();
  master.Ok("poll", json::parse(R"({"ranges":[{"table":"coils","start":3,"count":1},
      {"table":"holding_registers","start":14,"count":1,"data_type":"float32"}]})"));
  const auto written = master.WaitEvent("master_values", 5s);
  ASSERT_TRUE(written);
  EXPECT_EQ((*written)["values"][0]["value"], 1);
  EXPECT_EQ((*written)["values"][1]["value"], 12.5);
  master.Ok("disconnect");
  master.Call("stop");
  EXPECT_EQ(master.Wait(), 0);
}

}  // namespace
