// tshark as the independent judge of a real client session: the client talks to the scripted
// server on a loopback port while tshark captures it, then tshark decodes the capture. Every
// frame must decode without malformed or error marks, and the decoded fields must be the ones
// sent. Needs tshark and the right to capture on lo (root in CI); skips without them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "mms/client/connection.h"
#include "mms/client/scripted_server.h"
#include "mms/client/value_samples.h"
#include "mms/server/testing/tshark_capture.h"
#include "netio/address.h"
#include "peertest/tools.h"

namespace mms::client {
namespace {

using namespace std::chrono_literals;
using server::testing::RunCommand;
using test::Peer;
using test::ScriptedServer;
using test::Table;

using peertest::SplitFrames;

TEST(ClientTshark, ACapturedSessionDecodesCleanlyWithTheFieldsSent) {
  if (!server::testing::HaveTshark()) GTEST_SKIP() << "tshark not installed";

  auto table = std::make_shared<Table>();
  for (const auto& s : test::EveryTypeSamples()) {
    table->variables["IED1LD0"][s.item] = Table::Variable{s.type, s.value};
  }
  table->lists["IED1LD0"]["LLN0$DataSet1"] = {ObjectName::Domain("IED1LD0", "boolean"),
                                              ObjectName::Domain("IED1LD0", "int32")};
  ScriptedServer server(ScriptedServer::TableScript(table));

  const auto dir = std::filesystem::temp_directory_path() /
                   ("trv_mms_client_tshark_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "session.pcapng").string();
  server::testing::TsharkCapture capture(file, netio::ParseEndpoint("127.0.0.1", server.port()));
  if (!capture.live()) {
    const std::string log = capture.log();
    std::filesystem::remove_all(dir);
    GTEST_SKIP() << "cannot capture on lo: " << log;
  }

  {
    Connection c;
    ClientOptions options;
    options.request_timeout = 3000ms;
    c.Connect("127.0.0.1", server.port(), options);
    std::promise<void> report_seen;
    c.SetReportHandler([&](const InformationReport&) { report_seen.set_value(); });
    EXPECT_EQ(c.Identify().vendor, "Trevalinor");                        // invoke id 1
    EXPECT_EQ(c.GetDomainNames(), std::vector<std::string>{"IED1LD0"});  // 2
    c.GetVariableAccessAttributes(ObjectName::Domain("IED1LD0", "mv"));  // 3
    c.Read(ObjectName::Domain("IED1LD0", "float32"));                    // 4
    c.Read({ObjectName::Domain("IED1LD0", "boolean"), ObjectName::Domain("IED1LD0", "int32"),
            ObjectName::Domain("IED1LD0", "visible")});                                // 5
    c.ReadList(ObjectName::Domain("IED1LD0", "LLN0$DataSet1"), true);                  // 6
    c.Write(ObjectName::Domain("IED1LD0", "uint32"), Value::Unsigned(100000, 32));     // 7
    c.GetNamedVariableListAttributes(ObjectName::Domain("IED1LD0", "LLN0$DataSet1"));  // 8
    server.Post([](Peer& p) {
      p.Send(InformationReport{
          VariableAccess::List(ObjectName::Vmd("RPT")),
          {Value::VisibleString("IED1LD0/LLN0$RP$urcbA01"), Value::Integer(-7, 32)}});
    });
    ASSERT_EQ(report_seen.get_future().wait_for(5s), std::future_status::ready);
    c.Release();
  }
  capture.Stop();

  const std::string decode =
      "tshark -n -r '" + file + "' -d tcp.port==" + std::to_string(server.port()) + ",tpkt ";
  const std::string verbose = RunCommand(decode + "-V 2>&1");
  const std::vector<std::string> frames = SplitFrames(verbose);
  ASSERT_FALSE(frames.empty()) << verbose;
  for (const std::string& frame : frames) {
    EXPECT_EQ(frame.find("Malformed"), std::string::npos) << frame;
    EXPECT_EQ(frame.find("Expert Info (Error"), std::string::npos) << frame;
  }
  // Every frame with a payload is a COTP connection step, an ACSE release step, or MMS.
  const std::string layers =
      RunCommand(decode + "-Y 'tcp.len > 0' -T fields -e frame.number -e frame.protocols");
  int mms_frames = 0;
  std::istringstream lines(layers);
  std::string line;
  while (std::getline(lines, line)) {
    const auto ends_with = [&](const std::string& tail) {
      return line.size() >= tail.size() &&
             line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
    };
    if (ends_with(":mms")) {
      ++mms_frames;
    } else if (ends_with(":tcp")) {
      // A segment whose PDU tshark reassembles in a later frame (a loaded machine may split a
      // write); that later frame is checked like any other.
      continue;
    } else {
      EXPECT_TRUE(ends_with(":cotp") || ends_with(":pres:acse")) << line;
    }
  }
  // Initiate, eight confirmed exchanges, the report and Conclude: 2 + 16 + 1 + 2.
  EXPECT_EQ(mms_frames, 21) << layers;

  for (const char* text : {"initiate-RequestPDU",
                           "initiate-ResponsePDU",
                           "localDetailCalling: 65000",
                           "vendorName: Trevalinor",
                           "modelName: scripted",
                           "objectClass: domain (9)",
                           "Identifier: IED1LD0",
                           "itemId: mv",
                           "componentName: mag",
                           "itemId: float32",
                           "itemId: visible",
                           "boolean: True",
                           "integer: -42",
                           "visible-string: IED1LD0/LLN0$BR$brcbA01",
                           "specificationWithResult: True",
                           "itemId: LLN0$DataSet1",
                           "itemId: uint32",
                           "unsigned: 100000",
                           "success",
                           "informationReport",
                           "vmd-specific: RPT",
                           "visible-string: IED1LD0/LLN0$RP$urcbA01",
                           "integer: -7",
                           "floating-point: 0842460000",  // 49.5
                           "conclude-RequestPDU",
                           "conclude-ResponsePDU",
                           "rlrq",
                           "rlre"}) {
    EXPECT_NE(verbose.find(text), std::string::npos) << "missing \"" << text << "\"";
  }
  // The invoke ids, request and answer alike, in the order sent.
  const std::string ids = RunCommand(decode + "-Y mms.invokeID -T fields -e mms.invokeID");
  EXPECT_EQ(ids, "1\n1\n2\n2\n3\n3\n4\n4\n5\n5\n6\n6\n7\n7\n8\n8\n") << ids;
  if (!testing::Test::HasFailure()) std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace mms::client
