// The engine's SCADA master service against the engine's station gateway service over IEC 104
// on loopback, each with its real worker (tavrin_master, tavrin_gateway): the general
// interrogation brings the gateway's own points into the received values, a single command
// reaches an own command point and its status comes back spontaneously, a stopped gateway turns
// the link "lost" and the keep task's retries fail until the gateway is back, and then connect
// again. Skips while either worker is not built.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "gateway/service/manager.h"
#include "gateway/service/master.h"
#include "gateway/service/test_fakes.h"
#include "master_service_util.h"
#include "netio/address.h"
#include "netio/socket.h"

namespace {

namespace svc = gateway::service;
using gateway::Value;
using svc::testing::Obj;
using master_test::Within;
using namespace std::chrono_literals;

const std::string kGateway = std::string(TRV_BIN_DIR) + "/native/tavrin_gateway";
const std::string kMaster = std::string(TRV_BIN_DIR) + "/native/tavrin_master";

// One project for both services: the gateway's own points on IEC 104 and the master section
// that names that gateway.
std::string Section(uint16_t port) {
  const std::string p = std::to_string(port);
  return R"({"role":"gateway","protocol":"iec104","listen":"this_pc","real_commands":true,
    "auto_start":false,"settings":{"iec104":{"port":)" + p + R"(}},
    "points":{"iec104":[
      {"id":"own:1","kind":"single","source":"manual","ied":"","ref":"","address":100,"description":"Pump","value":0},
      {"id":"own:2","kind":"float","source":"manual","ied":"","ref":"","address":200,"description":"Level","value":1.5},
      {"id":"own:3","kind":"command_single","source":"manual","ied":"","ref":"","address":300,"description":"Start pump","target":"own:1"}]},
    "master":{"protocol":"iec104","host":"127.0.0.1","auto_connect":false,
      "settings":{"iec104":{"port":)" + p + R"(,"t0":5,"gi_minutes":0}},
      "modbus_ranges":[],"routes":[],"unticked":{"iec104":[]},"labels":{"iec104":{}}}})";
}

class MasterGatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kGateway) || !std::filesystem::exists(kMaster))
      GTEST_SKIP() << "the protocol workers are not built";
    port_ = netio::TcpListener::Listen(netio::ParseEndpoint("127.0.0.1", 0)).local().port();
    projects_.section = Obj(Section(port_));
    manager_ = std::make_unique<svc::Manager>(projects_, runtime_, nullptr, kGateway);
    master_ = std::make_unique<svc::Master>(projects_, nullptr, kMaster);
  }
  void TearDown() override {
    master_.reset();
    if (manager_) manager_->Stop(false);
    manager_.reset();
  }
  std::string ValueOf(const std::string& key) { return master_test::ValueOf(*master_, key); }
  std::string State() { return svc::Text(master_->Status(), "state"); }
  std::string Message() { return svc::Text(master_->Status(), "message"); }

  uint16_t port_ = 0;
  svc::testing::FakeProjects projects_;
  svc::testing::FakeRuntime runtime_;
  std::unique_ptr<svc::Manager> manager_;
  std::unique_ptr<svc::Master> master_;
};

TEST_F(MasterGatewayTest, InterrogationCommandLossAndReconnect) {
  ASSERT_EQ(svc::Text(manager_->Start(), "state"), "running");
  auto status = master_->Connect();
  ASSERT_EQ(svc::Text(status, "state"), "connected") << pyjson::Compact(status);
  EXPECT_EQ(svc::Text(status, "message"), "Connected to 127.0.0.1:" + std::to_string(port_));
  ASSERT_TRUE(master_->WaitAsked(30s));
  EXPECT_TRUE(master_->Status()->Find("last_interrogation")->IsFloat()) << Message();
  // The served values follow the gateway's first update pass, which may come after the
  // interrogation: then they arrive spontaneously.
  EXPECT_TRUE(Within(10s, [&] { return ValueOf("float:200") == "1.5"; })) << ValueOf("float:200");
  EXPECT_EQ(ValueOf("single:100"), "0");
  EXPECT_TRUE(Within(5s, [&] {
    auto lines = master_->Traffic().After(0, 1000)->Find("entries")->AsList();
    for (const Value& l : *lines)
      if (svc::Text(l.AsObject(), "text") == "All values received") return true;
    return false;
  }));

  auto reply = master_->Command(Obj(R"({"kind":"single","address":300,"value":1,"select":false})"),
                                "You · this page");
  EXPECT_TRUE(reply->Find("ok")->AsBool()) << pyjson::Compact(reply);
  EXPECT_NE(svc::Text(reply, "text").find("execute: confirmed"), std::string::npos)
      << svc::Text(reply, "text");
  EXPECT_TRUE(Within(10s, [&] { return ValueOf("single:100") == "1"; })) << ValueOf("single:100");

  // The gateway goes: the link is lost, and the retries fail while it is away.
  manager_->Stop(false);
  ASSERT_TRUE(Within(10s, [&] { return State() == "lost"; })) << State() << " " << Message();
  EXPECT_NE(Message().find(". Trying again every 10 s."), std::string::npos) << Message();
  EXPECT_EQ(ValueOf("single:100"), "1");  // kept, shown as not current
  ASSERT_TRUE(Within(20s, [&] { return Message().starts_with("Still trying to reach the device: "); }))
      << Message();
  EXPECT_EQ(State(), "lost");

  // Back again: the next retry connects and asks for all values.
  ASSERT_EQ(svc::Text(manager_->Start(), "state"), "running");
  ASSERT_TRUE(Within(30s, [&] { return State() == "connected"; })) << Message();
  EXPECT_EQ(Message(), "Connected again");
  EXPECT_EQ(svc::Text(master_->Disconnect(true), "state"), "disconnected");
}

}  // namespace
