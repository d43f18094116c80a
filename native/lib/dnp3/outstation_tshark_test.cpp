// A live session of the outstation captured on lo and judged by tshark's DNP3 dissector.
// Needs tshark and the right to capture; skips without them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "dnp3/channel.h"
#include "dnp3/manager.h"
#include "dnp3/outstation.h"
#include "dnp3/testing/recorders.h"
#include "dnp3/testing/scripted_peer.h"
#include "peertest/tshark_capture.h"

namespace dnp3 {
namespace {

using testing::CrobObjects;
using testing::Decode;
using testing::Headers;
using testing::Req;
using testing::ScriptedPeer;

// Runs a whole session, from the null unsolicited response to a refused control, and has an
// independent decoder read it. This can catch an encoding mistake that the project's own encoder
// and decoder share.
TEST(Dnp3OutstationTshark, ASessionDecodesAsSent) {
  if (!peertest::HaveTool("tshark")) GTEST_SKIP() << "tshark is not installed";
  Manager manager;
  TcpServerConfig server;
  server.endpoint = netio::ParseEndpoint("127.0.0.1", 0);
  auto channel = manager.AddTcpServer(server, nullptr);
  OutstationConfig config;
  config.database.Add(PointType::kBinary, 0, {2, 2, 1});
  config.database.Add(PointType::kDoubleBinary, 1, {2, 2, 1});
  // 500 floats of five octets each make 2500, more than one fragment holds, so the capture
  // includes a response in two parts.
  for (uint16_t i = 0; i < 500; ++i) config.database.Add(PointType::kAnalog, i, {5, 7, 2});
  config.database.Add(PointType::kBinaryOutputStatus, 3, {});

  const auto dir =
      std::filesystem::temp_directory_path() / ("dnp3_outstation_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Started before the master connects, so the capture holds the session from its first packet.
  peertest::TsharkCapture capture(dir / "outstation.pcapng", channel->local());
  if (!capture.live()) {
    // GTEST_SKIP returns from the test at once, so the directory has to be removed before it.
    std::filesystem::remove_all(dir);
    GTEST_SKIP() << "cannot capture on lo: " << capture.log();
  }
  auto outstation = channel->AddOutstation(
      config, std::make_shared<testing::AcceptingHandler>(CommandStatus::kNotSupported));
  outstation->Enable();
  // Both events are queued before the master connects and wait for the class 1 and 2 read, as this
  // session enables no class for unsolicited sending.
  outstation->Apply(UpdateSet()
                        .Update(PointType::kBinary, 0, 1, kFlagOnline, {1700000000123, {}})
                        .Update(PointType::kAnalog, 7, 12.5, kFlagOnline));

  ScriptedPeer master = ScriptedPeer::Connect(channel->local(), true, 1, 10);
  // The null unsolicited response, confirmed.
  auto unsolicited = Decode(*master.NextFragment());
  AppHeader confirm = Req(FunctionCode::kConfirm, unsolicited.header.seq);
  confirm.uns = true;
  master.Send(confirm);
  // Class 0 over two fragments, each confirmed.
  master.Send(Req(FunctionCode::kRead, 1), Headers({AllHeader(60, 1)}));
  // Ends at the first fragment that asks for no confirm or carries FIN; four passes are an upper
  // bound. The response takes sequences 1 and 2, so the next read uses 4 to stay clear of them.
  for (int i = 0; i < 4; ++i) {
    auto r = Decode(*master.NextFragment());
    if (!r.header.con) break;
    master.Send(Req(FunctionCode::kConfirm, r.header.seq));
    if (r.header.fin) break;
  }
  // Events, then a select and operate of a CROB and a refused analog output.
  master.Send(Req(FunctionCode::kRead, 4), Headers({AllHeader(60, 2), AllHeader(60, 3)}));
  auto events = Decode(*master.NextFragment());
  master.Send(Req(FunctionCode::kConfirm, events.header.seq));
  const auto crob = CrobObjects(3, OperationType::kLatchOn);
  master.Send(Req(FunctionCode::kSelect, 5), crob);
  // Each answer is awaited before the next request. The operate must follow its select with the
  // next sequence number, here 5 and then 6.
  ASSERT_TRUE(master.NextFragment().has_value());
  master.Send(Req(FunctionCode::kOperate, 6), crob);
  ASSERT_TRUE(master.NextFragment().has_value());
  std::vector<uint8_t> analog;
  ObjectValue value;
  value.index = 9;
  value.value = 1234;
  AppendObjects(analog, IndexedHeader(41, 1, 1), std::vector<ObjectValue>{value});
  master.Send(Req(FunctionCode::kDirectOperate, 7), analog);
  ASSERT_TRUE(master.NextFragment().has_value());
  // The last response has arrived by now, so stopping cuts off no answer. The file is read only
  // after the capture has ended.
  capture.Stop();
  manager.Shutdown();

  // The system chose the port, so tshark is told to decode it as DNP3 rather than left to
  // recognise it.
  const std::string decode = "tcp.port==" + std::to_string(channel->local().port()) + ",dnp3";
  const std::string verbose = capture.ReadAs(decode, "-V -O dnp3");
  // Removed before the checks, which work on the text in memory, so a failed check leaves no files
  // behind.
  std::filesystem::remove_all(dir);
  EXPECT_EQ(verbose.find("Malformed"), std::string::npos) << verbose;
  EXPECT_EQ(verbose.find("incorrect"), std::string::npos) << verbose;
  EXPECT_EQ(verbose.find("Expert Info (Error"), std::string::npos) << verbose;
  // Each text is checked by itself, so one run lists all that are missing. Point 499 is the last
  // analog and shows that the second class 0 fragment was decoded too.
  for (const std::string text : {
           "Function Code: Unsolicited Response (0x82)",
           "Function Code: Confirm (0x00)",
           "Function Code: Read (0x01)",
           "Function Code: Response (0x81)",
           "Function Code: Select (0x03)",
           "Function Code: Operate (0x04)",
           "Function Code: Direct Operate (0x05)",
           "Device Restart: Set",
           "Time Sync Required: Set",
           "Class 1 Data Available: Set",
           "..1. .... = Confirm: Set",
           "...1 .... = Unsolicited: Set",
           "Binary Input With Status (Obj:01, Var:02)",
           "32-Bit Floating Point Input (Obj:30, Var:05)",
           "Point Number 7 (Quality: Online), Value: 12.5",
           "Point Number 499",
           "Binary Input Change With Time (Obj:02, Var:02)",
           "Point Number 3 [Latch On]",
           "32-Bit Analog Output Block (Obj:41, Var:01)",
           "Ctl Oper. Not Supported For This Point (4)",
       }) {
    EXPECT_NE(verbose.find(text), std::string::npos) << "missing \"" << text << "\"";
  }
}

}  // namespace
}  // namespace dnp3
