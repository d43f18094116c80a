// tshark as an independent judge of a report session: browsing (a dataset member with
// alternate access included), block writes, data-change, GI and segmented reports are captured
// on lo, and every frame must decode as MMS without malformed or error marks. Needs tshark and
// the right to capture (root); skips otherwise.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "iec61850/server_test_util.h"
#include "iec61850/test_util.h"
#include "mms/server/testing/tshark_capture.h"

namespace iec61850 {
namespace {

namespace fs = std::filesystem;
using mms::ObjectName;
using mms::Value;

TEST(ReportTshark, AReportSessionDecodesCleanly) {
  if (!mms::server::testing::HaveTshark()) GTEST_SKIP() << "tshark not installed";
  const fs::path dir =
      fs::temp_directory_path() / ("trv_iec61850_tshark_" + std::to_string(getpid()));
  fs::create_directories(dir);

  testing::IedRunner ied(testing::LoadFixture("feeder.cfg"));
  const netio::Endpoint server = ied.server().mms_server().local_endpoint();
  mms::server::testing::TsharkCapture capture(dir / "reports.pcapng", server);
  if (!capture.live()) {
    fs::remove_all(dir);
    GTEST_SKIP() << "cannot capture on lo: " << capture.log();
  }
  size_t received = 0;
  {
    mms::client::ClientOptions small;
    small.initiate.local_detail = 220;  // the GI report of the buffered block needs segments
    testing::ReportClient browser(ied.port());
    browser.connection.GetNamedVariableListAttributes(ObjectName::Domain("F1CTRL", "LLN0$Events"));
    browser.connection.GetVariableAccessAttributes(
        ObjectName::Domain("F1CTRL", "LLN0$BR$brcbEv01"));
    browser.connection.ReadList(ObjectName::Domain("F1CTRL", "LLN0$Events"));
    browser.connection.Release();
    testing::ReportClient a(ied.port(), small);
    ASSERT_EQ(a.Write("F1CTRL", "LLN0$RP$urcbEv01$OptFlds", OptionBits(10, 255)),
              mms::DataAccessError::kSuccess);
    for (const char* rcb : {"LLN0$RP$urcbEv01$RptEna", "LLN0$BR$brcbEv01$RptEna"}) {
      ASSERT_EQ(a.Write("F1CTRL", rcb, Value::Boolean(true)), mms::DataAccessError::kSuccess);
    }
    ASSERT_EQ(a.Write("F1CTRL", "LLN0$BR$brcbEv01$GI", Value::Boolean(true)),
              mms::DataAccessError::kSuccess);
    Report last;
    do {
      last = a.Next();
      ++received;
    } while (last.more_segments_follow);
    Value bits = Value::BitString(2);
    bits.SetBit(0, true);
    ied.Update(
        {{"F1CTRL/XCBR1.Pos.stVal", bits}, {"F1CTRL/GGIO1.Arr(1).stVal", Value::Boolean(false)}});
    a.Next();
    a.Next();
    received += 2;
    EXPECT_EQ(a.Write("F1CTRL", "LLN0$BR$brcbEv01$DatSet", Value::VisibleString("")),
              mms::DataAccessError::kTemporarilyUnavailable);
    a.connection.Release();
  }
  capture.Stop();

  const uint16_t port = server.port();
  const std::string verbose = capture.Read(port, "-V");
  ASSERT_NE(verbose.find("MMS"), std::string::npos) << verbose;
  EXPECT_EQ(verbose.find("Malformed"), std::string::npos) << verbose;
  EXPECT_EQ(verbose.find("Expert Info (Error"), std::string::npos) << verbose;
  const std::string reports =
      capture.Read(port, "-Y 'mms.unconfirmedService' -T fields -e frame.number");
  size_t frames = 0;  // numbered lines only (tshark adds notes on stderr)
  std::istringstream lines(reports);
  for (std::string line; std::getline(lines, line);) {
    frames += !line.empty() && line.find_first_not_of("0123456789") == std::string::npos;
  }
  EXPECT_EQ(frames, received) << reports;
  const std::string texts =
      capture.Read(port, "-Y mms -T fields -E separator=';' -e mms.data.visible-string");
  for (const char* text : {"Events", "F1CTRL/LLN0$Ev", "F1CTRL/LLN0$Events",
                           "F1CTRL/GGIO1$ST$Arr(1)$stVal", "Prot_A/PTOC1$ST$Op$general"}) {
    EXPECT_NE(texts.find(text), std::string::npos) << text << "\n" << texts;
  }
  if (!::testing::Test::HasFailure()) fs::remove_all(dir);
}

}  // namespace
}  // namespace iec61850
