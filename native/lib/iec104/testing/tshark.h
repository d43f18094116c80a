// Test helper: ASDUs as tshark's dissector reads them. Each ASDU goes out as one I frame through
// text2pcap, so a test can have an independent judge read the bits a peer put on the wire.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "iec104/apdu.h"
#include "iec104/asdu.h"
#include "peertest/tools.h"

namespace iec104::testing {

inline bool HaveTshark() { return peertest::HaveTool("tshark") && peertest::HaveTool("text2pcap"); }

// The verbose dissection of each ASDU, in order (empty without tshark).
inline std::vector<std::string> TsharkFrames(const std::vector<Asdu>& asdus) {
  if (!HaveTshark() || asdus.empty()) return {};
  static std::atomic<int> runs{0};
  const auto dir = std::filesystem::temp_directory_path() /
                   ("iec104_frames_" + std::to_string(::getpid()) + "_" + std::to_string(++runs));
  std::filesystem::create_directories(dir);
  {
    std::ofstream dump(dir / "frames.txt");
    uint16_t seq = 0;
    for (const Asdu& a : asdus) peertest::WriteHexDump(dump, EncodeI(seq++, 0, a.bytes()));
  }
  const std::string out =
      peertest::RunCommand("text2pcap -q -T 40000,2404 '" + (dir / "frames.txt").string() + "' '" +
                           (dir / "frames.pcap").string() + "' 2>&1 && tshark -n -V -r '" +
                           (dir / "frames.pcap").string() + "' 2>&1");
  std::filesystem::remove_all(dir);
  return peertest::SplitFrames(out);
}

// The test bit of each ASDU as tshark decodes it: "True", "False", or "?" when the frame shows
// none.
inline std::vector<std::string> TsharkTestBits(const std::vector<Asdu>& asdus) {
  std::vector<std::string> bits;
  for (const std::string& frame : TsharkFrames(asdus)) {
    const std::string field = "= Test: ";
    const size_t at = frame.find(field);
    bits.push_back(at == std::string::npos
                       ? "?"
                       : frame.substr(at + field.size(), frame.find('\n', at) - at - field.size()));
  }
  return bits;
}

}  // namespace iec104::testing
