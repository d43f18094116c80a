// The frames of a server's GOOSE publishing as an independent dissector reads them from a
// capture file. Skips when tshark is missing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "goose/test_clock.h"
#include "goose/test_util.h"
#include "goose/transport.h"
#include "iec61850/goosepub/publishing.h"
#include "iec61850/goosepub/test_support.h"
#include "iec61850/model_reader.h"
#include "iec61850/server.h"

namespace iec61850::goosepub {
namespace {

using goose::MemoryTransport;
using goose::test::FakeClock;

TEST(GoosePublishingTshark, ChangesAndRepetitionsDissect) {
  if (!goose::test::HaveTool("tshark")) GTEST_SKIP() << "tshark is not installed";

  FakeClock clock;
  IedServer server(ReadModelFile(test::Fixture("two_blocks.cfg")));
  auto transport = std::make_shared<MemoryTransport>(test::kSource);
  GoosePublishing goose(server, clock);
  goose.group().SetTransportFactory(test::FactoryInto(transport));
  goose.group().SetInterface("memory");

  std::vector<goose::test::CapturedFrame> captured;
  auto collect = [&] {
    for (auto& frame : transport->Take()) {
      captured.push_back({clock.WallNs(), std::move(frame)});
    }
  };
  goose.EnableAll();  // gcb01 st 1, gcb02 st 1
  collect();
  clock.AdvanceMs(10);
  server.mms_server().RunPeriodicTasks(0);  // gcb01 st 1 sq 1
  collect();
  DataAttribute* ind1 = server.model().FindAttribute("TLD0/GGIO1.Ind1.stVal");
  ASSERT_NE(ind1, nullptr);
  std::vector<AttributeUpdate> batch = {{ind1, mms::Value::Boolean(true)}};
  server.UpdateMany(batch);  // gcb01 st 2
  collect();
  ASSERT_EQ(captured.size(), 4u);

  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("goosepub_tshark_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string pcap = (dir / "goose.pcap").string();
  goose::test::WritePcapFile(pcap, captured);
  const std::string verbose = goose::test::RunCommand("tshark -n -r '" + pcap + "' -V -Y goose");
  std::filesystem::remove_all(dir);
  const std::vector<std::string> frames = goose::test::SplitFrames(verbose);
  ASSERT_EQ(frames.size(), 4u) << verbose;

  struct Expected {
    std::string gocb;
    uint32_t st_num, sq_num;
    bool tagged;
  };
  const std::vector<Expected> expected = {
      {"gcb01", 1, 0, true}, {"gcb02", 1, 0, false}, {"gcb01", 1, 1, true}, {"gcb01", 2, 0, true}};
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string& frame = frames[i];
    for (const char* bad : {"Malformed", "Expert Info (Error", "BER Error"}) {
      EXPECT_EQ(frame.find(bad), std::string::npos) << bad << " in\n" << frame;
    }
    const Expected& e = expected[i];
    const std::string data_set = e.gocb == "gcb01" ? "DS1" : "DS2";
    for (const std::string& wanted : std::vector<std::string>{
             "Source: 02:00:00:00:00:01", "gocbRef: TLD0/LLN0$GO$" + e.gocb,
             "datSet: TLD0/LLN0$" + data_set, "stNum: " + std::to_string(e.st_num),
             "sqNum: " + std::to_string(e.sq_num)}) {
      EXPECT_NE(frame.find(wanted), std::string::npos) << wanted << " not in\n" << frame;
    }
    EXPECT_EQ(frame.find("802.1Q Virtual LAN") != std::string::npos, e.tagged) << frame;
    if (e.tagged) {
      EXPECT_NE(frame.find("ID: 10"), std::string::npos) << frame;
    }
  }
  EXPECT_NE(frames[0].find("numDatSetEntries: 3"), std::string::npos) << frames[0];
}

}  // namespace
}  // namespace iec61850::goosepub
