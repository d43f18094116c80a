// The engine's SCADA master service running the real tavrin_master against a Modbus/TCP device
// made with pymodbus, an independent server that writes down every coil write: the link comes
// up, the user's range and the saved list's range are polled into the received values, Find
// registers finds the one answering block of a sparse map, a coil command and a toggling cyclic
// command reach the device, and tshark's Modbus dissector finds no malformed frame. Skips when
// python3-pymodbus (or, for the capture, tshark or root) is missing, or while tavrin_master is
// not built.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "gateway/masterpoints/points.h"
#include "gateway/service/master.h"
#include "gateway/service/test_fakes.h"
#include "master_service_util.h"
#include "netio/address.h"
#include "netio/socket.h"
#include "peertest/tools.h"
#include "peertest/tshark_capture.h"
#include "tavrin_xsd/test_child.h"

namespace {

namespace svc = gateway::service;
using gateway::Value;
using svc::testing::Obj;
using master_test::Within;
using namespace std::chrono_literals;

const std::string kMaster = std::string(TRV_BIN_DIR) + "/native/tavrin_master";
const std::string kScript =
    std::string(TRV_SOURCE_DIR) + "/tests/scada/pymodbus_recording_device.py";
constexpr const char* kPython = "/usr/bin/python3";

bool HavePymodbus() {
  int status = 0;
  peertest::RunCommand(std::string(kPython) + " -c 'import pymodbus' 2>&1", &status);
  return status == 0;
}

// Each test gets its own device process, log file and master. The device's log is a record of the
// writes that does not depend on what the master reports about itself.
class MasterServicePeerTest : public ::testing::Test {
 protected:
  // A skip or a failed assertion here keeps the test body from running, but TearDown still runs,
  // so it has to cope with members that were not set yet.
  void SetUp() override {
    if (!std::filesystem::exists(kMaster)) GTEST_SKIP() << "tavrin_master is not built";
    if (!HavePymodbus()) GTEST_SKIP() << "python3-pymodbus is not installed";
    // The process id and the test name keep tests that run at the same time from sharing one
    // writes.log.
    dir_ = std::filesystem::temp_directory_path() /
           ("master_svc_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    log_ = (dir_ / "writes.log").string();
    port_ = netio::TcpListener::Listen(netio::ParseEndpoint("127.0.0.1", 0)).local().port();
    device_.emplace(std::vector<std::string>{kPython, kScript, std::to_string(port_), log_});
    // The device needs time to start listening; these trial connections write no coil, so they add
    // nothing to the write log.
    ASSERT_TRUE(Within(10s, [&] {
      try {
        netio::TcpSocket::Connect(netio::ParseEndpoint("127.0.0.1", port_), 200ms);
        return true;
      } catch (const std::exception&) {
        return false;
      }
    })) << "the pymodbus device did not start";

    // The user's range of holding registers and a saved list with two coils.
    auto master = Obj(R"({"protocol":"modbus","host":"127.0.0.1","auto_connect":false,
      "settings":{"modbus":{"unit_id":1,"poll_ms":200}},
      "modbus_ranges":[{"table":"holding_registers","start":10,"count":10,"data_type":"uint16","word_order":"big"}],
      "routes":[],"unticked":{"modbus":[]},"labels":{"modbus":{}}})");
    // The port is known only at run time, so it is set in the decoded section, in place.
    master->Find("settings")->AsObject()->Find("modbus")->AsObject()->Set(
        "port", static_cast<int64_t>(port_));
    // The range above holds no coils, so coil:0 and coil:1 can be received only through this saved
    // list.
    auto list = gateway::masterpoints::Validate(
        "modbus", pyjson::Decode(R"([{"type":"coil","address":0},{"type":"coil","address":1}])"));
    master = gateway::masterpoints::WithList(Value(master), "modbus", list);
    projects_.section = pyjson::NewObject();
    projects_.section->Set("role", "gateway").Set("master", master);
    master_ = std::make_unique<svc::Master>(projects_, nullptr, kMaster);
  }
  // The master goes before the device it talks to, and the device before the directory that holds
  // its log. An empty dir_ means that SetUp skipped before creating one.
  void TearDown() override {
    master_.reset();
    device_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  // Gives an empty string if the log cannot be opened.
  std::string Writes() {
    std::ifstream in(log_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string ValueOf(const std::string& key) { return master_test::ValueOf(*master_, key); }

  // Both tests run this same sequence and then look at it from different sides: the write log or
  // the captured frames. It returns void because the ASSERT_ macros need that.
  void ConnectPollFindAndCommand() {
    auto status = master_->Connect();
    ASSERT_EQ(svc::Text(status, "state"), "connected") << pyjson::Compact(status);
    ASSERT_TRUE(Within(10s, [&] { return ValueOf("coil:1") != "<none>"; }))
        << pyjson::Compact(master_->Status());
    // Register values print as floats even for uint16, coils as integers.
    EXPECT_EQ(ValueOf("holding_register:10"), "1010.0");
    EXPECT_EQ(ValueOf("holding_register:19"), "1019.0");
    EXPECT_EQ(ValueOf("coil:0"), "1");
    EXPECT_EQ(ValueOf("coil:1"), "0");
    EXPECT_EQ(svc::Text(master_->Status(), "message"), "");

    master_->FindRegisters("holding_registers", 5, 24);
    // The search runs in the background, so its snapshot is taken only once it has ended. The span
    // 5..24 overlaps the block 10..19 on both sides, so both edges have to be found.
    ASSERT_TRUE(Within(30s, [&] { return !master_->FindProbe().Running(); }));
    auto probe = master_->FindProbe().Snapshot();
    EXPECT_EQ(svc::Text(probe, "state"), "done");
    EXPECT_EQ(pyjson::Compact(*probe->Find("found")),
              R"([{"count":10,"start":10,"table":"holding_registers"}])");

    // Coils 3 and 5 lie outside the polled points, so these commands leave the values checked
    // above alone.
    auto reply = master_->Command(Obj(R"({"kind":"coil","address":3,"value":1})"),
                                  "You · this page");
    EXPECT_TRUE(reply->Find("ok")->AsBool()) << pyjson::Compact(reply);
    EXPECT_EQ(svc::Text(reply, "text"), "write: the device confirmed the write");

    master_->StartCyclic(Obj(R"({"kind":"coil","address":5,"value":1})"), 100, 0, true);
    // Four sends and the single command before them make the five entries that the command log is
    // later checked for.
    ASSERT_TRUE(Within(10s, [&] { return master_->CyclicState()->Find("sends")->AsInt() >= 4; }));
    master_->StopCyclic();
    master_->Disconnect(true);
    EXPECT_EQ(svc::Text(master_->Status(), "state"), "disconnected");
  }

  std::filesystem::path dir_;
  std::string log_;
  uint16_t port_ = 0;
  // Optional because the process may start only after the skip checks and once the port and log
  // path are known.
  std::optional<tavrin_xsd::test::Child> device_;
  // Declared before master_, which is built on it, and so destroyed after it.
  svc::testing::FakeProjects projects_;
  std::unique_ptr<svc::Master> master_;
};

TEST_F(MasterServicePeerTest, PollsFindsRegistersAndSendsCommandsToAPymodbusDevice) {
  ConnectPollFindAndCommand();
  std::string writes = Writes();
  // Four lines of 9 characters each make 36. Only this start is compared, since the number of
  // cyclic writes that follow depends on timing.
  EXPECT_EQ(writes.substr(0, 36), "coil 3 1\ncoil 5 1\ncoil 5 0\ncoil 5 1\n") << writes;
  auto log = master_->Commands().After(0, 200)->Find("entries")->AsList();
  ASSERT_GE(log->size(), 5u);
  // Entry 0 is the single command to coil 3, entry 1 the first cyclic send.
  EXPECT_EQ(svc::Text(log->at(0).AsObject(), "state"), "confirmed");
  EXPECT_EQ(svc::Text(log->at(1).AsObject(), "who"), "Cyclic · this page");
}

TEST_F(MasterServicePeerTest, TsharkFindsNoMalformedModbusFrame) {
  if (!peertest::HaveTool("tshark")) GTEST_SKIP() << "tshark is not installed";
  if (::geteuid() != 0) GTEST_SKIP() << "capturing on lo needs root";
  std::optional<peertest::TsharkCapture> capture;
  capture.emplace(dir_ / "modbus.pcapng", netio::ParseEndpoint("127.0.0.1", port_));
  // The capture must be running before the master connects, or the first frames would be missing
  // from it.
  ASSERT_TRUE(capture->live()) << capture->log();
  ConnectPollFindAndCommand();
  capture->Stop();
  // The port is a random one, not Modbus's standard 502, so tshark has to be told to decode it as
  // Modbus/TCP.
  const std::string decode = "tcp.port==" + std::to_string(port_) + ",mbtcp";
  const std::string codes = capture->ReadAs(decode, "-Y mbtcp -T fields -e modbus.func_code");
  // Codes 1 and 3 are the polled coils and holding registers, 5 the coil writes. The newlines on
  // both sides keep "1" from matching inside "15" or "16", and the one put in front of codes lets
  // its first line match too.
  for (const char* fc : {"\n1\n", "\n3\n", "\n5\n"})
    EXPECT_NE(("\n" + codes).find(fc), std::string::npos) << fc << codes;
  const std::string expert =
      capture->ReadAs(decode, "-Y 'mbtcp && (_ws.expert || _ws.malformed)'");
  // The filter also selects frames with other expert notes; only those marked malformed fail the
  // test.
  EXPECT_EQ(expert.find("Malformed"), std::string::npos) << expert;
}

}  // namespace
