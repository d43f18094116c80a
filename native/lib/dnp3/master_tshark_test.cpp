// Our master against our outstation, captured on lo and judged by tshark's DNP3 dissector.
// Needs tshark and the right to capture; skips without them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "dnp3/channel.h"
#include "dnp3/manager.h"
#include "dnp3/master.h"
#include "dnp3/outstation.h"
#include "dnp3/testing/recorders.h"
#include "peertest/tshark_capture.h"

namespace dnp3 {
namespace {

// Both ends run in this one process over loopback, so the order matters: the capture starts first,
// then the outstation, then the master. The verdict comes at the end from searching the text
// tshark prints for the captured packets.
TEST(Dnp3MasterTshark, MasterAndOutstationDecodeAsSent) {
  if (!peertest::HaveTool("tshark")) GTEST_SKIP() << "tshark is not installed";
  Manager outstation_manager;
  TcpServerConfig server;
  // Port 0 lets the system pick a free port. The capture, the client and the decode rule therefore
  // take the real one from channel->local().
  server.endpoint = netio::ParseEndpoint("127.0.0.1", 0);
  auto channel = outstation_manager.AddTcpServer(server, nullptr);
  // The process id in the name keeps test processes running at the same time out of each other's
  // directory.
  const auto dir =
      std::filesystem::temp_directory_path() / ("dnp3_master_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  peertest::TsharkCapture capture(dir / "master.pcapng", channel->local());
  if (!capture.live()) {
    std::filesystem::remove_all(dir);
    GTEST_SKIP() << "cannot capture on lo: " << capture.log();
  }
  OutstationConfig config;
  // Indices 0 to 299 run past 255, so a range that ends in the upper part needs two-octet start
  // and stop fields.
  for (uint16_t i = 0; i < 300; ++i) config.database.Add(PointType::kAnalog, i, {5, 7, 2});
  config.database.Add(PointType::kBinary, 0, {2, 2, 1});
  auto outstation = channel->AddOutstation(config, std::make_shared<testing::AcceptingHandler>());
  outstation->Enable();
  outstation->Apply(UpdateSet().Update(PointType::kAnalog, 4, 2.5, kFlagOnline));

  Manager master_manager;
  TcpClientConfig client;
  client.remote = channel->local();
  auto client_channel = master_manager.AddTcpClient(client, nullptr);
  auto values = std::make_shared<testing::ValueLog>();
  MasterConfig master_config;
  master_config.disable_unsolicited_at_startup = false;
  // This subscription is what should put the Enable Spontaneous Messages request, looked for
  // below, on the wire.
  master_config.unsolicited_classes = kEventClasses;
  auto master = client_channel->AddMaster(master_config, values);
  master->Enable();
  auto scan = std::make_shared<testing::TaskLog>();
  master->ScanClasses(kAllClasses, scan);
  ASSERT_TRUE(scan->WaitCount(3));
  testing::CommandLog commands;
  Crob crob;
  crob.operation = OperationType::kPulseOn;
  crob.trip_close = TripCloseCode::kClose;
  crob.count = 2;
  crob.on_ms = 250;
  crob.off_ms = 750;
  // The values are chosen to be recognisable in the decode: 123456 does not fit in 16 bits, and
  // 2.5 is exact in binary floating point, so it prints without rounding noise.
  master->SelectAndOperate(crob, 7, commands.Callback());
  master->DirectOperate(AnalogOutput{1, 123456}, 8, commands.Callback());
  master->SelectAndOperate(AnalogOutput{3, 2.5}, 9, commands.Callback());
  ASSERT_TRUE(commands.WaitCount(3));
  capture.Stop();
  master_manager.Shutdown();
  outstation_manager.Shutdown();

  // The port is picked at run time and is not DNP3's registered 20000, so tshark has to be told
  // which dissector to use.
  const std::string decode = "tcp.port==" + std::to_string(channel->local().port()) + ",dnp3";
  const std::string verbose = capture.ReadAs(decode, "-V -O dnp3");
  std::filesystem::remove_all(dir);
  EXPECT_EQ(verbose.find("Malformed"), std::string::npos) << verbose;
  EXPECT_EQ(verbose.find("incorrect"), std::string::npos) << verbose;
  EXPECT_EQ(verbose.find("Expert Info (Error"), std::string::npos) << verbose;
  // The texts are tshark's own wording. Each is searched for in the whole output, so neither their
  // order nor the packet they stand in is checked.
  for (const std::string text : {
           "Function Code: Read (0x01)",
           "Class 0 Data (Obj:60, Var:01)",
           "Class 1 Data (Obj:60, Var:02)",
           "Function Code: Confirm (0x00)",
           "Function Code: Write (0x02)",
           "Function Code: Enable Spontaneous Messages (0x14)",
           "Function Code: Select (0x03)",
           "Function Code: Operate (0x04)",
           "Function Code: Direct Operate (0x05)",
           "Prefix Code: 2-Octet Index Prefix (2)",
           "Point Number 7 [Pulse On] [Close]",
           "Count: 2",
           "On Time: 250",
           "Off Time: 750",
           "Point Number 8",
           "Value: 123456",
           "Point Number 9",
           "Value: 2.5",
       }) {
    EXPECT_NE(verbose.find(text), std::string::npos) << "missing \"" << text << "\"";
  }
}

}  // namespace
}  // namespace dnp3
