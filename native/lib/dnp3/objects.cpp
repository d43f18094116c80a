/*
 * Encodes and decodes DNP3 object headers and the objects behind them, driven by one table that
 * describes each supported group and variation. Parsing walks a fragment header by header, finds
 * the table row and decodes packed bits, fields, control blocks or plain octets as its layout
 * says. Writing looks up the same row, so changing a row changes both directions. PackObjects sits
 * on top and spreads runs of values over several fragments with a cursor that the caller hands
 * back. Multi-octet numbers are little-endian throughout, and the only shared state is constant
 * tables.
 */
#include "dnp3/objects.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace dnp3 {
namespace {

using K = ObjectKind;
using N = NumberFormat;
using T = TimeFormat;

// Describes an object built from optional parts, which lie on the wire in the order lead octet,
// number, time. The zeros are the bit width and the fixed size, which this layout does not use.
constexpr VariationInfo F(uint8_t g, uint8_t v, K kind, bool lead, N number, T time, bool event,
                          std::string_view name) {
  return {g, v, kind, ObjectLayout::kFields, 0, lead, number, time, false, event, 0, name};
}
// A packed object has no octets of its own, only one or two state bits, so its space is worked out
// from the count and not through ObjectSize.
constexpr VariationInfo Packed(uint8_t g, uint8_t v, K kind, uint8_t bits, std::string_view name) {
  return {g,     v, kind, ObjectLayout::kPacked, bits, false, N::kNone, T::kNone, false,
          false, 0, name};
}
// Group 41 has its status octet after the number instead of a lead octet before it: variation 1
// takes 4 + 1 = 5 octets.
constexpr VariationInfo Command(uint8_t v, N number, std::string_view name) {
  return {
      41, v,   K::kAnalogCommand, ObjectLayout::kFields, 0, false, number, T::kNone, true, false,
      0,  name};
}
// A size of 0 means that the length is the variation number; any other size is fixed for the row.
constexpr VariationInfo Octets(uint8_t g, uint8_t v, K kind, bool event, uint8_t size,
                               std::string_view name) {
  return {g,     v,    kind, ObjectLayout::kOctets, 0, false, N::kNone, T::kNone, false,
          event, size, name};
}
// Class rows stand for a header alone. ParseObjects reads no object data after them, even in a
// fragment that carries data.
constexpr VariationInfo Class(uint8_t v, std::string_view name) {
  return {60,    v, K::kClass, ObjectLayout::kNone, 0, false, N::kNone, T::kNone, false,
          false, 0, name};
}

constexpr bool kEv = true;
constexpr bool kSt = false;

// The rows of one group must stay next to each other, because FindVariation starts at the group's
// first row and stops as soon as the group changes. A group 30 row placed after group 32 would not
// be found. The order within a group is free.
constexpr VariationInfo kVariations[] = {
    Packed(1, 1, K::kBinary, 1, "Binary Input - Packed Format"),
    F(1, 2, K::kBinary, true, N::kNone, T::kNone, kSt, "Binary Input - With Flags"),
    F(2, 1, K::kBinary, true, N::kNone, T::kNone, kEv, "Binary Input Event - Without Time"),
    F(2, 2, K::kBinary, true, N::kNone, T::kAbsolute, kEv,
      "Binary Input Event - With Absolute Time"),
    F(2, 3, K::kBinary, true, N::kNone, T::kRelative, kEv,
      "Binary Input Event - With Relative Time"),
    Packed(3, 1, K::kDoubleBinary, 2, "Double-bit Binary Input - Packed Format"),
    F(3, 2, K::kDoubleBinary, true, N::kNone, T::kNone, kSt,
      "Double-bit Binary Input - With Flags"),
    F(4, 1, K::kDoubleBinary, true, N::kNone, T::kNone, kEv,
      "Double-bit Binary Input Event - Without Time"),
    F(4, 2, K::kDoubleBinary, true, N::kNone, T::kAbsolute, kEv,
      "Double-bit Binary Input Event - With Absolute Time"),
    F(4, 3, K::kDoubleBinary, true, N::kNone, T::kRelative, kEv,
      "Double-bit Binary Input Event - With Relative Time"),
    Packed(10, 1, K::kBinaryOutputStatus, 1, "Binary Output - Packed Format"),
    F(10, 2, K::kBinaryOutputStatus, true, N::kNone, T::kNone, kSt,
      "Binary Output - Output Status With Flags"),
    F(11, 1, K::kBinaryOutputStatus, true, N::kNone, T::kNone, kEv,
      "Binary Output Event - Status Without Time"),
    F(11, 2, K::kBinaryOutputStatus, true, N::kNone, T::kAbsolute, kEv,
      "Binary Output Event - Status With Time"),
    {12, 1, K::kCrob, ObjectLayout::kCrob, 0, false, N::kNone, T::kNone, false, false, 0,
     "Binary Command - Control Relay Output Block"},
    F(13, 1, K::kBinaryCommandEvent, true, N::kNone, T::kNone, kEv,
      "Binary Command Event - Without Time"),
    F(13, 2, K::kBinaryCommandEvent, true, N::kNone, T::kAbsolute, kEv,
      "Binary Command Event - With Time"),
    F(20, 1, K::kCounter, true, N::kUInt32, T::kNone, kSt, "Counter - 32-bit With Flag"),
    F(20, 2, K::kCounter, true, N::kUInt16, T::kNone, kSt, "Counter - 16-bit With Flag"),
    F(20, 5, K::kCounter, false, N::kUInt32, T::kNone, kSt, "Counter - 32-bit Without Flag"),
    F(20, 6, K::kCounter, false, N::kUInt16, T::kNone, kSt, "Counter - 16-bit Without Flag"),
    F(21, 1, K::kFrozenCounter, true, N::kUInt32, T::kNone, kSt,
      "Frozen Counter - 32-bit With Flag"),
    F(21, 2, K::kFrozenCounter, true, N::kUInt16, T::kNone, kSt,
      "Frozen Counter - 16-bit With Flag"),
    F(21, 5, K::kFrozenCounter, true, N::kUInt32, T::kAbsolute, kSt,
      "Frozen Counter - 32-bit With Flag and Time"),
    F(21, 6, K::kFrozenCounter, true, N::kUInt16, T::kAbsolute, kSt,
      "Frozen Counter - 16-bit With Flag and Time"),
    F(21, 9, K::kFrozenCounter, false, N::kUInt32, T::kNone, kSt,
      "Frozen Counter - 32-bit Without Flag"),
    F(21, 10, K::kFrozenCounter, false, N::kUInt16, T::kNone, kSt,
      "Frozen Counter - 16-bit Without Flag"),
    F(22, 1, K::kCounter, true, N::kUInt32, T::kNone, kEv, "Counter Event - 32-bit With Flag"),
    F(22, 2, K::kCounter, true, N::kUInt16, T::kNone, kEv, "Counter Event - 16-bit With Flag"),
    F(22, 5, K::kCounter, true, N::kUInt32, T::kAbsolute, kEv,
      "Counter Event - 32-bit With Flag and Time"),
    F(22, 6, K::kCounter, true, N::kUInt16, T::kAbsolute, kEv,
      "Counter Event - 16-bit With Flag and Time"),
    F(23, 1, K::kFrozenCounter, true, N::kUInt32, T::kNone, kEv,
      "Frozen Counter Event - 32-bit With Flag"),
    F(23, 2, K::kFrozenCounter, true, N::kUInt16, T::kNone, kEv,
      "Frozen Counter Event - 16-bit With Flag"),
    F(23, 5, K::kFrozenCounter, true, N::kUInt32, T::kAbsolute, kEv,
      "Frozen Counter Event - 32-bit With Flag and Time"),
    F(23, 6, K::kFrozenCounter, true, N::kUInt16, T::kAbsolute, kEv,
      "Frozen Counter Event - 16-bit With Flag and Time"),
    F(30, 1, K::kAnalog, true, N::kInt32, T::kNone, kSt, "Analog Input - 32-bit With Flag"),
    F(30, 2, K::kAnalog, true, N::kInt16, T::kNone, kSt, "Analog Input - 16-bit With Flag"),
    F(30, 3, K::kAnalog, false, N::kInt32, T::kNone, kSt, "Analog Input - 32-bit Without Flag"),
    F(30, 4, K::kAnalog, false, N::kInt16, T::kNone, kSt, "Analog Input - 16-bit Without Flag"),
    F(30, 5, K::kAnalog, true, N::kFloat32, T::kNone, kSt,
      "Analog Input - Single-precision With Flag"),
    F(30, 6, K::kAnalog, true, N::kFloat64, T::kNone, kSt,
      "Analog Input - Double-precision With Flag"),
    F(32, 1, K::kAnalog, true, N::kInt32, T::kNone, kEv,
      "Analog Input Event - 32-bit Without Time"),
    F(32, 2, K::kAnalog, true, N::kInt16, T::kNone, kEv,
      "Analog Input Event - 16-bit Without Time"),
    F(32, 3, K::kAnalog, true, N::kInt32, T::kAbsolute, kEv,
      "Analog Input Event - 32-bit With Time"),
    F(32, 4, K::kAnalog, true, N::kInt16, T::kAbsolute, kEv,
      "Analog Input Event - 16-bit With Time"),
    F(32, 5, K::kAnalog, true, N::kFloat32, T::kNone, kEv,
      "Analog Input Event - Single-precision Without Time"),
    F(32, 6, K::kAnalog, true, N::kFloat64, T::kNone, kEv,
      "Analog Input Event - Double-precision Without Time"),
    F(32, 7, K::kAnalog, true, N::kFloat32, T::kAbsolute, kEv,
      "Analog Input Event - Single-precision With Time"),
    F(32, 8, K::kAnalog, true, N::kFloat64, T::kAbsolute, kEv,
      "Analog Input Event - Double-precision With Time"),
    F(40, 1, K::kAnalogOutputStatus, true, N::kInt32, T::kNone, kSt,
      "Analog Output Status - 32-bit With Flag"),
    F(40, 2, K::kAnalogOutputStatus, true, N::kInt16, T::kNone, kSt,
      "Analog Output Status - 16-bit With Flag"),
    F(40, 3, K::kAnalogOutputStatus, true, N::kFloat32, T::kNone, kSt,
      "Analog Output Status - Single-precision With Flag"),
    F(40, 4, K::kAnalogOutputStatus, true, N::kFloat64, T::kNone, kSt,
      "Analog Output Status - Double-precision With Flag"),
    Command(1, N::kInt32, "Analog Output - 32-bit"),
    Command(2, N::kInt16, "Analog Output - 16-bit"),
    Command(3, N::kFloat32, "Analog Output - Single-precision"),
    Command(4, N::kFloat64, "Analog Output - Double-precision"),
    F(42, 1, K::kAnalogOutputStatus, true, N::kInt32, T::kNone, kEv,
      "Analog Output Event - 32-bit Without Time"),
    F(42, 2, K::kAnalogOutputStatus, true, N::kInt16, T::kNone, kEv,
      "Analog Output Event - 16-bit Without Time"),
    F(42, 3, K::kAnalogOutputStatus, true, N::kInt32, T::kAbsolute, kEv,
      "Analog Output Event - 32-bit With Time"),
    F(42, 4, K::kAnalogOutputStatus, true, N::kInt16, T::kAbsolute, kEv,
      "Analog Output Event - 16-bit With Time"),
    F(42, 5, K::kAnalogOutputStatus, true, N::kFloat32, T::kNone, kEv,
      "Analog Output Event - Single-precision Without Time"),
    F(42, 6, K::kAnalogOutputStatus, true, N::kFloat64, T::kNone, kEv,
      "Analog Output Event - Double-precision Without Time"),
    F(42, 7, K::kAnalogOutputStatus, true, N::kFloat32, T::kAbsolute, kEv,
      "Analog Output Event - Single-precision With Time"),
    F(42, 8, K::kAnalogOutputStatus, true, N::kFloat64, T::kAbsolute, kEv,
      "Analog Output Event - Double-precision With Time"),
    F(43, 1, K::kAnalogCommandEvent, true, N::kInt32, T::kNone, kEv,
      "Analog Command Event - 32-bit Without Time"),
    F(43, 2, K::kAnalogCommandEvent, true, N::kInt16, T::kNone, kEv,
      "Analog Command Event - 16-bit Without Time"),
    F(43, 3, K::kAnalogCommandEvent, true, N::kInt32, T::kAbsolute, kEv,
      "Analog Command Event - 32-bit With Time"),
    F(43, 4, K::kAnalogCommandEvent, true, N::kInt16, T::kAbsolute, kEv,
      "Analog Command Event - 16-bit With Time"),
    F(43, 5, K::kAnalogCommandEvent, true, N::kFloat32, T::kNone, kEv,
      "Analog Command Event - Single-precision Without Time"),
    F(43, 6, K::kAnalogCommandEvent, true, N::kFloat64, T::kNone, kEv,
      "Analog Command Event - Double-precision Without Time"),
    F(43, 7, K::kAnalogCommandEvent, true, N::kFloat32, T::kAbsolute, kEv,
      "Analog Command Event - Single-precision With Time"),
    F(43, 8, K::kAnalogCommandEvent, true, N::kFloat64, T::kAbsolute, kEv,
      "Analog Command Event - Double-precision With Time"),
    F(50, 1, K::kTime, false, N::kNone, T::kAbsolute, kSt, "Time and Date - Absolute Time"),
    F(50, 3, K::kTime, false, N::kNone, T::kAbsolute, kSt,
      "Time and Date - Absolute Time at Last Recorded Time"),
    Octets(50, 4, K::kTimeAndInterval, kSt, 11,
           "Time and Date - Indexed Absolute Time and Long Interval"),
    F(51, 1, K::kCto, false, N::kNone, T::kAbsolute, kSt,
      "Time and Date CTO - Absolute Time, Synchronized"),
    F(51, 2, K::kCto, false, N::kNone, T::kAbsolute, kSt,
      "Time and Date CTO - Absolute Time, Unsynchronized"),
    F(52, 1, K::kTimeDelay, false, N::kUInt16, T::kNone, kSt, "Time Delay - Coarse"),
    F(52, 2, K::kTimeDelay, false, N::kUInt16, T::kNone, kSt, "Time Delay - Fine"),
    Class(1, "Class Objects - Class 0 Data"),
    Class(2, "Class Objects - Class 1 Data"),
    Class(3, "Class Objects - Class 2 Data"),
    Class(4, "Class Objects - Class 3 Data"),
    Packed(80, 1, K::kIin, 1, "Internal Indications - Packed Format"),
    // The variation of an octet string is its length: one entry stands for all of them.
    Octets(110, 0, K::kOctetString, kSt, 0, "Octet String - Sized by Variation"),
    Octets(111, 0, K::kOctetString, kEv, 0, "Octet String Event - Sized by Variation"),
};

// Index of the first entry of each group, -1 when none.
constexpr std::array<int16_t, 256> MakeGroupIndex() {
  // The braces fill the array with 0, which is a real row number, so every slot has to be set to
  // -1 before the scan.
  std::array<int16_t, 256> index{};
  for (auto& i : index) i = -1;
  for (size_t i = 0; i < std::size(kVariations); ++i) {
    // Only the first row of a group is recorded; later rows of the group find the slot already
    // taken.
    if (index[kVariations[i].group] < 0) index[kVariations[i].group] = static_cast<int16_t>(i);
  }
  return index;
}
constexpr std::array<int16_t, 256> kGroupIndex = MakeGroupIndex();

// Gives 0 when there is no number, so that ObjectSize can add the parts up without asking which
// are present.
size_t NumberSize(NumberFormat format) {
  switch (format) {
    case N::kInt16:
    case N::kUInt16:
      return 2;
    case N::kInt32:
    case N::kUInt32:
    case N::kFloat32:
      return 4;
    case N::kFloat64:
      return 8;
    default:
      return 0;
  }
}

// An absolute time is a 48-bit count of milliseconds; a relative one is a 16-bit offset from a
// common time of occurrence.
size_t TimeSize(TimeFormat format) {
  return format == T::kAbsolute ? 6 : format == T::kRelative ? 2 : 0;
}

// The lowest octet comes first: 34 12 reads as 0x1234. Nothing is checked here, so the caller must
// have made sure that n octets are there, and n may be at most 8.
uint64_t ReadLe(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

// Writes the low n octets and drops the rest, so a negative number cast to unsigned goes out in
// two's complement.
void PutLe(std::vector<uint8_t>& out, uint64_t v, size_t n) {
  for (size_t i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The cast to the signed type of the same width restores the sign: FF FF is -1 as kInt16 and 65535
// as kUInt16. A double holds all 16-bit and 32-bit integers exactly, so nothing is lost.
double ReadNumber(const uint8_t* p, NumberFormat format) {
  switch (format) {
    case N::kInt16:
      return static_cast<int16_t>(ReadLe(p, 2));
    case N::kUInt16:
      return static_cast<double>(ReadLe(p, 2));
    case N::kInt32:
      return static_cast<int32_t>(ReadLe(p, 4));
    case N::kUInt32:
      return static_cast<double>(ReadLe(p, 4));
    case N::kFloat32: {
      const auto bits = static_cast<uint32_t>(ReadLe(p, 4));
      float f;
      std::memcpy(&f, &bits, sizeof f);
      return f;
    }
    case N::kFloat64: {
      const uint64_t bits = ReadLe(p, 8);
      double d;
      std::memcpy(&d, &bits, sizeof d);
      return d;
    }
    default:
      return 0;
  }
}

// Rounds to the nearest integer within [lo, hi]; *clamped tells whether the value was outside
// (NaN counts as outside and gives 0).
int64_t ToInteger(double v, int64_t lo, int64_t hi, bool* clamped) {
  // NaN compares false with both limits below and would reach the final cast, which is undefined
  // for it.
  if (std::isnan(v)) {
    *clamped = true;
    return 0;
  }
  // In the default rounding mode ties go to the even neighbour, so 2.5 gives 2 and 3.5 gives 4.
  // The limits are tested after rounding: with a limit of 32767, 32767.4 fits, while 32767.5
  // becomes 32768 and is clamped.
  const double r = std::nearbyint(v);
  if (r < static_cast<double>(lo)) {
    *clamped = true;
    return lo;
  }
  if (r > static_cast<double>(hi)) {
    *clamped = true;
    return hi;
  }
  return static_cast<int64_t>(r);
}

// Writes the number; returns whether it had to be clamped.
bool PutNumber(std::vector<uint8_t>& out, double v, NumberFormat format) {
  bool clamped = false;
  switch (format) {
    case N::kInt16:
      // The unsigned cast keeps the bit pattern: -2 becomes 0xFFFE and goes out as FE FF.
      PutLe(out, static_cast<uint16_t>(ToInteger(v, INT16_MIN, INT16_MAX, &clamped)), 2);
      break;
    case N::kUInt16:
      PutLe(out, static_cast<uint64_t>(ToInteger(v, 0, UINT16_MAX, &clamped)), 2);
      break;
    case N::kInt32:
      PutLe(out, static_cast<uint32_t>(ToInteger(v, INT32_MIN, INT32_MAX, &clamped)), 4);
      break;
    case N::kUInt32:
      PutLe(out, static_cast<uint64_t>(ToInteger(v, 0, UINT32_MAX, &clamped)), 4);
      break;
    case N::kFloat32: {
      float f;
      // A finite double beyond the float range must not reach the cast, whose result would be
      // undefined. 1e39 becomes the largest float and counts as clamped, while infinities and NaN
      // pass on as they are, since a float can hold them.
      if (std::isfinite(v) && std::fabs(v) > std::numeric_limits<float>::max()) {
        clamped = true;
        f = v > 0 ? std::numeric_limits<float>::max() : -std::numeric_limits<float>::max();
      } else {
        f = static_cast<float>(v);
      }
      uint32_t bits;
      std::memcpy(&bits, &f, sizeof bits);
      PutLe(out, bits, 4);
      break;
    }
    case N::kFloat64: {
      uint64_t bits;
      // A double is copied bit for bit, so this format never reports clamping.
      std::memcpy(&bits, &v, sizeof bits);
      PutLe(out, bits, 8);
      break;
    }
    default:
      break;
  }
  return clamped;
}

uint8_t DoubleState(double v) {
  // Written as a negation so that NaN gives 0 just as negative values do. Fractions are cut off,
  // so 1.9 gives 1, and anything from 3 up gives 3.
  if (!(v >= 0)) return 0;
  return v >= 3 ? 3 : static_cast<uint8_t>(v);
}

// The lead octet of a binary or double-bit object: the state bits from the value, the other
// bits from the flags.
uint8_t StateLead(ObjectKind kind, const ObjectValue& value) {
  if (kind == K::kDoubleBinary) {
    // The state fills the top two bits: value 2 with flags 0x01 gives 0x81. State bits already in
    // the flags are masked off, so the value decides.
    return static_cast<uint8_t>((value.flags & 0x3F) | (DoubleState(value.value) << 6));
  }
  // Any value other than zero sets bit 7, whatever bit 7 of the flags says.
  return static_cast<uint8_t>((value.flags & 0x7F) | (value.value != 0 ? 0x80 : 0));
}

// Reads one object from p without bounds checks; ParseObjects has already checked that the whole
// block is there. p moves past each part that is present, so the order of the steps must match the
// order on the wire.
void DecodeFields(const VariationInfo& info, const uint8_t* p, uint64_t cto, bool have_cto,
                  ObjectValue* out) {
  // An object without a flag octet is taken as online.
  uint8_t lead = kFlagOnline;
  if (info.lead) lead = *p++;
  double number = 0;
  if (info.number != N::kNone) {
    number = ReadNumber(p, info.number);
    p += NumberSize(info.number);
  }
  if (info.time == T::kAbsolute) {
    out->time_ms = ReadLe(p, 6);
    p += 6;
  } else if (info.time == T::kRelative) {
    // The offset means something only after a common time of occurrence: with cto at 1000000 an
    // offset of 500 gives 1000500. Without one the time is set to 0 and not to the bare offset.
    out->time_ms = have_cto ? cto + ReadLe(p, 2) : 0;
    p += 2;
  }
  switch (info.kind) {
    case K::kBinary:
    case K::kBinaryOutputStatus:
    case K::kBinaryCommandEvent:
      // The state comes from bit 7, while the flags keep the whole octet with that bit in it.
      // StateLead replaces the bit when the object is written again.
      out->value = (lead & 0x80) ? 1 : 0;
      out->flags = lead;
      break;
    case K::kDoubleBinary:
      // The two-bit state sits on top: a lead octet of 0x81 gives 2.
      out->value = (lead >> 6) & 3;
      out->flags = lead;
      break;
    case K::kAnalogCommand:
      out->value = number;
      // Command rows have neither lead octet nor time, so after the number p stands on the status
      // octet.
      out->flags = *p;
      break;
    case K::kTime:
    case K::kCto:
      // These objects are nothing but a time, which is already in time_ms, so there is no quality
      // to report.
      out->flags = 0;
      break;
    default:
      out->value = number;
      out->flags = info.lead ? lead : kFlagOnline;
      // A time delay has no flag octet, so the online default from the line above must not stay.
      if (info.kind == K::kTimeDelay) out->flags = 0;
      break;
  }
}

void EncodeFields(std::vector<uint8_t>& out, const VariationInfo& info, const ObjectValue& value,
                  uint64_t cto) {
  // A position is kept and not a pointer, because later appends may move the vector's storage.
  const size_t lead_at = out.size();
  if (info.lead) {
    const bool state = info.kind == K::kBinary || info.kind == K::kBinaryOutputStatus ||
                       info.kind == K::kBinaryCommandEvent || info.kind == K::kDoubleBinary;
    out.push_back(state ? StateLead(info.kind, value) : value.flags);
  }
  if (info.number != N::kNone) {
    const bool clamped = PutNumber(out, value.value, info.number);
    // A clamped analog value is marked in the lead octet already written: 40000 in a 16-bit
    // variation with flag goes out as 32767 with the over-range bit set. Counters are clamped
    // without a mark, and rows without a lead octet have no place for one.
    if (clamped && info.lead && (info.kind == K::kAnalog || info.kind == K::kAnalogOutputStatus)) {
      out[lead_at] |= kFlagOverRange;
    }
  }
  if (info.time == T::kAbsolute) {
    PutLe(out, value.time_ms & 0xFFFFFFFFFFFFull, 6);
  } else if (info.time == T::kRelative) {
    // The offset is held within 0 to 65535. The comparison comes first because the subtraction is
    // unsigned and would wrap for a time before cto.
    const uint64_t rel = value.time_ms > cto ? std::min<uint64_t>(value.time_ms - cto, 0xFFFF) : 0;
    PutLe(out, rel, 2);
  }
  if (info.trailing_status) out.push_back(value.flags);
}

// Writes 1 + 1 + 4 + 4 + 1 = 11 octets, the size ObjectSize gives for this layout. The command
// status travels in the value's flags.
void EncodeCrob(std::vector<uint8_t>& out, const ObjectValue& value) {
  out.push_back(value.crob.control_code());
  out.push_back(value.crob.count);
  PutLe(out, value.crob.on_ms, 4);
  PutLe(out, value.crob.off_ms, 4);
  out.push_back(value.flags);
}

void DecodeCrob(const uint8_t* p, ObjectValue* out) {
  // This assigns a whole new Crob, so it has to come before the count and the times are filled in.
  out->crob = Crob::FromControlCode(p[0]);
  out->crob.count = p[1];
  out->crob.on_ms = static_cast<uint32_t>(ReadLe(p + 2, 4));
  out->crob.off_ms = static_cast<uint32_t>(ReadLe(p + 6, 4));
  out->flags = p[10];
}

bool IsIndexed(Qualifier q) { return q == Qualifier::kIndexed8 || q == Qualifier::kIndexed16; }
// 0 tells the callers that there is no prefix; ParseObjects then numbers the objects from the
// header's start.
size_t PrefixSize(Qualifier q) {
  return q == Qualifier::kIndexed8 ? 1 : q == Qualifier::kIndexed16 ? 2 : 0;
}
bool IsStartStop(Qualifier q) {
  return q == Qualifier::kStartStop8 || q == Qualifier::kStartStop16;
}

// For start-stop qualifiers this covers both fields together, and ParseObjects halves it to read
// each one. 0 means that the header ends with its qualifier octet.
size_t RangeSize(Qualifier q) {
  switch (q) {
    case Qualifier::kStartStop8:
      return 2;
    case Qualifier::kStartStop16:
      return 4;
    case Qualifier::kCount8:
    case Qualifier::kIndexed8:
      return 1;
    case Qualifier::kCount16:
    case Qualifier::kIndexed16:
      return 2;
    default:
      return 0;
  }
}

// Works on the raw octet so that ParseObjects can refuse unknown codes before it casts to
// Qualifier.
bool KnownQualifier(uint8_t q) {
  switch (q) {
    case 0x00:
    case 0x01:
    case 0x06:
    case 0x07:
    case 0x08:
    case 0x17:
    case 0x28:
      return true;
    default:
      return false;
  }
}

}  // namespace

const VariationInfo* FindVariation(uint8_t group, uint8_t variation) {
  // Variation 0 describes no object layout. Without this test the octet-string groups would return
  // their row for it, as a string of length zero.
  if (variation == 0) return nullptr;
  const int first = kGroupIndex[group];
  if (first < 0) return nullptr;
  // Any other variation of these groups is a string length and shares one row, whose own variation
  // field is 0. The size must therefore come from the variation in the header, not from the row.
  if (group == 110 || group == 111) return &kVariations[first];
  for (size_t i = static_cast<size_t>(first);
       i < std::size(kVariations) && kVariations[i].group == group; ++i) {
    if (kVariations[i].variation == variation) return &kVariations[i];
  }
  return nullptr;
}

std::span<const VariationInfo> AllVariations() { return kVariations; }

std::string_view VariationName(uint8_t group, uint8_t variation) {
  const VariationInfo* info = FindVariation(group, variation);
  return info ? info->name : std::string_view();
}

// The size of one object without its index prefix. Group 32 variation 3 takes 1 + 4 + 6 = 11
// octets, and group 110 variation 5 takes 5. Packed and header-only layouts give 0, so callers
// must handle them before they divide or multiply by this.
size_t ObjectSize(const VariationInfo& info, uint8_t variation) {
  switch (info.layout) {
    case ObjectLayout::kFields:
      return (info.lead ? 1 : 0) + NumberSize(info.number) + TimeSize(info.time) +
             (info.trailing_status ? 1 : 0);
    case ObjectLayout::kCrob:
      return 11;
    case ObjectLayout::kOctets:
      return info.fixed_size ? info.fixed_size : variation;
    default:
      return 0;
  }
}

uint8_t Crob::control_code() const {
  // The operation is in bits 0 to 3, queue in bit 4, clear in bit 5 and the trip-close code in
  // bits 6 and 7. Pulse on with close gives 0x01 + 0x40 = 0x41.
  return static_cast<uint8_t>((static_cast<uint8_t>(operation) & 0x0F) | (queue ? 0x10 : 0) |
                              (clear ? 0x20 : 0) | ((static_cast<uint8_t>(trip_close) & 3) << 6));
}

Crob Crob::FromControlCode(uint8_t code) {
  Crob crob;
  // The cast also keeps codes that have no enumerator, such as 9. All eight bits land in some
  // field, so control_code gives back the same octet.
  crob.operation = static_cast<OperationType>(code & 0x0F);
  crob.queue = (code & 0x10) != 0;
  crob.clear = (code & 0x20) != 0;
  crob.trip_close = static_cast<TripCloseCode>(code >> 6);
  return crob;
}

ObjectHeader AllHeader(uint8_t group, uint8_t variation) {
  // Carries neither range nor count, so no objects can follow it; ParseObjects refuses this
  // qualifier where data is expected.
  return {group, variation, Qualifier::kAll, 0, 0, 0};
}

ObjectHeader RangeHeader(uint8_t group, uint8_t variation, uint16_t start, uint16_t stop) {
  // Looking at stop is enough, since start must not lie above it. Both ends count: 0 to 299 needs
  // the 16-bit form and gives 300 objects.
  const Qualifier q = stop <= 0xFF ? Qualifier::kStartStop8 : Qualifier::kStartStop16;
  return {group, variation, q, start, stop, static_cast<uint32_t>(stop - start + 1)};
}

ObjectHeader CountHeader(uint8_t group, uint8_t variation, uint16_t count) {
  return {group, variation, count <= 0xFF ? Qualifier::kCount8 : Qualifier::kCount16, 0, 0, count};
}

ObjectHeader IndexedHeader(uint8_t group, uint8_t variation, uint16_t count, bool narrow) {
  // The narrow form leaves one octet each for the count and for every index, so the caller may ask
  // for it only when all of them are at most 255.
  return {group, variation, narrow ? Qualifier::kIndexed8 : Qualifier::kIndexed16, 0, 0, count};
}

// The answer fits the with_data argument of ParseObjects: in the other functions, such as a read,
// headers only name objects.
bool CarriesObjectData(FunctionCode function) {
  switch (function) {
    case FunctionCode::kWrite:
    case FunctionCode::kSelect:
    case FunctionCode::kOperate:
    case FunctionCode::kDirectOperate:
    case FunctionCode::kDirectOperateNr:
    case FunctionCode::kResponse:
    case FunctionCode::kUnsolicitedResponse:
      return true;
    default:
      return false;
  }
}

ParsedObjects ParseObjects(std::span<const uint8_t> objects, bool with_data) {
  ParsedObjects parsed;
  const uint8_t* data = objects.data();
  const size_t size = objects.size();
  size_t pos = 0;
  // The common time is kept across headers: it applies to relative times in later blocks until
  // another such object replaces it.
  uint64_t cto = 0;
  bool have_cto = false;
  // The result handed back keeps the blocks parsed so far, without the failing one. The offset is
  // that of the failing block's header, not of the octet where reading stopped.
  auto fail = [&](ParseError error, size_t at) {
    parsed.error = error;
    parsed.error_offset = at;
    return parsed;
  };
  while (pos < size) {
    const size_t at = pos;
    // A header needs at least group, variation and qualifier. pos never passes size, so the
    // unsigned subtraction cannot wrap, here or in the checks below.
    if (size - pos < 3) return fail(ParseError::kTruncated, at);
    ObjectBlock block;
    block.offset = at;
    block.header.group = data[pos];
    block.header.variation = data[pos + 1];
    const uint8_t q = data[pos + 2];
    pos += 3;
    if (!KnownQualifier(q)) return fail(ParseError::kBadQualifier, at);
    const auto qualifier = static_cast<Qualifier>(q);
    block.header.qualifier = qualifier;
    const size_t range = RangeSize(qualifier);
    if (size - pos < range) return fail(ParseError::kTruncated, at);
    if (IsStartStop(qualifier)) {
      const size_t n = range / 2;
      block.header.start = static_cast<uint16_t>(ReadLe(data + pos, n));
      block.header.stop = static_cast<uint16_t>(ReadLe(data + pos + n, n));
      // An inverted range is refused before the count is worked out, where it would turn into a
      // huge unsigned number.
      if (block.header.stop < block.header.start) return fail(ParseError::kBadRange, at);
      // Both ends belong to the range, so 0 to 65535 gives 65536 objects, one more than 16 bits
      // can hold.
      block.header.count = static_cast<uint32_t>(block.header.stop - block.header.start + 1);
    } else if (range > 0) {
      block.header.count = static_cast<uint32_t>(ReadLe(data + pos, range));
    }
    pos += range;
    block.info = FindVariation(block.header.group, block.header.variation);
    const VariationInfo* info = block.info;
    const size_t remaining = size - pos;
    const uint32_t count = block.header.count;

    // In header-only mode an unknown variation is accepted with a null info, so the user of the
    // block has to test for that.
    if (!with_data || (info && info->layout == ObjectLayout::kNone)) {
      // Headers that name objects: index prefixes at most.
      if (IsIndexed(qualifier)) {
        const size_t prefix = PrefixSize(qualifier);
        // The prefixes are checked against the octets left before the vector is sized: ten
        // two-octet indices need 20 octets.
        if (static_cast<uint64_t>(count) * prefix > remaining) {
          return fail(ParseError::kTruncated, at);
        }
        block.values.resize(count);
        for (uint32_t i = 0; i < count; ++i) {
          block.values[i].index = static_cast<uint16_t>(ReadLe(data + pos, prefix));
          pos += prefix;
        }
      }
      block.size = pos - at;
      parsed.blocks.push_back(std::move(block));
      continue;
    }

    // Without a row the object's size is unknown, so the next header cannot be found and parsing
    // has to stop.
    if (info == nullptr) return fail(ParseError::kUnknownObject, at);
    // This qualifier gives no count, so there would be no telling how many objects follow.
    if (qualifier == Qualifier::kAll) return fail(ParseError::kBadQualifier, at);

    if (info->layout == ObjectLayout::kPacked) {
      if (IsIndexed(qualifier)) return fail(ParseError::kBadQualifier, at);
      // Rounds up to whole octets: ten double-bit points are 20 bits and take 3 octets.
      const uint64_t octets = (static_cast<uint64_t>(count) * info->bits + 7) / 8;
      if (octets > remaining) return fail(ParseError::kTruncated, at);
      block.values.resize(count);
      for (uint32_t i = 0; i < count; ++i) {
        ObjectValue& v = block.values[i];
        v.index = static_cast<uint16_t>(block.header.start + i);
        const size_t bit = static_cast<size_t>(i) * info->bits;
        // Points fill each octet from its low end. Double-bit point 5 starts at bit 10, which is
        // octet 1 shifted down by 2. Widths of 1 and 2 divide 8, so a point never crosses into the
        // next octet.
        const unsigned bits = (data[pos + bit / 8] >> (bit % 8)) & ((1u << info->bits) - 1);
        v.value = bits;
        if (info->kind == K::kDoubleBinary) {
          // Packed points have no flag octet. They count as online, with the state put where a
          // lead octet would have it, so they look the same as points read with flags.
          v.flags = static_cast<uint8_t>(kFlagOnline | (bits << 6));
        } else if (info->kind == K::kIin) {
          // Indication bits are not measured points and get no quality flags.
          v.flags = 0;
        } else {
          v.flags = static_cast<uint8_t>(kFlagOnline | (bits ? 0x80 : 0));
        }
      }
      pos += static_cast<size_t>(octets);
      block.size = pos - at;
      parsed.blocks.push_back(std::move(block));
      continue;
    }

    const size_t object = ObjectSize(*info, block.header.variation);
    const size_t prefix = PrefixSize(qualifier);
    // This one check covers the whole block, which is why the loop and the decoders below read
    // without checking again. The product is taken in 64 bits so that it cannot overflow.
    if (static_cast<uint64_t>(count) * (object + prefix) > remaining) {
      return fail(ParseError::kTruncated, at);
    }
    block.values.resize(count);
    if (info->layout == ObjectLayout::kOctets) block.octets.reserve(count * object);
    for (uint32_t i = 0; i < count; ++i) {
      ObjectValue& v = block.values[i];
      if (prefix) {
        v.index = static_cast<uint16_t>(ReadLe(data + pos, prefix));
        pos += prefix;
      } else {
        v.index = static_cast<uint16_t>(block.header.start + i);
      }
      switch (info->layout) {
        case ObjectLayout::kFields:
          DecodeFields(*info, data + pos, cto, have_cto, &v);
          break;
        case ObjectLayout::kCrob:
          DecodeCrob(data + pos, &v);
          break;
        default:
          // The contents of octet objects are joined in one buffer, with object i starting at i
          // times the object size; the entry in values holds only the index.
          block.octets.insert(block.octets.end(), data + pos, data + pos + object);
          break;
      }
      pos += object;
      // The time is taken over after its own object is decoded, so it governs the objects that
      // follow.
      if (info->kind == K::kCto) {
        cto = v.time_ms;
        have_cto = true;
      }
    }
    block.size = pos - at;
    parsed.blocks.push_back(std::move(block));
  }
  return parsed;
}

size_t EncodedSize(const ObjectHeader& header, const VariationInfo& info) {
  // Three octets for group, variation and qualifier, then the range field. Ten objects of group 30
  // variation 1 with one-octet start and stop take 3 + 2 + 10 * 5 = 55.
  const size_t head = 3 + RangeSize(header.qualifier);
  if (info.layout == ObjectLayout::kNone) return head + PrefixSize(header.qualifier) * header.count;
  if (info.layout == ObjectLayout::kPacked) {
    return head + (static_cast<size_t>(header.count) * info.bits + 7) / 8;
  }
  return head + header.count * (ObjectSize(info, header.variation) + PrefixSize(header.qualifier));
}

void AppendHeader(std::vector<uint8_t>& out, const ObjectHeader& header) {
  out.push_back(header.group);
  out.push_back(header.variation);
  out.push_back(static_cast<uint8_t>(header.qualifier));
  // The field written here must be as long as RangeSize says, because ParseObjects and the size
  // sums depend on it. Qualifiers without a range field add nothing.
  switch (header.qualifier) {
    case Qualifier::kStartStop8:
      out.push_back(static_cast<uint8_t>(header.start));
      out.push_back(static_cast<uint8_t>(header.stop));
      break;
    case Qualifier::kStartStop16:
      PutLe(out, header.start, 2);
      PutLe(out, header.stop, 2);
      break;
    case Qualifier::kCount8:
    case Qualifier::kIndexed8:
      out.push_back(static_cast<uint8_t>(header.count));
      break;
    case Qualifier::kCount16:
    case Qualifier::kIndexed16:
      PutLe(out, header.count, 2);
      break;
    default:
      break;
  }
}

void AppendObjects(std::vector<uint8_t>& out, const ObjectHeader& header,
                   std::span<const ObjectValue> values, uint64_t cto_ms,
                   std::span<const uint8_t> octets) {
  const VariationInfo* info = FindVariation(header.group, header.variation);
  if (info == nullptr) throw std::invalid_argument("no such object variation");
  // This test and the ones around it run before the header is appended, so a throw here leaves out
  // unchanged.
  if (values.size() != header.count) {
    throw std::invalid_argument("the values do not match the header's count");
  }
  // A range states its count twice, through its ends and through the count field, and the receiver
  // sees only the ends.
  if (IsStartStop(header.qualifier) &&
      header.count != static_cast<uint32_t>(header.stop - header.start + 1)) {
    throw std::invalid_argument("the range does not match the header's count");
  }
  if (info->layout == ObjectLayout::kPacked && IsIndexed(header.qualifier)) {
    throw std::invalid_argument("packed objects cannot carry index prefixes");
  }
  AppendHeader(out, header);
  if (info->layout == ObjectLayout::kNone) return;
  if (info->layout == ObjectLayout::kPacked) {
    const size_t at = out.size();
    // The new octets start at zero, because the loop only sets bits, and the unused bits at the
    // end stay zero.
    out.resize(at + (values.size() * info->bits + 7) / 8, 0);
    for (size_t i = 0; i < values.size(); ++i) {
      const unsigned state = info->kind == K::kDoubleBinary ? DoubleState(values[i].value)
                                                            : (values[i].value != 0 ? 1u : 0u);
      const size_t bit = i * info->bits;
      // The first point takes the lowest bits: double-bit states 1, 2, 1 give 1 + 8 + 16 = 0x19.
      out[at + bit / 8] = static_cast<uint8_t>(out[at + bit / 8] | (state << (bit % 8)));
    }
    return;
  }
  const size_t object = ObjectSize(*info, header.variation);
  // The octets must hold every object in full, since the loop cuts slice i out of them by position
  // alone.
  if (info->layout == ObjectLayout::kOctets && octets.size() != object * values.size()) {
    throw std::invalid_argument("the octets do not match the objects' size");
  }
  const size_t prefix = PrefixSize(header.qualifier);
  for (size_t i = 0; i < values.size(); ++i) {
    if (prefix) PutLe(out, values[i].index, prefix);
    switch (info->layout) {
      case ObjectLayout::kFields:
        EncodeFields(out, *info, values[i], cto_ms);
        break;
      case ObjectLayout::kCrob:
        EncodeCrob(out, values[i]);
        break;
      default:
        out.insert(out.end(), octets.begin() + static_cast<ptrdiff_t>(i * object),
                   octets.begin() + static_cast<ptrdiff_t>((i + 1) * object));
        break;
    }
  }
}

// Fills out up to limit and returns where to go on. The caller passes that cursor back in with a
// new buffer until its run reaches runs.size(). When not even one object fits, the cursor stays on
// that object.
PackCursor PackObjects(std::vector<uint8_t>& out, size_t limit, std::span<const ObjectRun> runs,
                       PackCursor from) {
  PackCursor pos = from;
  while (pos.run < runs.size()) {
    const ObjectRun& run = runs[pos.run];
    const VariationInfo* info = run.info;
    // Relative times are refused because no common time is passed on to AppendObjects, and octet
    // layouts because there are no contents to hand over. Packed bits leave no room for index
    // prefixes.
    if (info == nullptr || info->time == T::kRelative ||
        (info->layout != ObjectLayout::kFields && info->layout != ObjectLayout::kPacked) ||
        (run.indexed && info->layout == ObjectLayout::kPacked)) {
      throw std::invalid_argument("this variation cannot be packed into a response");
    }
    // Steps over empty runs as well as finished ones; value must restart at 0 for the next run.
    if (pos.value >= run.values.size()) {
      ++pos.run;
      pos.value = 0;
      continue;
    }
    // limit counts everything in out, including what the caller put there beforehand. A buffer
    // already past it gives 0 instead of wrapping.
    const size_t avail = limit > out.size() ? limit - out.size() : 0;
    const std::span<const ObjectValue> rest = std::span(run.values).subspan(pos.value);
    size_t n = 0;
    if (run.indexed) {
      const size_t per = 2 + ObjectSize(*info, info->variation);
      // The 5 is the header with its two-octet count, and each object brings a two-octet index.
      // With 100 octets free, group 32 variation 3 takes 13 per object, so (100 - 5) / 13 = 7 fit.
      // 0xFFFF is the largest count the field holds.
      if (avail >= 5 + per) n = std::min<size_t>({rest.size(), (avail - 5) / per, 0xFFFF});
      if (n > 0) {
        AppendObjects(out, IndexedHeader(info->group, info->variation, static_cast<uint16_t>(n)),
                      rest.first(n));
      }
    } else {
      size_t span = 1;
      // Finds how many values have consecutive indices, since a range header cannot express a gap:
      // 0, 1, 2, 5, 6 needs one header for 0 to 2 and another for 5 to 6. The test for 0 keeps
      // 65535 followed by 0 from passing as consecutive through the 16-bit cast.
      while (span < rest.size() && span < 0xFFFF &&
             rest[span].index == static_cast<uint16_t>(rest[span - 1].index + 1) &&
             rest[span].index != 0) {
        ++span;
      }
      // Sized for the last index of the whole span. If fewer values fit, the real header may be
      // two octets shorter, so the estimate can waste a little room but never overruns the limit.
      const size_t head = 3 + (rest[span - 1].index > 0xFF ? 4 : 2);
      if (avail > head) {
        // Ten free octets hold 40 double-bit points. The division rounds down, so a point that
        // fits only in part waits for the next fragment.
        n = info->layout == ObjectLayout::kPacked
                ? (avail - head) * 8 / info->bits
                : (avail - head) / ObjectSize(*info, info->variation);
        n = std::min(n, span);
      }
      if (n > 0) {
        AppendObjects(out,
                      RangeHeader(info->group, info->variation, rest[0].index,
                                  static_cast<uint16_t>(rest[0].index + n - 1)),
                      rest.first(n));
      }
      // Part of the span, or all of it, is left for lack of room, so the fragment ends here and
      // the next one starts at the first unwritten value.
      if (n < span) {
        pos.value += n;
        return pos;
      }
    }
    // Only an indexed run gets here with nothing written; a ranged run has already returned above.
    if (n == 0) return pos;
    // After a complete span the loop comes back to the same run, to open a new header behind a gap
    // or to step on to the next run.
    pos.value += n;
    if (run.indexed && pos.value < run.values.size()) return pos;  // the fragment is full
  }
  return pos;
}

}  // namespace dnp3
