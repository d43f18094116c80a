// Checks Sampled Values frames against an independent decoder: Wireshark's SV dissector reads
// a capture file of frames that our decoder has read too. Skips when tshark is missing.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "goose/test_util.h"
#include "sv/frame.h"

namespace sv {
namespace {

std::vector<uint8_t> NineTwoLe(int32_t base) {
  std::vector<uint8_t> data;
  for (int32_t slot = 0; slot < 8; ++slot) {
    const uint32_t value = static_cast<uint32_t>(base * (slot + 1));
    const uint32_t quality = slot == 7 ? 0x2000 : 0;
    for (uint32_t word : {value, quality}) {
      for (int shift = 24; shift >= 0; shift -= 8)
        data.push_back(static_cast<uint8_t>(word >> shift));
    }
  }
  return data;
}

std::vector<Frame> Frames() {
  Frame plain;
  plain.destination = {0x01, 0x0C, 0xCD, 0x04, 0x00, 0x01};
  plain.source = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5F};
  plain.vlan = VlanTag{4, 5, false};
  plain.app_id = 0x4000;
  Asdu asdu;
  asdu.sv_id = "MU0101";
  asdu.smp_cnt = 3999;
  asdu.conf_rev = 1;
  asdu.smp_synch = 2;
  asdu.seq_data = NineTwoLe(-1000);
  plain.asdus = {asdu};

  Frame full = plain;
  full.vlan.reset();
  full.reserved1 = kSimulateBit;
  full.asdus[0].dat_set = "MU01LD0/LLN0$PhsMeas1";
  full.asdus[0].refr_tm = std::array<uint8_t, 8>{0x65, 0x53, 0xF1, 0x00, 0x80, 0, 0, 0x0A};
  full.asdus[0].smp_rate = 80;
  full.asdus[0].smp_mod = 0;
  for (uint16_t i = 1; i < 4; ++i) {
    Asdu next = full.asdus[0];
    next.smp_cnt = i;
    next.seq_data = NineTwoLe(i);
    full.asdus.push_back(next);
  }
  return {plain, full};
}

// One line as tshark's field output writes it: the fields separated by ";", the values of a
// field in the frame's ASDUs joined by ",", and each 9-2LE slot's value and quality.
std::string FieldRow(const Frame& frame) {
  std::vector<std::vector<std::string>> columns(13);
  columns[0].push_back(fmt::format("0x{:04x}", frame.app_id));
  columns[1].push_back(frame.simulate() ? "1" : "0");
  if (frame.vlan) columns[2].push_back(std::to_string(frame.vlan->id));
  columns[3].push_back(std::to_string(frame.asdus.size()));
  for (const Asdu& asdu : frame.asdus) {
    columns[4].push_back(asdu.sv_id);
    if (asdu.dat_set) columns[5].push_back(*asdu.dat_set);
    columns[6].push_back(std::to_string(asdu.smp_cnt));
    columns[7].push_back(std::to_string(asdu.conf_rev));
    columns[8].push_back(std::to_string(asdu.smp_synch));
    if (asdu.smp_rate) columns[9].push_back(std::to_string(*asdu.smp_rate));
    if (asdu.smp_mod) columns[10].push_back(std::to_string(*asdu.smp_mod));
    for (size_t offset = 0; offset + 8 <= asdu.seq_data.size(); offset += 8) {
      columns[11].push_back(std::to_string(asdu.Int32At(offset)));
      columns[12].push_back(fmt::format("0x{:08x}", asdu.Uint32At(offset + 4)));
    }
  }
  std::vector<std::string> joined;
  for (const auto& column : columns) joined.push_back(fmt::format("{}", fmt::join(column, ",")));
  return fmt::format("{}", fmt::join(joined, ";"));
}

TEST(SvDissector, WiresharkReadsWhatWeDecode) {
  if (!goose::test::HaveTool("tshark")) GTEST_SKIP() << "tshark is not installed";
  const auto dir =
      std::filesystem::temp_directory_path() / ("sv_dissector_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string pcap = (dir / "sv.pcap").string();
  std::vector<goose::test::CapturedFrame> captured;
  std::vector<Frame> decoded;
  for (const Frame& frame : Frames()) {
    captured.push_back({1700000000'000000000, EncodeFrame(frame)});
    decoded.push_back(DecodeFrame(captured.back().bytes));
  }
  goose::test::WritePcapFile(pcap, captured);
  const std::string tshark = "tshark -n -o sv.decode_data_as_phsmeas:TRUE -r '" + pcap + "' -Y sv ";
  const std::string verbose = goose::test::RunCommand(tshark + "-V");
  const std::string fields = goose::test::RunCommand(
      tshark +
      "-T fields -E separator=';' -E aggregator=, -e sv.appid -e sv.reserve1.s_bit -e vlan.id "
      "-e sv.noASDU -e sv.svID -e sv.datSet -e sv.smpCnt -e sv.confRev -e sv.smpSynch "
      "-e sv.smpRate -e sv.smpMod -e sv.meas_value -e sv.meas_quality");
  std::filesystem::remove_all(dir);

  const std::vector<std::string> dissected = goose::test::SplitFrames(verbose);
  ASSERT_EQ(dissected.size(), decoded.size()) << verbose;
  for (const std::string& frame : dissected) {
    for (const char* bad : {"Malformed", "Expert Info", "BER Error", "Unknown"}) {
      EXPECT_EQ(frame.find(bad), std::string::npos) << bad << " in\n" << frame;
    }
  }
  EXPECT_NE(dissected[1].find("refrTm: Nov 14, 2023 22:13:20.500000000 UTC"), std::string::npos)
      << dissected[1];

  std::istringstream rows(fields);
  for (const Frame& frame : decoded) {
    std::string row;
    ASSERT_TRUE(std::getline(rows, row));
    EXPECT_EQ(row, FieldRow(frame));
  }
}

}  // namespace
}  // namespace sv
