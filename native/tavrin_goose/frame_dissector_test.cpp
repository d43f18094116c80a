// The lenient frame reading compared with an independent dissector: the same bytes go through
// text2pcap into tshark, and addresses, tag, APPID and gocbRef must agree. Skips without the
// tools.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "peertest/tools.h"
#include "tavrin_goose/frame.h"
#include "tavrin_goose/test_frames.h"

namespace tavrin_goose {
namespace {

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// "01:0c:cd:01:00:01", as tshark prints an address.
std::string ColonMac(const Mac& mac) {
  std::string text = Lower(MacText(mac));
  for (char& c : text) c = c == '-' ? ':' : c;
  return text;
}

TEST(FrameDissector, TsharkReadsTheSameFields) {
  if (!peertest::HaveTool("tshark") || !peertest::HaveTool("text2pcap")) {
    GTEST_SKIP() << "tshark or text2pcap is not installed";
  }
  const Mac src = {0x02, 0x5A, 0x11, 0x00, 0x00, 0x2A};
  const Mac real = {0x00, 0x30, 0xA7, 0x10, 0x20, 0x30};
  const Mac dst = {0x01, 0x0C, 0xCD, 0x01, 0x01, 0xFF};
  const std::vector<std::vector<uint8_t>> frames = {
      test::GooseFrame(src, "IED1LD0/LLN0$GO$gcb1"),
      test::GooseFrame(real, "PROT/LLN0$GO$Trip", std::nullopt, dst, 0x3FFF, true),
      // a gocbRef with a long-form length, and a PDU beyond 255 bytes (two length bytes)
      test::GooseFrame(src, "LD/LLN0$GO$" + std::string(150, 'x')),
      test::GooseFrame(src, "LD/LLN0$GO$" + std::string(300, 'y'), std::nullopt, dst, 0x0004, true),
  };
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("goose_dissect_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    // text2pcap's hex dump: an offset, then the bytes; a new offset 0 starts the next frame.
    std::ofstream dump(dir / "frames.txt");
    for (const auto& frame : frames) {
      for (size_t k = 0; k < frame.size(); ++k) {
        if (k % 16 == 0) {
          char offset[32];
          std::snprintf(offset, sizeof offset, "%s%06zx", k == 0 ? "" : "\n", k);
          dump << offset;
        }
        char byte[8];
        std::snprintf(byte, sizeof byte, " %02x", frame[k]);
        dump << byte;
      }
      dump << "\n";
    }
  }
  const std::string pcap = (dir / "frames.pcap").string();
  peertest::RunCommandChecked("text2pcap -q '" + (dir / "frames.txt").string() + "' '" + pcap +
                              "' 2>&1");
  const std::string fields = peertest::RunCommandChecked(
      "tshark -n -r '" + pcap +
      "' -T fields -E separator='|' -e eth.dst -e eth.src -e vlan.id -e goose.appid "
      "-e goose.gocbRef 2>/dev/null");
  std::filesystem::remove_all(dir);

  std::istringstream lines(fields);
  std::string line;
  size_t k = 0;
  while (std::getline(lines, line)) {
    ASSERT_LT(k, frames.size()) << line;
    Info info;
    ASSERT_EQ(Parse(frames[k], info), nullptr);
    std::vector<std::string> f;
    std::istringstream cells(line);
    std::string cell;
    while (std::getline(cells, cell, '|')) f.push_back(cell);
    f.resize(5);
    EXPECT_EQ(f[0], ColonMac(info.dst)) << k;
    EXPECT_EQ(f[1], ColonMac(info.src)) << k;
    EXPECT_EQ(!f[2].empty(), info.vlan) << k;
    EXPECT_EQ(std::stoul(f[3], nullptr, 16), info.app_id) << k;
    EXPECT_EQ(f[4], info.gocb_ref) << k;
    ++k;
  }
  EXPECT_EQ(k, frames.size());
}

}  // namespace
}  // namespace tavrin_goose
