// Checks the PDU encodings against an independent decoder: Wireshark's MMS dissector, fed
// through text2pcap's exported-PDU link type. Skips when tshark or text2pcap is missing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "mms/pdu.h"
#include "mms/pdu_samples.h"
#include "peertest/tools.h"

namespace mms {
namespace {

using peertest::HaveTool;
using peertest::SplitFrames;

TEST(PduDissector, WiresharkDecodesEverySampleCleanly) {
  if (!HaveTool("tshark") || !HaveTool("text2pcap")) GTEST_SKIP() << "tshark is not installed";

  const auto dir =
      std::filesystem::temp_directory_path() / ("mms_dissector_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto samples = test::PduSamples();
  {
    std::ofstream dump(dir / "pdus.txt");
    for (const auto& sample : samples) peertest::WriteHexDump(dump, Encode(sample.pdu));
  }
  const std::string command = "text2pcap -q -P mms '" + (dir / "pdus.txt").string() + "' '" +
                              (dir / "pdus.pcap").string() + "' && tshark -n -V -r '" +
                              (dir / "pdus.pcap").string() + "' > '" + (dir / "pdus.out").string() +
                              "' 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << peertest::ReadFileText(dir / "pdus.out");
  const std::vector<std::string> frames = SplitFrames(peertest::ReadFileText(dir / "pdus.out"));
  std::filesystem::remove_all(dir);

  ASSERT_EQ(frames.size(), samples.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    SCOPED_TRACE(samples[i].name);
    const std::string& frame = frames[i];
    EXPECT_EQ(frame.find("Malformed"), std::string::npos) << frame;
    EXPECT_EQ(frame.find("Expert Info (Error"), std::string::npos) << frame;
    EXPECT_EQ(frame.find("Expert Info (Warning"), std::string::npos) << frame;
    EXPECT_EQ(frame.find("BER Error"), std::string::npos) << frame;
    EXPECT_EQ(frame.find("Unknown"), std::string::npos) << frame;
    EXPECT_NE(frame.find("MMS"), std::string::npos) << frame;
    for (const std::string& text : samples[i].dissected) {
      EXPECT_NE(frame.find(text), std::string::npos) << "missing \"" << text << "\" in\n" << frame;
    }
  }
}

}  // namespace
}  // namespace mms
