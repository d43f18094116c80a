// The engine's gateway Manager running the real tavrin_gateway on a small project of own
// points, served over Modbus/TCP on loopback to pymodbus, an independent master: the saved
// values are read, a coil write reaches an own command and the status it drives and comes back
// saved in the project, a value typed in on the page reaches the master, and tshark's Modbus
// dissector finds no malformed frame. Skips when python3-pymodbus or tshark is missing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "gateway/service/manager.h"
#include "gateway/service/test_fakes.h"
#include "netio/address.h"
#include "netio/socket.h"
#include "peertest/tools.h"
#include "peertest/tshark_capture.h"
#include "tools/control/control.h"
#include "tools/worker/worker.h"

namespace {

namespace svc = gateway::service;
using svc::testing::Obj;
using gateway::Value;

const std::string kGateway = std::string(TRV_BIN_DIR) + "/native/tavrin_gateway";
const std::string kScript = std::string(TRV_SOURCE_DIR) + "/tests/scada/pymodbus_own_points.py";
constexpr const char* kPython = "/usr/bin/python3";

bool HavePymodbus() {
  int status = 0;
  peertest::RunCommand(std::string(kPython) + " -c 'import pymodbus' 2>&1", &status);
  return status == 0;
}

uint16_t FreePort() {
  return netio::TcpListener::Listen(netio::ParseEndpoint("127.0.0.1", 0)).local().port();
}

// Own points only: a status, a float and a command that drives the status.
std::string Section(uint16_t port) {
  return R"({"role":"gateway","protocol":"modbus","listen":"this_pc","real_commands":true,
    "auto_start":false,"settings":{"modbus":{"port":)" +
         std::to_string(port) + R"(,"unit_id":1}},
    "points":{"modbus":[
      {"id":"own:1","kind":"single","source":"manual","ied":"","ref":"","address":3,"description":"Pump","value":0},
      {"id":"own:2","kind":"float","source":"manual","ied":"","ref":"","address":100,"description":"Level","value":1.5},
      {"id":"own:3","kind":"command_single","source":"manual","ied":"","ref":"","address":5,"description":"Start pump","target":"own:1"}]}})";
}

class GatewayManagerPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HavePymodbus()) GTEST_SKIP() << "python3-pymodbus is not installed";
    projects_.section = Obj(Section(port_));
    svc::ManagerOptions options;
    manager_ =
        std::make_unique<svc::Manager>(projects_, runtime_, nullptr, kGateway, options);
    const auto status = manager_->Start();
    ASSERT_EQ(manager_->State(), "running") << pyjson::Compact(status);
  }
  void TearDown() override {
    if (manager_) manager_->Stop(false);
  }
  // Runs one step of the master script; its output, with every check passed.
  std::string Master(const std::string& step, size_t checks) {
    int status = 0;
    const std::string out = peertest::RunCommand(std::string(kPython) + " " + kScript + " " +
                                                     std::to_string(port_) + " " + step + " 2>&1",
                                                 &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out.find("FAIL"), std::string::npos) << out;
    size_t passes = 0;
    for (size_t at = 0; (at = out.find("PASS ", at)) != std::string::npos; ++at) ++passes;
    EXPECT_EQ(passes, checks) << out;
    return out;
  }
  // The value of the point as saved in the project.
  std::string Saved(const std::string& id) {
    std::lock_guard lock(projects_.mu);
    for (const auto& v : *svc::PointsOf(*projects_.section, "modbus")) {
      const auto& p = v.AsObject();
      const Value* pid = p->Find("id");
      if (pid && pid->IsString() && pid->AsString() == id)
        return pyjson::Compact(p->Get("value").value_or(Value()));
    }
    return "<none>";
  }
  void ReadWriteAndType() {
    Master("before", 4);
    EXPECT_EQ(Saved("own:3"), "1");
    EXPECT_EQ(Saved("own:1"), "1");
    manager_->SetOwnValue("own:2", 2.5);
    EXPECT_EQ(Saved("own:2"), "2.5");
    Master("after", 3);
  }

  uint16_t port_ = FreePort();
  svc::testing::FakeProjects projects_;
  svc::testing::FakeRuntime runtime_;
  std::unique_ptr<svc::Manager> manager_;
};

TEST_F(GatewayManagerPeerTest, OwnPointsServedReadWrittenAndTypedIn) {
  ReadWriteAndType();
  // The write is in the command log as an own point, no device operated.
  EXPECT_NE(pyjson::Compact(manager_->Commands().After(0, 200)).find("own point"),
            std::string::npos);
}

TEST_F(GatewayManagerPeerTest, TsharkFindsNoMalformedModbusFrame) {
  if (!peertest::HaveTool("tshark")) GTEST_SKIP() << "tshark is not installed";
  if (::geteuid() != 0) GTEST_SKIP() << "capturing on lo needs root";
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("gwmgr_tshark_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::optional<peertest::TsharkCapture> capture;
  capture.emplace(dir / "modbus.pcapng", netio::ParseEndpoint("127.0.0.1", port_));
  ASSERT_TRUE(capture->live()) << capture->log();
  ReadWriteAndType();
  capture->Stop();
  const std::string decode = "tcp.port==" + std::to_string(port_) + ",mbtcp";
  const std::string codes = capture->ReadAs(decode, "-Y mbtcp -T fields -e modbus.func_code");
  for (const char* fc : {"\n1\n", "\n2\n", "\n3\n", "\n5\n"})
    EXPECT_NE(("\n" + codes).find(fc), std::string::npos) << fc << codes;
  const std::string expert =
      capture->ReadAs(decode, "-Y 'mbtcp && (_ws.expert || _ws.malformed)'");
  EXPECT_EQ(expert.find("Malformed"), std::string::npos) << expert;
  capture.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
