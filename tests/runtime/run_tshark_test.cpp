// The MMS sessions of a run of three golden IEDs, read back by tshark on lo: COTP and MMS on
// every endpoint, no malformed frame, no expert error. Skips without tshark or capture rights.
#include <gtest/gtest.h>

#include "mms/server/testing/tshark_capture.h"
#include "netio/address.h"
#include "run_fixture.h"

namespace runtime_e2e {
namespace {

TEST(RunTshark, EveryEndpointSpeaksCleanMms) {
  if (!mms::server::testing::HaveTshark()) GTEST_SKIP() << "tshark not installed";
  Fixture f;
  f.c->Start();
  ASSERT_EQ(f.c->State(), "running");
  mms::server::testing::TsharkCapture capture(
      fs::path(f.tmp.path()) / "run.pcapng",
      netio::ParseEndpoint(f.hosts[0], static_cast<uint16_t>(f.port)));
  if (!capture.live()) GTEST_SKIP() << "cannot capture on lo: " << capture.log();
  for (const auto& host : f.hosts) {
    mms::client::Connection client;
    client.Connect(host, static_cast<uint16_t>(f.port));
    const auto domains = client.GetDomainNames();
    ASSERT_FALSE(domains.empty());
    client.GetVariableNames(domains.front());
    client.Close();
  }
  f.c->Stop();
  capture.Stop();
  const uint16_t port = static_cast<uint16_t>(f.port);
  const std::string verbose = capture.Read(port, "-V");
  EXPECT_TRUE(mms::server::testing::DecodesCleanly(verbose)) << verbose.substr(0, 4000);
  const std::string cotp = capture.Read(port, "-Y cotp -T fields -e ip.dst");
  const std::string mms = capture.Read(port, "-Y mms -T fields -e ip.dst");
  for (const auto& host : f.hosts) {
    EXPECT_NE(cotp.find(host), std::string::npos) << host << "\n" << cotp;
    EXPECT_NE(mms.find(host), std::string::npos) << host << "\n" << mms;
  }
}

}  // namespace
}  // namespace runtime_e2e
