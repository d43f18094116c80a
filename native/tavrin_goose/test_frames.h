// Test helper: GOOSE frames as bytes, whole ones from the GOOSE encoder and hand-made ones for
// the edges of the lenient reading.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "goose/frame.h"
#include "tavrin_goose/frame.h"

namespace tavrin_goose::test {

inline constexpr Mac kDst = {0x01, 0x0C, 0xCD, 0x01, 0x00, 0x01};

// A whole GOOSE frame from the encoder, `size` bytes long when given (padded with a boolean
// list in allData; `size` must leave room for the header and PDU).
inline std::vector<uint8_t> GooseFrame(const Mac& src, const std::string& gocb_ref,
                                       std::optional<size_t> size = std::nullopt,
                                       const Mac& dst = kDst, uint16_t app_id = 0x0001,
                                       bool vlan = false) {
  goose::Frame f;
  f.destination = dst;
  f.source = src;
  if (vlan) f.vlan = goose::VlanTag{4, 5, false};
  f.app_id = app_id;
  f.pdu.gocb_ref = gocb_ref;
  f.pdu.dat_set = "DS";
  f.pdu.all_data = {mms::Value::Boolean(true)};
  std::vector<uint8_t> bytes = goose::EncodeFrame(f);
  if (size && *size > bytes.size()) {
    // Ethernet padding after the PDU: the lenient reading never looks at it.
    bytes.resize(*size, 0);
  }
  return bytes;
}

}  // namespace tavrin_goose::test
