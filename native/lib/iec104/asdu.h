// ASDUs with the fixed application-layer parameters, their information objects and the
// seven-octet binary time. Socket-free and thread-compatible (one object, one thread at a time).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "iec104/types.h"

namespace iec104 {

// What the codec throws for octets that are not a well-formed ASDU or APDU.
class CodecError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr uint32_t kMaxIoa = 0xFFFFFF;

// CP56Time2a: milliseconds since 1970-01-01 00:00 UTC with the invalid (IV) and summer-time
// (SU) flags. The seven octets hold years 2000 to 2099; Decode never fails (fields out of
// their range are carried into the next, as a calendar would).
struct Cp56Time {
  uint64_t ms = 0;
  bool invalid = false;
  bool summer = false;

  static Cp56Time FromMs(uint64_t ms_since_1970) { return Cp56Time{ms_since_1970, false, false}; }
  void Encode(uint8_t out[7]) const;
  static Cp56Time Decode(const uint8_t in[7]);
  bool operator==(const Cp56Time&) const = default;
};

// Quality bits shared by SIQ, DIQ and QDS (OV only in QDS) and the flags of a binary counter
// reading (IV, CA adjusted, CY carry).
namespace quality {
inline constexpr uint8_t kOverflow = 0x01;
inline constexpr uint8_t kBlocked = 0x10;
inline constexpr uint8_t kSubstituted = 0x20;
inline constexpr uint8_t kNotTopical = 0x40;
inline constexpr uint8_t kInvalid = 0x80;
inline constexpr uint8_t kCounterCarry = 0x20;
inline constexpr uint8_t kCounterAdjusted = 0x40;
}  // namespace quality

// One information object of any coded type; which fields a type uses:
//   single/double point (1, 3, 30, 31): value = SPI 0/1 or DPI 0..3, quality = SIQ/DIQ bits
//   step position (5, 32): value -64..63, transient, quality = QDS
//   bitstring (7, 33): value = the 32 bits as 0..4294967295, quality = QDS
//   normalized (9, 34, 48, 61): value = raw / 32768 (encoding rounds and saturates)
//   scaled (11, 35, 49, 62): value -32768..32767 (encoding truncates and saturates)
//   short float (13, 36, 50, 63): value as a 32-bit float
//   counter (15, 37): value = the signed 32-bit reading, sequence 0..31, quality = IV|CA|CY
//   commands (45-47, 58-60): value = SCS 0/1, DCS or RCS 0..3; select = S/E; qualifier = QU
//   set points: select = S/E, qualifier = QL (0..127)
//   end of initialisation (70): qualifier = COI (cause | 0x80 after a change of parameters)
//   interrogation (100): qualifier = QOI; counter interrogation (101): qualifier = QCC
//   read (102): the address alone; clock sync (103): time
//   test command with time (107): value = the test sequence counter, time
// Time-tagged types carry `time`; encoding a time-tagged type without one sends time 0.
struct InformationObject {
  uint32_t ioa = 0;
  double value = 0;
  uint8_t quality = 0;
  bool transient = false;
  uint8_t sequence = 0;
  bool select = false;
  uint8_t qualifier = 0;
  std::optional<Cp56Time> time;

  bool operator==(const InformationObject&) const = default;
};

// The octets of one element without its address, for the types in TypeId; 0 for a type
// without element coding (and for C_RD_NA_1, whose element is the address alone: check
// IsCodedType to tell them apart).
int ElementSize(uint8_t type);
bool IsCodedType(uint8_t type);

// One ASDU as its octets (header of 6 octets, then the objects). Parse checks the octets
// against the type, so Element never reads past them.
class Asdu {
 public:
  // An empty ASDU. `cot` is the cause (0..63); oa and ca are cut to their field sizes.
  static Asdu Create(uint8_t type, bool sequence, int cot, int oa, int ca, bool test = false,
                     bool negative = false);
  // A received ASDU. Throws CodecError when it is shorter than its header, longer than 249
  // octets, or (for a coded type) its element count does not match the octets, or a sequence
  // runs past the highest address. Uncoded types are kept as they are.
  static Asdu Parse(std::span<const uint8_t> octets);

  uint8_t type() const { return bytes_[0]; }
  bool sequence() const { return (bytes_[1] & 0x80) != 0; }
  int element_count() const { return bytes_[1] & 0x7F; }
  int cot() const { return bytes_[2] & 0x3F; }
  bool negative() const { return (bytes_[2] & 0x40) != 0; }
  bool test() const { return (bytes_[2] & 0x80) != 0; }
  int oa() const { return bytes_[3]; }
  int ca() const { return bytes_[4] | (bytes_[5] << 8); }

  void SetCot(int cot);
  void SetNegative(bool negative);
  void SetTest(bool test);
  void SetCa(int ca);

  // Element i (0-based) of a coded type; in a sequence (SQ = 1) the addresses follow the first
  // one. Throws std::out_of_range for a bad index and CodecError for an uncoded type.
  InformationObject Element(int index) const;
  // Appends an object; false when the ASDU is full (the object would pass 249 octets or the
  // count of 127), for an uncoded type, or in a sequence whose next address is not ioa (the
  // first object of a sequence sets its start).
  bool AddObject(const InformationObject& object);
  // Replaces element i with `object` (same address); used to answer a clock sync with the
  // time written by its handler. Throws like Element.
  void SetElement(int index, const InformationObject& object);

  // The address of the first object read from the raw octets, for any type, coded or not;
  // nullopt when the ASDU has no element or fewer than three octets after its header.
  std::optional<uint32_t> FirstIoa() const;

  std::span<const uint8_t> bytes() const { return bytes_; }
  size_t size() const { return bytes_.size(); }
  bool operator==(const Asdu&) const = default;

 private:
  Asdu() = default;
  std::vector<uint8_t> bytes_;
};

// The element of `type` as octets without the address (ElementSize(type) of them), and back.
// The encoder saturates values to their field; unused fields are ignored.
void EncodeElement(uint8_t type, const InformationObject& object, uint8_t* out);
InformationObject DecodeElement(uint8_t type, uint32_t ioa, const uint8_t* in);

}  // namespace iec104
