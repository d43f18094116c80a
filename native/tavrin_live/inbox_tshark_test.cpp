// tshark reads the frames that the GOOSE listener's tests feed it (tagged and untagged, the
// simulation flag, nested data set values) as clean GOOSE with the fields sent, so the listener
// is tested on frames that a real receiver takes. Needs tshark; skips otherwise.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "goose/frame.h"
#include "goose/test_util.h"

namespace {

namespace fs = std::filesystem;

TEST(InboxFramesTshark, DecodeCleanlyWithTheirFields) {
  if (!goose::test::HaveTool("tshark")) GTEST_SKIP() << "tshark is not installed";
  std::vector<goose::test::CapturedFrame> frames;
  for (int k = 0; k < 3; ++k) {
    goose::Frame f;
    f.destination = {0x01, 0x0C, 0xCD, 0x01, 0x00, 0x01};
    f.source = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    if (k == 1) f.vlan = goose::VlanTag{4, 12, false};
    f.app_id = static_cast<uint16_t>(0x1001 + k);
    f.pdu.gocb_ref = "IED1LD0/LLN0$GO$gcb" + std::to_string(k);
    f.pdu.time_allowed_to_live_ms = 2000;
    f.pdu.dat_set = "IED1LD0/LLN0$DS1";
    f.pdu.go_id = "GoA";
    f.pdu.t = goose::UtcTimeFromNs(1'700'000'000'000'000'000ULL, 0x0A);
    f.pdu.st_num = static_cast<uint32_t>(k + 1);
    f.pdu.sq_num = 5;
    f.pdu.simulation = k == 2;
    f.pdu.conf_rev = 7;
    f.pdu.all_data = {mms::Value::Boolean(true),
                      mms::Value::Structure({mms::Value::Float(1.5f), mms::Value::BitString(13)})};
    frames.push_back({static_cast<uint64_t>(k) * 1000000, goose::EncodeFrame(f)});
  }
  const fs::path pcap =
      fs::temp_directory_path() / ("trv_inbox_frames_" + std::to_string(getpid()) + ".pcap");
  goose::test::WritePcapFile(pcap.string(), frames);
  const std::string verbose =
      goose::test::RunCommand("tshark -n -r '" + pcap.string() + "' -V -Y goose 2>/dev/null");
  const std::string fields = goose::test::RunCommand(
      "tshark -n -r '" + pcap.string() +
      "' -Y goose -T fields -e goose.gocbRef -e goose.stNum -e vlan.id 2>/dev/null");
  fs::remove(pcap);
  EXPECT_EQ(verbose.find("Malformed"), std::string::npos) << verbose;
  EXPECT_EQ(verbose.find("Expert Info (Error"), std::string::npos) << verbose;
  EXPECT_EQ(fields,
            "IED1LD0/LLN0$GO$gcb0\t1\t\nIED1LD0/LLN0$GO$gcb1\t2\t12\n"
            "IED1LD0/LLN0$GO$gcb2\t3\t\n");
}

}  // namespace
