// Sampled Values frames (IEC 61850-9-2): the link and APPID header of GOOSE with EtherType
// 0x88BA, then the BER-coded savPdu with its list of ASDUs.
//
// The decoder is strict and bounded like the GOOSE one: every ASDU field in its order with its
// own tag and size, noASDU equal to the number of ASDUs, nothing read outside the given span,
// and every fault an asn1::DecodeError with the offset (from the first octet of the frame) of
// the octet at fault. The optional security element is accepted and skipped. Octets after the
// header's length are Ethernet padding and are not read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "goose/frame.h"

namespace sv {

using goose::DecodeError;
using goose::MacAddress;
using goose::VlanTag;

inline constexpr uint16_t kEtherType = 0x88BA;
// The simulate bit of the header's reserved1 word.
inline constexpr uint16_t kSimulateBit = 0x8000;

// One ASDU. seqData is kept as its octets; for the 9-2LE layout it holds eight 8-octet slots of
// a 32-bit value and a 32-bit quality, big-endian.
struct Asdu {
  std::string sv_id;
  std::optional<std::string> dat_set;
  uint16_t smp_cnt = 0;
  uint32_t conf_rev = 0;
  std::optional<std::array<uint8_t, 8>> refr_tm;  // UtcTime octets
  uint8_t smp_synch = 0;  // 0 none, 1 local, 2 global (a Boolean in the first edition)
  std::optional<uint16_t> smp_rate;
  std::vector<uint8_t> seq_data;
  std::optional<uint16_t> smp_mod;
  std::optional<std::array<uint8_t, 8>> gm_identity;

  // Big-endian 32-bit values of seqData at a byte offset; std::out_of_range past its end.
  int32_t Int32At(size_t offset) const;
  uint32_t Uint32At(size_t offset) const;

  friend bool operator==(const Asdu&, const Asdu&) = default;
};

struct Frame : goose::LinkHeader {
  std::vector<Asdu> asdus;  // noASDU is asdus.size()

  bool simulate() const { return (reserved1 & kSimulateBit) != 0; }

  friend bool operator==(const Frame&, const Frame&) = default;
};

// Throws std::invalid_argument for no ASDU or more than 65535, and as goose::EncodeWithHeader
// does for the size and the VLAN tag.
std::vector<uint8_t> EncodeFrame(const Frame& frame);
Frame DecodeFrame(std::span<const uint8_t> frame);

}  // namespace sv
