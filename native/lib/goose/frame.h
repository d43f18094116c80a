// GOOSE Ethernet frames (IEC 61850-8-1): the link header, the APPID header and the BER-coded
// goosePdu, as one complete frame without frame check sequence.
//
//   destination MAC (6) | source MAC (6) | [0x8100 TCI (4)] | 0x88B8 (2) |
//   APPID (2) | length (2) | reserved1 (2) | reserved2 (2) | goosePdu
//
// The length counts from the APPID to the end of the goosePdu. allData uses the MMS Data coding
// of mms/data_coding.h.
//
// The decoder is strict and bounded: every field must be present in its order with its own tag
// and range, nothing is read outside the given span, value nesting is limited, and every fault
// throws asn1::DecodeError with the offset (from the first octet of the frame) of the octet at
// fault. Octets after the length the header gives are Ethernet padding and are not read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "asn1/ber.h"
#include "mms/data_coding.h"
#include "mms/value.h"

namespace goose {

using MacAddress = std::array<uint8_t, 6>;
using DecodeError = asn1::DecodeError;

inline constexpr uint16_t kEtherType = 0x88B8;
inline constexpr uint16_t kVlanEtherType = 0x8100;
// The largest frame the encoder writes (a tagged Ethernet frame without its check sequence).
inline constexpr size_t kMaxFrameSize = 1518;
// The goosePdu starts 8 octets after the APPID: APPID, length and the two reserved words.
inline constexpr size_t kAppHeaderSize = 8;

// "01-0C-CD-01-00-01": two upper-case hexadecimal digits per octet joined by hyphens.
std::string FormatMac(const MacAddress& mac);

// An IEEE 802.1Q tag. Encoding throws std::invalid_argument for a priority above 7 or an
// identifier above 4095.
struct VlanTag {
  uint8_t priority = 4;
  uint16_t id = 0;
  bool drop_eligible = false;

  friend bool operator==(const VlanTag&, const VlanTag&) = default;
};

// The link and APPID header of a frame. Sampled Values (IEC 61850-9-2) use the same layout
// with their own EtherType, so this part serves both.
struct LinkHeader {
  MacAddress destination{};
  MacAddress source{};
  std::optional<VlanTag> vlan;
  uint16_t app_id = 0;
  uint16_t reserved1 = 0;
  uint16_t reserved2 = 0;

  friend bool operator==(const LinkHeader&, const LinkHeader&) = default;
};

// The goosePdu. Times are milliseconds; `t` holds the 8 UtcTime octets (seconds, fraction in
// 2^-24 s, time quality).
struct Pdu {
  std::string gocb_ref;
  uint32_t time_allowed_to_live_ms = 0;
  std::string dat_set;
  std::optional<std::string> go_id;  // written only when set
  std::array<uint8_t, 8> t{};
  uint32_t st_num = 0;
  uint32_t sq_num = 0;
  bool simulation = false;  // "test" in the first edition
  uint32_t conf_rev = 0;
  bool nds_com = false;
  // The number written as numDatSetEntries is all_data.size().
  std::vector<mms::Value> all_data;
  // Set by a decode with DecodeOptions::keep_bad_data when allData could not be taken (its
  // values are then empty): the decode error's text. Never encoded.
  std::optional<std::string> data_error;

  // Milliseconds since 1970 of `t` (the quality octet is not part of it).
  uint64_t TimeMs() const { return mms::UtcOctetsToMs(t); }

  friend bool operator==(const Pdu&, const Pdu&) = default;
};

struct Frame : LinkHeader {
  Pdu pdu;

  friend bool operator==(const Frame&, const Frame&) = default;
};

// UtcTime octets for a time in nanoseconds since 1970, with the fraction at full 24-bit
// resolution (truncated) and the given quality octet.
std::array<uint8_t, 8> UtcTimeFromNs(uint64_t ns, uint8_t quality);

// The whole frame. Throws as EncodeWithHeader does, and mms::ValueError for a data-access-error
// value in all_data.
std::vector<uint8_t> EncodeFrame(const Frame& frame);
// The goosePdu alone ([APPLICATION 1] and its content).
std::vector<uint8_t> EncodePdu(const Pdu& pdu);

struct DecodeOptions {
  // Nesting limit for arrays and structures inside allData.
  int max_nesting = mms::kMaxNesting;
  // A receiver that still wants the header of a frame whose data cannot be read: a fault inside
  // allData, or a count that differs from numDatSetEntries, then leaves all_data empty and sets
  // data_error instead of throwing. Every other fault still throws.
  bool keep_bad_data = false;
};

// What DecodeHeader reads: the header fields, the length field (from the APPID to the end of
// the PDU) and the offset of the PDU in the frame.
struct Header : LinkHeader {
  uint16_t length = 0;
  size_t pdu_offset = 0;

  // The PDU octets the length covers, in the frame this header was read from.
  std::span<const uint8_t> PduBytes(std::span<const uint8_t> frame) const {
    return frame.subspan(pdu_offset, length - kAppHeaderSize);
  }
};

// `header` followed by `pdu`, with the length filled in. Throws std::length_error past
// kMaxFrameSize and std::invalid_argument for an impossible VLAN tag.
std::vector<uint8_t> EncodeWithHeader(const LinkHeader& header, uint16_t ether_type,
                                      std::span<const uint8_t> pdu);
// Reads the header: at least the fixed fields, `ether_type` (after an optional 802.1Q tag), a
// length of at least kAppHeaderSize that fits in the frame. Throws DecodeError otherwise.
Header DecodeHeader(std::span<const uint8_t> frame, uint16_t ether_type = kEtherType);
// DecodeHeader, then the goosePdu, which must fill the length exactly.
Frame DecodeFrame(std::span<const uint8_t> frame, const DecodeOptions& options = {});
// A goosePdu on its own; `base` is added to the offsets of errors.
Pdu DecodePdu(std::span<const uint8_t> pdu, const DecodeOptions& options = {}, size_t base = 0);

}  // namespace goose
