// tavrin_gateway served to an independent Modbus/TCP master (pymodbus). Skips when Debian's
// python3-pymodbus is missing.
#include <gtest/gtest.h>

#include <string>

#include "answering_gateway.h"
#include "peertest/tools.h"
#include "tavrin_gateway/slots_test_support.h"

namespace {

using nlohmann::json;

const std::string kScript = std::string(TRV_SOURCE_DIR) + "/tests/scada/pymodbus_master.py";
// Debian's interpreter, where python3-pymodbus installs.
constexpr const char* kPython = "/usr/bin/python3";

TEST(ScadaPeerTest, PymodbusMasterAgainstTheGateway) {
  int status = 0;
  peertest::RunCommand(std::string(kPython) + " -c 'import pymodbus' 2>&1", &status);
  if (status != 0) GTEST_SKIP() << "python3-pymodbus is not installed";

  scada_test::AnsweringGateway gw;
  const uint16_t port = gw.StartModbus(scada_test::kPeerPoints, scada_test::kPeerValues);
  const std::string out = peertest::RunCommand(
      std::string(kPython) + " " + kScript + " " + std::to_string(port) + " 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out.find("FAIL"), std::string::npos) << out;
  size_t passes = 0;
  for (size_t at = 0; (at = out.find("PASS ", at)) != std::string::npos; ++at) ++passes;
  EXPECT_EQ(passes, 19u) << out;

  const std::vector<json> commands = gw.Commands();
  ASSERT_GE(commands.size(), 4u);
  EXPECT_EQ(commands[0]["point_id"], "breaker");
  EXPECT_EQ(commands[0]["value"], true);
  EXPECT_EQ(commands.back()["point_id"], "target");
  EXPECT_EQ(commands.back()["value"], 12.5);
  EXPECT_EQ(commands.back()["wire"], (json{{"function", 16}}));
}

// Behind a crowd of silent peers from many addresses, larger than the gateway's waiting room
// and reconnecting whenever dropped, each fresh pymodbus connection is answered within its
// time-out of 2 s.
TEST(ScadaPeerTest, PymodbusIsServedBehindACrowdLargerThanTheWaitingRoom) {
  int status = 0;
  peertest::RunCommand(std::string(kPython) + " -c 'import pymodbus' 2>&1", &status);
  if (status != 0) GTEST_SKIP() << "python3-pymodbus is not installed";

  scada_test::AnsweringGateway gw;
  const uint16_t port = gw.StartModbus(scada_test::kPeerPoints, scada_test::kPeerValues);
  tavrin_gateway::Squatters crowd(port, 300, tavrin_gateway::SquatterKind("silent"));
  ASSERT_TRUE(crowd.WaitConnects(300));
  const std::string script =
      std::string(TRV_SOURCE_DIR) + "/tests/scada/pymodbus_fresh_connections.py";
  const std::string out = peertest::RunCommand(
      std::string(kPython) + " " + script + " " + std::to_string(port) + " 5 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out.find("FAIL"), std::string::npos) << out;
  size_t passes = 0;
  for (size_t at = 0; (at = out.find("PASS ", at)) != std::string::npos; ++at) ++passes;
  EXPECT_EQ(passes, 5u) << out;
}

}  // namespace
