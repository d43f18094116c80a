// tshark as an independent judge of reads by reference: an array element and a component in it
// go out as a Read of the array's variable with an alternate access, which the dissector must
// decode without malformed or error marks. Needs tshark and the right to capture (root); skips
// otherwise.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "iec61850/client/connection.h"
#include "iec61850/server_test_util.h"
#include "iec61850/test_util.h"
#include "mms/server/testing/tshark_capture.h"

namespace iec61850::client {
namespace {

namespace fs = std::filesystem;
using mms::Value;

TEST(ClientReadTshark, ArrayElementReadsCarryTheirAlternateAccess) {
  if (!mms::server::testing::HaveTshark()) GTEST_SKIP() << "tshark not installed";
  const fs::path dir =
      fs::temp_directory_path() / ("trv_client_read_tshark_" + std::to_string(getpid()));
  fs::create_directories(dir);
  testing::IedRunner ied(testing::LoadFixture("feeder.cfg"));
  const netio::Endpoint server = ied.server().mms_server().local_endpoint();
  mms::server::testing::TsharkCapture capture(dir / "reads.pcapng", server);
  if (!capture.live()) {
    fs::remove_all(dir);
    GTEST_SKIP() << "cannot capture on lo: " << capture.log();
  }
  {
    IedConnection client;
    client.Connect("127.0.0.1", ied.port());
    EXPECT_EQ(client.ReadValue("F1CTRL/GGIO1.Arr(1).Sub.v", Fc::kST), Value::Integer(7, 32));
    EXPECT_EQ(client.ReadValue("F1CTRL/GGIO1.Arr(0)", Fc::kST).elements().size(), 2u);
    client.Close();
  }
  capture.Stop();

  const uint16_t port = server.port();
  const std::string verbose = capture.Read(port, "-V");
  EXPECT_TRUE(mms::server::testing::DecodesCleanly(verbose)) << verbose;
  EXPECT_EQ(verbose.find("Expert Info (Warning"), std::string::npos) << verbose;
  for (const char* text : {"alternateAccess", "GGIO1$ST$Arr", "index: 1", "component: Sub",
                           "component: v", "index: 0"}) {
    EXPECT_NE(verbose.find(text), std::string::npos) << text << "\n" << verbose;
  }
  if (!::testing::Test::HasFailure()) fs::remove_all(dir);
}

}  // namespace
}  // namespace iec61850::client
