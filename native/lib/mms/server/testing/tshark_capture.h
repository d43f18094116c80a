// Test helper: the live tshark capture of peertest, read back with the port decoded as TPKT.
// Needs tshark and the right to capture (root).
#pragma once

#include <cstdint>
#include <string>

#include "peertest/tools.h"
#include "peertest/tshark_capture.h"

namespace mms::server::testing {

using peertest::RunCommand;

inline bool HaveTshark() { return peertest::HaveTool("tshark"); }

// Whether a verbose read of a capture (Read(port, "-V")) decodes MMS without malformed frames
// or expert errors.
inline bool DecodesCleanly(const std::string& verbose) {
  return verbose.find("MMS") != std::string::npos &&
         verbose.find("Malformed") == std::string::npos &&
         verbose.find("Expert Info (Error") == std::string::npos;
}

class TsharkCapture : public peertest::TsharkCapture {
 public:
  using peertest::TsharkCapture::TsharkCapture;

  // tshark reading the capture with `port` decoded as TPKT, plus `args` (stderr included).
  std::string Read(uint16_t port, const std::string& args) const {
    return ReadAs("tcp.port==" + std::to_string(port) + ",tpkt", args);
  }
};

}  // namespace mms::server::testing
