// tshark as an independent judge of the live worker's MMS session: reads by reference name the
// variables LN$FC$DO$DA, a reservation writes one block element per Write (Resv, RptEna, GI), the
// release writes RptEna=false and then Resv=false, the association ends with Conclude, and no
// frame is malformed. Needs tshark and the right to capture (root); skips otherwise.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "iec61850/client/testing/scripted_controls.h"
#include "iec61850/model_reader.h"
#include "iec61850/server_test_util.h"
#include "mms/server/testing/tshark_capture.h"
#include "tavrin_live/worker.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The lines of tshark's field output that name a variable (its notes on standard error aside),
// with a Boolean field written as 1 or 0.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find('$') == std::string::npos) continue;
    const size_t tab = line.find('\t');
    if (tab != std::string::npos) {
      const std::string value = line.substr(tab + 1);
      line = line.substr(0, tab + 1) + (value == "True" || value == "1" ? "1" : "0");
    }
    lines.push_back(line);
  }
  return lines;
}

TEST(LiveWorkerTshark, ReadsReservationReleaseAndConclude) {
  if (!mms::server::testing::HaveTshark()) GTEST_SKIP() << "tshark not installed";
  const fs::path dir = fs::temp_directory_path() / ("trv_live_tshark_" + std::to_string(getpid()));
  fs::create_directories(dir);
  iec61850::testing::IedRunner ied(
      iec61850::ReadModel(iec61850::client::testing::ScriptedModelText()), {});
  const netio::Endpoint server = ied.server().mms_server().local_endpoint();
  mms::server::testing::TsharkCapture capture(dir / "live.pcapng", server);
  if (!capture.live()) {
    fs::remove_all(dir);
    GTEST_SKIP() << "cannot capture on lo: " << capture.log();
  }
  {
    std::vector<json> replies;
    tavrin_live::Worker worker([&](const json& frame) {
      if (frame.contains("id")) replies.push_back(frame);
    });
    int n = 0;
    auto call = [&](const std::string& op, json args) {
      args["version"] = 1;
      args["id"] = std::to_string(n++);
      args["op"] = op;
      worker.Handle(args);
      ASSERT_FALSE(replies.empty());
      EXPECT_EQ(replies.back()["ok"], true) << replies.back().dump();
    };
    call("connect", {{"ip", "127.0.0.1"}, {"port", ied.port()}});
    call("read", {{"refs",
                   {{{"ref", "P1CTRL/GGIO1.SPCSO1.stVal"}, {"fc", "ST"}},
                    {{"ref", "P1CTRL/MMXU1.TotW.mag.f"}, {"fc", "MX"}}}}});
    call("rcb_reserve", {{"rcb", "P1CTRL/LLN0.RP.urcbEv01"}});
    call("rcb_release", {{"rcb", "P1CTRL/LLN0.RP.urcbEv01"}});
    call("disconnect", json::object());
  }
  capture.Stop();

  const uint16_t port = server.port();
  const std::string verbose = capture.Read(port, "-V");
  ASSERT_NE(verbose.find("MMS"), std::string::npos) << verbose;
  EXPECT_EQ(verbose.find("Malformed"), std::string::npos) << verbose;
  EXPECT_EQ(verbose.find("Expert Info (Error"), std::string::npos) << verbose;
  EXPECT_NE(verbose.find("conclude-RequestPDU"), std::string::npos) << verbose;

  // Read requests (service 4) of the two references, then the block reads of the reservation.
  const std::vector<std::string> reads = Lines(
      capture.Read(port,
                   "-Y 'mms.confirmedServiceRequest == 4 && mms.confirmed_RequestPDU_element' "
                   "-T fields -e mms.itemId"));
  ASSERT_GE(reads.size(), 2u) << verbose;
  EXPECT_EQ(reads[0], "GGIO1$ST$SPCSO1$stVal");
  EXPECT_EQ(reads[1], "MMXU1$MX$TotW$mag$f");
  // Writes (service 5): one element each.
  const std::vector<std::string> writes = Lines(
      capture.Read(port,
                   "-Y 'mms.confirmedServiceRequest == 5 && mms.confirmed_RequestPDU_element' "
                   "-T fields -e mms.itemId -e mms.boolean"));
  const std::vector<std::string> expected = {
      "LLN0$RP$urcbEv01$Resv\t1", "LLN0$RP$urcbEv01$RptEna\t1", "LLN0$RP$urcbEv01$GI\t1",
      "LLN0$RP$urcbEv01$RptEna\t0", "LLN0$RP$urcbEv01$Resv\t0"};
  EXPECT_EQ(writes, expected) << verbose;
  if (!::testing::Test::HasFailure()) fs::remove_all(dir);
}

}  // namespace
