// A datagram the worker sent to the GOOSE bus, written into a capture file, as an independent
// dissector reads it. Skips when tshark is missing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "goose/test_util.h"
#include "goose_bus.h"
#include "peertest/tools.h"

namespace ied_test {
namespace {

TEST(IedGooseTshark, BusDatagramDissects) {
  if (!peertest::HaveTool("tshark")) GTEST_SKIP() << "tshark is not installed";
  Bus bus;
  IedWorker worker(kWorker);
  worker.Ok("start", StartArgs(kTwoBlocks, {{"publish", true}, {"interface", bus.Interface()}}));
  std::vector<std::vector<uint8_t>> seen;
  ASSERT_TRUE(bus.WaitFor("$GO$gcb01", 1, 0, &seen));
  worker.Ok("stop");

  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("ied_goose_tshark_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string pcap = (dir / "bus.pcap").string();
  goose::test::WritePcapFile(pcap, {{netio::NowMs() * 1000000, seen.back()}});
  const std::string verbose = peertest::RunCommand("tshark -n -r '" + pcap + "' -V -Y goose");
  std::filesystem::remove_all(dir);
  const std::vector<std::string> frames = peertest::SplitFrames(verbose);
  ASSERT_EQ(frames.size(), 1u) << verbose;
  for (const char* bad : {"Malformed", "Expert Info (Error", "BER Error"}) {
    EXPECT_EQ(frames[0].find(bad), std::string::npos) << bad << " in\n" << frames[0];
  }
  for (const char* wanted : {"Source: 02:00:00:00:00:01", "gocbRef: TLD0/LLN0$GO$gcb01",
                             "datSet: TLD0/LLN0$DS1", "stNum: 1", "sqNum: 0"}) {
    EXPECT_NE(frames[0].find(wanted), std::string::npos) << wanted << " in\n" << frames[0];
  }
}

}  // namespace
}  // namespace ied_test
