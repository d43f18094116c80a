// tshark's DNP3 dissector reads the traffic between tavrin_master and tavrin_gateway: reads of
// every class, responses, unsolicited responses with their confirms, and controls.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "dnp3_pair.h"
#include "peertest/tools.h"
#include "peertest/tshark_capture.h"

namespace {

using namespace dnp3_pair;

// Captures one DNP3 session on loopback and lets an independent decoder judge its bytes. The
// capture has to run before the master connects, so that the decoder sees the session from its
// first octet. A poll, a value change and two controls then produce the function codes looked for
// in the decoded text. Without tshark or root the test is skipped.
TEST(ScadaDnp3Test, TsharkReadsTheDnp3Traffic) {
  if (!peertest::HaveTool("tshark")) GTEST_SKIP() << "tshark is not installed";
  if (::geteuid() != 0) GTEST_SKIP() << "capturing on lo needs root";
  // The pair starts its gateway but leaves the connection to the Connect call below.
  Pair p(true, /*capture_first=*/true);
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("scada_dnp3_tshark_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  peertest::TsharkCapture capture(dir / "dnp3.pcapng", netio::ParseEndpoint("127.0.0.1", p.port));
  ASSERT_TRUE(capture.live()) << capture.log();
  p.Connect();
  p.Poll();
  p.gateway.worker().Ok("update", json::parse(R"({"values":[{"id":"alarm:single","value":0}]})"));
  ASSERT_TRUE(p.master.WaitEvent("master_values", 5s));
  // The select gives Select and Operate; the next command, sent without it, gives Direct Operate.
  p.Command({{"kind", "binary_output"}, {"address", 0}, {"value", 1}, {"select", true}});
  p.Command({{"kind", "analog_output_float"}, {"address", 12}, {"value", 2.5}});
  capture.Stop();
  // The port is picked at run time, so tshark must be told to decode it as DNP3.
  const std::string decode = "tcp.port==" + std::to_string(p.port) + ",dnp3";
  const std::string verbose = capture.ReadAs(decode, "-V -O dnp3");
  // The decoded text is already in memory, so failed checks below leave no files behind.
  std::filesystem::remove_all(dir);
  EXPECT_EQ(verbose.find("Malformed"), std::string::npos) << verbose;
  EXPECT_EQ(verbose.find("incorrect"), std::string::npos) << verbose;
  EXPECT_EQ(verbose.find("Expert Info (Error"), std::string::npos) << verbose;
  for (const std::string text : {
           "Function Code: Read (0x01)",
           "Class 0 Data (Obj:60, Var:01)",
           "Class 1 Data (Obj:60, Var:02)",
           "Class 2 Data (Obj:60, Var:03)",
           "Class 3 Data (Obj:60, Var:04)",
           "Function Code: Response (0x81)",
           "Function Code: Unsolicited Response (0x82)",
           "Function Code: Confirm (0x00)",
           "Function Code: Select (0x03)",
           "Function Code: Operate (0x04)",
           "Function Code: Direct Operate (0x05)",
           "Prefix Code: 2-Octet Index Prefix (2)",
           "Point Number 0 [Latch On]",
           "Binary Input Change With Time (Obj:02, Var:02)",
           "Value: 2.5",
       }) {
    EXPECT_NE(verbose.find(text), std::string::npos) << "missing \"" << text << "\"";
  }
}

}  // namespace
