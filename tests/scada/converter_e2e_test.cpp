// The protocol converter end to end: a pymodbus device read by the SCADA master service over
// the real tavrin_master, its values served upstream by the gateway Manager in the converter
// role over the real tavrin_gateway, and a pymodbus master upstream that reads them and writes
// a coil that a command route relays to the device. The gateway admits one SCADA address,
// written in the IPv4-mapped form. Skips when python3-pymodbus or a worker is missing.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "../support/ied_worker.h"
#include "gateway/service/bridge.h"
#include "gateway/service/manager.h"
#include "gateway/service/master.h"
#include "gateway/service/test_fakes.h"
#include "netio/address.h"
#include "netio/socket.h"
#include "peertest/tools.h"

namespace {

namespace svc = gateway::service;
using namespace std::chrono_literals;
using svc::testing::Obj;

const std::string kGateway = std::string(TRV_BIN_DIR) + "/native/tavrin_gateway";
const std::string kMaster = std::string(TRV_BIN_DIR) + "/native/tavrin_master";
const std::string kDevice = std::string(TRV_SOURCE_DIR) + "/tests/scada/pymodbus_device.py";
const std::string kUpstream = std::string(TRV_SOURCE_DIR) + "/tests/scada/pymodbus_converter.py";
constexpr const char* kPython = "/usr/bin/python3";

uint16_t FreePort() {
  return netio::TcpListener::Listen(netio::ParseEndpoint("127.0.0.1", 0)).local().port();
}

bool Listening(uint16_t port) {
  for (int i = 0; i < 100; ++i) {
    try {
      netio::TcpSocket::Connect(netio::ParseEndpoint("127.0.0.1", port), 200ms);
      return true;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(100ms);
    }
  }
  return false;
}

std::string Section(uint16_t gateway_port, uint16_t device_port, const std::string& allowed) {
  return R"({"role":"converter","protocol":"modbus","listen":"this_pc","allowed_scada":")" +
         allowed + R"(","real_commands":true,"auto_start":false,
    "settings":{"modbus":{"port":)" +
         std::to_string(gateway_port) + R"(,"unit_id":1}},"points":{},
    "master":{"protocol":"modbus","host":"127.0.0.1","auto_connect":false,
      "settings":{"modbus":{"port":)" +
         std::to_string(device_port) + R"(,"unit_id":1,"poll_ms":200}},
      "modbus_ranges":[
        {"table":"holding_registers","start":10,"count":4,"data_type":"uint16","word_order":"big"},
        {"table":"coils","start":0,"count":8,"data_type":"bool","word_order":"big"}],
      "routes":[{"upstream_kind":"command_single","upstream":20,"kind":"coil","address":3,
                 "select":false}],
      "unticked":{},"labels":{}}})";
}

TEST(ConverterE2ETest, DeviceValuesServedUpstreamAndARoutedCoilWrite) {
  int status = 0;
  peertest::RunCommand(std::string(kPython) + " -c 'import pymodbus' 2>&1", &status);
  if (status != 0) GTEST_SKIP() << "python3-pymodbus is not installed";
  for (const auto& exe : {kGateway, kMaster})
    if (!std::filesystem::exists(exe)) GTEST_SKIP() << exe << " is not built";

  const uint16_t device_port = FreePort(), gateway_port = FreePort();
  tavrin_xsd::test::Child device({kPython, kDevice, std::to_string(device_port)});
  ASSERT_TRUE(Listening(device_port)) << "the pymodbus device did not start";

  svc::testing::FakeProjects projects;
  svc::testing::FakeRuntime runtime;
  projects.section = Obj(Section(gateway_port, device_port, "::ffff:127.0.0.1"));
  svc::Master master(projects, nullptr, kMaster);
  svc::Manager manager(projects, runtime, nullptr, kGateway);
  svc::MasterConverter converter(std::make_unique<svc::RemoteOf<svc::Master>>(master));
  manager.SetConverter(&converter);
  master.SetOnValues([&] { manager.MarkRemote(); });

  master.Connect();
  ASSERT_TRUE(master.LinkOpen()) << pyjson::Compact(master.Status());
  const auto started = manager.Start();
  ASSERT_EQ(manager.State(), "running") << pyjson::Compact(started);

  const std::string out = peertest::RunCommand(
      std::string(kPython) + " " + kUpstream + " " + std::to_string(gateway_port) + " " +
          std::to_string(device_port) + " 2>&1",
      &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out.find("FAIL"), std::string::npos) << out;
  size_t passes = 0;
  for (size_t at = 0; (at = out.find("PASS ", at)) != std::string::npos; ++at) ++passes;
  EXPECT_EQ(passes, 6u) << out;
  // The relayed command is in the gateway's log as sent through the converter.
  EXPECT_NE(pyjson::Compact(master.Commands().After(0, 200)).find("SCADA via the converter"),
            std::string::npos)
      << pyjson::Compact(master.Commands().After(0, 200));

  manager.Stop(false);
  manager.SetConverter(nullptr);
  master.Disconnect(false);
}

}  // namespace
