/*
 * Converts ASDU octets to information objects and back, with one 256-entry table deciding the
 * layout of a type. The table gives a type its kind and a time flag; ElementSize derives lengths
 * from the two, and EncodeElement and DecodeElement switch on the kind. An Asdu has its octets as
 * its sole state, so its methods work out positions from the header at each call. Parse checks the
 * objects of a coded type against that header once, and Element and SetElement index on the
 * strength of it. AddObject keeps the same rules while it appends.
 */
#include "iec104/asdu.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>

namespace iec104 {
namespace {

// Types with the same value layout share a kind; those that differ just by a time tag are told
// apart by TypeInfo::timed.
enum class Kind : uint8_t {
  kNone,
  kSinglePoint,
  kDoublePoint,
  kStep,
  kBitstring,
  kNormalized,
  kScaled,
  kFloat,
  kCounter,
  kSingleCommand,
  kDoubleCommand,  // also the regulating step command: the same octet layout
  kSetNormalized,
  kSetScaled,
  kSetFloat,
  kQualifierOnly,  // COI, QOI, QCC
  // Has no octets beyond the address, yet is a coded type: a kind of its own keeps IsCodedType
  // true for it.
  kReadOnly,
  kClock,
  kTestWithTime,
};

// The defaults describe an uncoded type: slots that MakeTable does not fill keep kNone and a null
// name.
struct TypeInfo {
  Kind kind = Kind::kNone;
  bool timed = false;
  const char* name = nullptr;
};

// There is one slot for each value of a type octet, so lookups need no range check. A type with a
// new kind also needs its case in BaseSize, EncodeElement and DecodeElement.
constexpr std::array<TypeInfo, 256> MakeTable() {
  std::array<TypeInfo, 256> t{};
  t[M_SP_NA_1] = {Kind::kSinglePoint, false, "M_SP_NA_1"};
  t[M_DP_NA_1] = {Kind::kDoublePoint, false, "M_DP_NA_1"};
  t[M_ST_NA_1] = {Kind::kStep, false, "M_ST_NA_1"};
  t[M_BO_NA_1] = {Kind::kBitstring, false, "M_BO_NA_1"};
  t[M_ME_NA_1] = {Kind::kNormalized, false, "M_ME_NA_1"};
  t[M_ME_NB_1] = {Kind::kScaled, false, "M_ME_NB_1"};
  t[M_ME_NC_1] = {Kind::kFloat, false, "M_ME_NC_1"};
  t[M_IT_NA_1] = {Kind::kCounter, false, "M_IT_NA_1"};
  t[M_SP_TB_1] = {Kind::kSinglePoint, true, "M_SP_TB_1"};
  t[M_DP_TB_1] = {Kind::kDoublePoint, true, "M_DP_TB_1"};
  t[M_ST_TB_1] = {Kind::kStep, true, "M_ST_TB_1"};
  t[M_BO_TB_1] = {Kind::kBitstring, true, "M_BO_TB_1"};
  t[M_ME_TD_1] = {Kind::kNormalized, true, "M_ME_TD_1"};
  t[M_ME_TE_1] = {Kind::kScaled, true, "M_ME_TE_1"};
  t[M_ME_TF_1] = {Kind::kFloat, true, "M_ME_TF_1"};
  t[M_IT_TB_1] = {Kind::kCounter, true, "M_IT_TB_1"};
  t[C_SC_NA_1] = {Kind::kSingleCommand, false, "C_SC_NA_1"};
  t[C_DC_NA_1] = {Kind::kDoubleCommand, false, "C_DC_NA_1"};
  t[C_RC_NA_1] = {Kind::kDoubleCommand, false, "C_RC_NA_1"};
  t[C_SE_NA_1] = {Kind::kSetNormalized, false, "C_SE_NA_1"};
  t[C_SE_NB_1] = {Kind::kSetScaled, false, "C_SE_NB_1"};
  t[C_SE_NC_1] = {Kind::kSetFloat, false, "C_SE_NC_1"};
  t[C_SC_TA_1] = {Kind::kSingleCommand, true, "C_SC_TA_1"};
  t[C_DC_TA_1] = {Kind::kDoubleCommand, true, "C_DC_TA_1"};
  t[C_RC_TA_1] = {Kind::kDoubleCommand, true, "C_RC_TA_1"};
  t[C_SE_TA_1] = {Kind::kSetNormalized, true, "C_SE_TA_1"};
  t[C_SE_TB_1] = {Kind::kSetScaled, true, "C_SE_TB_1"};
  t[C_SE_TC_1] = {Kind::kSetFloat, true, "C_SE_TC_1"};
  t[M_EI_NA_1] = {Kind::kQualifierOnly, false, "M_EI_NA_1"};
  t[C_IC_NA_1] = {Kind::kQualifierOnly, false, "C_IC_NA_1"};
  t[C_CI_NA_1] = {Kind::kQualifierOnly, false, "C_CI_NA_1"};
  t[C_RD_NA_1] = {Kind::kReadOnly, false, "C_RD_NA_1"};
  // The time is part of the value for this kind and the next, and BaseSize already counts it;
  // timed = true would add seven more octets.
  t[C_CS_NA_1] = {Kind::kClock, false, "C_CS_NA_1"};
  t[C_TS_TA_1] = {Kind::kTestWithTime, false, "C_TS_TA_1"};
  return t;
}

constexpr std::array<TypeInfo, 256> kTypes = MakeTable();

// Octets of the value with its quality or qualifier, without address or time tag: a float takes 4
// + 1 = 5, a test command 2 + 7 = 9.
constexpr int BaseSize(Kind kind) {
  switch (kind) {
    case Kind::kNone:
    case Kind::kReadOnly:
      return 0;
    case Kind::kSinglePoint:
    case Kind::kDoublePoint:
    case Kind::kSingleCommand:
    case Kind::kDoubleCommand:
    case Kind::kQualifierOnly:
      return 1;
    case Kind::kStep:
      return 2;
    case Kind::kNormalized:
    case Kind::kScaled:
    case Kind::kSetNormalized:
    case Kind::kSetScaled:
      return 3;
    case Kind::kBitstring:
    case Kind::kFloat:
    case Kind::kCounter:
    case Kind::kSetFloat:
      return 5;
    case Kind::kClock:
      return 7;
    case Kind::kTestWithTime:
      return 9;
  }
  return 0;
}

constexpr int kHeader = 6;
constexpr int kIoa = AppLayerParameters::kSizeOfIoa;
constexpr int kMaxAsdu = AppLayerParameters::kMaxSizeOfAsdu;
// The count shares its octet with the SQ bit, which leaves it seven bits.
constexpr int kMaxElements = 127;

// Civil date <-> days since 1970-01-01 (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // The year is taken to start in March, so January and February belong to the year before and a
  // leap day comes last.
  y -= m <= 2;
  // Division truncates toward zero; the shift by 399 makes it round down for negative years, so
  // year -1 falls in era -1 and not 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Days since 1 March. With March as month 0, (153 * month + 2) / 5 gives the days before a
  // month: 31 for April, 61 for May.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01 the era is 4 and doe is 135080, and 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of DaysFromCivil, with the same March-based year and 400-year eras of 146097 days.
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365, or the last days of an era would spill into a
  // later year. Day 0 has doe 135080: (135080 - 92 + 3 - 0) / 365 = 369.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February go back to the civil year: for day 0, year 1969 becomes 1970.
  y += m <= 2;
}

// Multi-octet fields go low octet first: 513 is written as 01 02.
void Put16(uint8_t* out, uint16_t v) {
  out[0] = static_cast<uint8_t>(v);
  out[1] = static_cast<uint8_t>(v >> 8);
}
uint16_t Get16(const uint8_t* in) { return static_cast<uint16_t>(in[0] | (in[1] << 8)); }
void Put32(uint8_t* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t Get32(const uint8_t* in) {
  // The casts come before the shifts because a uint8_t promotes to int, where a shift by 24 could
  // reach the sign bit.
  return static_cast<uint32_t>(in[0]) | (static_cast<uint32_t>(in[1]) << 8) |
         (static_cast<uint32_t>(in[2]) << 16) | (static_cast<uint32_t>(in[3]) << 24);
}
void Put24(uint8_t* out, uint32_t v) {
  out[0] = static_cast<uint8_t>(v);
  out[1] = static_cast<uint8_t>(v >> 8);
  out[2] = static_cast<uint8_t>(v >> 16);
}
uint32_t Get24(const uint8_t* in) {
  return static_cast<uint32_t>(in[0]) | (static_cast<uint32_t>(in[1]) << 8) |
         (static_cast<uint32_t>(in[2]) << 16);
}

// Saturating conversions (NaN gives 0).
int64_t Clamp(double v, int64_t lo, int64_t hi) {
  // NaN compares false with both bounds and would reach the cast below, which is undefined for it.
  if (std::isnan(v)) return 0;
  if (v <= static_cast<double>(lo)) return lo;
  if (v >= static_cast<double>(hi)) return hi;
  // In range by now, so the cast is defined; it drops the fraction, and 12.9 gives 12.
  return static_cast<int64_t>(v);
}
// Rounds before clamping, unlike the scaled kinds, which truncate. 0.25 gives 8192; 1.0 would be
// 32768 and saturates to 32767.
int16_t NormalizedRaw(double v) {
  return static_cast<int16_t>(Clamp(std::round(v * 32768.0), -32768, 32767));
}

}  // namespace

const char* TypeIdName(uint8_t type) { return kTypes[type].name; }

bool IsCodedType(uint8_t type) { return kTypes[type].kind != Kind::kNone; }

int ElementSize(uint8_t type) {
  const TypeInfo& info = kTypes[type];
  return BaseSize(info.kind) + (info.timed ? 7 : 0);
}

// Splits the time into a day number and the milliseconds within that day; the flags share octets
// with minute and hour.
void Cp56Time::Encode(uint8_t out[7]) const {
  const int64_t days = static_cast<int64_t>(ms / 86400000);
  const uint64_t of_day = ms % 86400000;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  // Monday is 1 and Sunday 7. Day 0 gives 3 + 1 = 4, a Thursday.
  const unsigned weekday = static_cast<unsigned>((days + 3) % 7) + 1;  // 1970-01-01: Thursday
  // Seconds and milliseconds are one field of at most 59999, which fits 16 bits.
  Put16(out, static_cast<uint16_t>(of_day % 60000));
  out[2] = static_cast<uint8_t>(((of_day / 60000) % 60) | (invalid ? 0x80 : 0));
  out[3] = static_cast<uint8_t>((of_day / 3600000) | (summer ? 0x80 : 0));
  out[4] = static_cast<uint8_t>(d | (weekday << 5));
  out[5] = static_cast<uint8_t>(m);
  // Keeps the last two digits of the year. Decode adds 2000, so only times from 2000 to 2099 come
  // back unchanged.
  out[6] = static_cast<uint8_t>(((y % 100) + 100) % 100);
}

Cp56Time Cp56Time::Decode(const uint8_t in[7]) {
  const uint64_t millis = Get16(in);
  const uint64_t minute = in[2] & 0x3F;
  const uint64_t hour = in[3] & 0x1F;
  // The mask drops the weekday in the upper three bits; the date alone decides the result.
  const int64_t day = in[4] & 0x1F;
  // A month outside 1..12 or day 0 carries into the neighbouring month or year.
  const int64_t months = (2000 + (in[6] & 0x7F)) * 12 + (in[5] & 0x0F) - 1;
  // Month 13 of 2023 gives months = 24288, which is January 2024. Day 0 then steps back one day
  // from the first of the month.
  const int64_t days =
      DaysFromCivil(months / 12, static_cast<unsigned>(months % 12) + 1, 1) + day - 1;
  Cp56Time t;
  // The earliest date the fields can form is 1999-11-30 (year, month and day all 0), so days is
  // positive and the cast keeps its value.
  t.ms = static_cast<uint64_t>(days) * 86400000 + hour * 3600000 + minute * 60000 + millis;
  t.invalid = (in[2] & 0x80) != 0;
  t.summer = (in[3] & 0x80) != 0;
  return t;
}

// Writes ElementSize(type) octets without checking room, so the caller must provide them. The
// masks on quality keep its bits out of those used by the value.
void EncodeElement(uint8_t type, const InformationObject& o, uint8_t* out) {
  const TypeInfo& info = kTypes[type];
  const uint8_t q = o.quality;
  switch (info.kind) {
    case Kind::kNone:
    case Kind::kReadOnly:
      break;
    case Kind::kSinglePoint:
      out[0] = static_cast<uint8_t>((o.value != 0 ? 1 : 0) | (q & 0xF0));
      break;
    case Kind::kDoublePoint:
      out[0] = static_cast<uint8_t>(Clamp(o.value, 0, 3) | (q & 0xF0));
      break;
    case Kind::kStep:
      // The mask leaves the seven-bit two's complement form, -64 as 0x40, and frees the top bit
      // for the transient flag.
      out[0] = static_cast<uint8_t>((Clamp(o.value, -64, 63) & 0x7F) | (o.transient ? 0x80 : 0));
      out[1] = static_cast<uint8_t>(q & 0xF1);
      break;
    case Kind::kBitstring:
      Put32(out, static_cast<uint32_t>(Clamp(o.value, 0, 0xFFFFFFFF)));
      out[4] = static_cast<uint8_t>(q & 0xF1);
      break;
    case Kind::kNormalized:
      Put16(out, static_cast<uint16_t>(NormalizedRaw(o.value)));
      out[2] = static_cast<uint8_t>(q & 0xF1);
      break;
    case Kind::kScaled:
      Put16(out, static_cast<uint16_t>(Clamp(o.value, -32768, 32767)));
      out[2] = static_cast<uint8_t>(q & 0xF1);
      break;
    case Kind::kFloat:
      Put32(out, std::bit_cast<uint32_t>(static_cast<float>(o.value)));
      out[4] = static_cast<uint8_t>(q & 0xF1);
      break;
    case Kind::kCounter:
      // Goes through int32_t so that a negative reading keeps its two's complement bits.
      Put32(out, static_cast<uint32_t>(static_cast<int32_t>(Clamp(o.value, INT32_MIN, INT32_MAX))));
      // The sequence number takes the low five bits, so just the top three quality bits fit beside
      // it.
      out[4] = static_cast<uint8_t>((o.sequence & 0x1F) | (q & 0xE0));
      break;
    case Kind::kSingleCommand:
      // State in the low bits, qualifier in bits 2 to 6, select in bit 7: state 1, qualifier 1 and
      // select give 0x85.
      out[0] = static_cast<uint8_t>((o.value != 0 ? 1 : 0) | ((o.qualifier & 0x1F) << 2) |
                                    (o.select ? 0x80 : 0));
      break;
    case Kind::kDoubleCommand:
      out[0] = static_cast<uint8_t>(Clamp(o.value, 0, 3) | ((o.qualifier & 0x1F) << 2) |
                                    (o.select ? 0x80 : 0));
      break;
    case Kind::kSetNormalized:
      Put16(out, static_cast<uint16_t>(NormalizedRaw(o.value)));
      out[2] = static_cast<uint8_t>((o.qualifier & 0x7F) | (o.select ? 0x80 : 0));
      break;
    case Kind::kSetScaled:
      Put16(out, static_cast<uint16_t>(Clamp(o.value, -32768, 32767)));
      out[2] = static_cast<uint8_t>((o.qualifier & 0x7F) | (o.select ? 0x80 : 0));
      break;
    case Kind::kSetFloat:
      Put32(out, std::bit_cast<uint32_t>(static_cast<float>(o.value)));
      out[4] = static_cast<uint8_t>((o.qualifier & 0x7F) | (o.select ? 0x80 : 0));
      break;
    case Kind::kQualifierOnly:
      out[0] = o.qualifier;
      break;
    case Kind::kClock:
      o.time.value_or(Cp56Time{}).Encode(out);
      break;
    case Kind::kTestWithTime:
      Put16(out, static_cast<uint16_t>(Clamp(o.value, 0, 0xFFFF)));
      o.time.value_or(Cp56Time{}).Encode(out + 2);
      break;
  }
  // The time tag follows the value: for M_SP_TB_1 it starts at out + 1.
  if (info.timed) o.time.value_or(Cp56Time{}).Encode(out + BaseSize(info.kind));
}

// Mirrors EncodeElement with the same masks and reads ElementSize(type) octets unchecked. Fields
// the type does not carry keep their defaults, so decoded objects can be compared whole.
InformationObject DecodeElement(uint8_t type, uint32_t ioa, const uint8_t* in) {
  const TypeInfo& info = kTypes[type];
  InformationObject o;
  o.ioa = ioa;
  switch (info.kind) {
    case Kind::kNone:
    case Kind::kReadOnly:
      break;
    case Kind::kSinglePoint:
      o.value = in[0] & 0x01;
      o.quality = in[0] & 0xF0;
      break;
    case Kind::kDoublePoint:
      o.value = in[0] & 0x03;
      o.quality = in[0] & 0xF0;
      break;
    case Kind::kStep:
      // Sign-extends seven bits: the left shift drops the transient flag and puts the sign in bit
      // 7, and the signed right shift brings it back down. 0x40 becomes 0x80, that is -128, then
      // -64.
      o.value = static_cast<int8_t>(static_cast<uint8_t>(in[0] << 1)) >> 1;
      o.transient = (in[0] & 0x80) != 0;
      o.quality = in[1] & 0xF1;
      break;
    case Kind::kBitstring:
      o.value = Get32(in);
      o.quality = in[4] & 0xF1;
      break;
    case Kind::kNormalized:
      o.value = static_cast<int16_t>(Get16(in)) / 32768.0;
      o.quality = in[2] & 0xF1;
      break;
    case Kind::kScaled:
      o.value = static_cast<int16_t>(Get16(in));
      o.quality = in[2] & 0xF1;
      break;
    case Kind::kFloat:
      o.value = std::bit_cast<float>(Get32(in));
      o.quality = in[4] & 0xF1;
      break;
    case Kind::kCounter:
      o.value = static_cast<int32_t>(Get32(in));
      o.sequence = in[4] & 0x1F;
      o.quality = in[4] & 0xE0;
      break;
    case Kind::kSingleCommand:
      o.value = in[0] & 0x01;
      o.qualifier = (in[0] >> 2) & 0x1F;
      o.select = (in[0] & 0x80) != 0;
      break;
    case Kind::kDoubleCommand:
      o.value = in[0] & 0x03;
      o.qualifier = (in[0] >> 2) & 0x1F;
      o.select = (in[0] & 0x80) != 0;
      break;
    case Kind::kSetNormalized:
      o.value = static_cast<int16_t>(Get16(in)) / 32768.0;
      o.qualifier = in[2] & 0x7F;
      o.select = (in[2] & 0x80) != 0;
      break;
    case Kind::kSetScaled:
      o.value = static_cast<int16_t>(Get16(in));
      o.qualifier = in[2] & 0x7F;
      o.select = (in[2] & 0x80) != 0;
      break;
    case Kind::kSetFloat:
      o.value = std::bit_cast<float>(Get32(in));
      o.qualifier = in[4] & 0x7F;
      o.select = (in[4] & 0x80) != 0;
      break;
    case Kind::kQualifierOnly:
      o.qualifier = in[0];
      break;
    case Kind::kClock:
      o.time = Cp56Time::Decode(in);
      break;
    case Kind::kTestWithTime:
      o.value = Get16(in);
      o.time = Cp56Time::Decode(in + 2);
      break;
  }
  if (info.timed) o.time = Cp56Time::Decode(in + BaseSize(info.kind));
  return o;
}

Asdu Asdu::Create(uint8_t type, bool sequence, int cot, int oa, int ca, bool test, bool negative) {
  Asdu a;
  a.bytes_.reserve(kMaxAsdu);
  // The count starts at 0 beside the SQ bit; AddObject raises it. The masks keep a large cause
  // from setting the negative and test bits.
  a.bytes_ = {type,
              static_cast<uint8_t>(sequence ? 0x80 : 0),
              static_cast<uint8_t>((cot & 0x3F) | (negative ? 0x40 : 0) | (test ? 0x80 : 0)),
              static_cast<uint8_t>(oa),
              static_cast<uint8_t>(ca),
              static_cast<uint8_t>(ca >> 8)};
  return a;
}

Asdu Asdu::Parse(std::span<const uint8_t> octets) {
  if (octets.size() < kHeader) throw CodecError("ASDU shorter than its header");
  if (octets.size() > kMaxAsdu) throw CodecError("ASDU longer than 249 octets");
  Asdu a;
  a.bytes_.assign(octets.begin(), octets.end());
  const uint8_t type = a.type();
  // The object size is unknown here, so the count cannot be checked; Element and SetElement refuse
  // such a type later.
  if (!IsCodedType(type)) return a;
  const size_t n = static_cast<size_t>(a.element_count());
  const size_t es = static_cast<size_t>(ElementSize(type));
  const size_t payload = octets.size() - kHeader;
  size_t expected;
  if (a.sequence()) {
    // A sequence has one address for all its elements: 48 floats take 3 + 48 * 5 = 243 octets.
    // Without elements there is no address either.
    expected = n == 0 ? 0 : kIoa + n * es;
  } else {
    expected = n * (kIoa + es);
  }
  if (payload != expected) {
    throw CodecError("ASDU of type " + std::to_string(type) + " with " + std::to_string(n) +
                     " elements has " + std::to_string(payload) + " octets of objects, not " +
                     std::to_string(expected));
  }
  // Addresses after the first are implied, so the last one must still fit 24 bits. Testing n first
  // keeps n - 1 from wrapping and makes sure the address octets exist.
  if (a.sequence() && n > 0 && Get24(&a.bytes_[kHeader]) + (n - 1) > kMaxIoa) {
    throw CodecError("ASDU sequence runs past the highest information object address");
  }
  return a;
}

// The cause shares its octet with the negative and test bits, so each of these setters rewrites
// its own bits and keeps the rest.
void Asdu::SetCot(int cot) { bytes_[2] = static_cast<uint8_t>((bytes_[2] & 0xC0) | (cot & 0x3F)); }
void Asdu::SetNegative(bool negative) {
  bytes_[2] = static_cast<uint8_t>((bytes_[2] & ~0x40) | (negative ? 0x40 : 0));
}
void Asdu::SetTest(bool test) {
  bytes_[2] = static_cast<uint8_t>((bytes_[2] & ~0x80) | (test ? 0x80 : 0));
}
void Asdu::SetCa(int ca) {
  bytes_[4] = static_cast<uint8_t>(ca);
  bytes_[5] = static_cast<uint8_t>(ca >> 8);
}

namespace {

// Where element `index` starts (its address octets for SQ = 0, its value octets for SQ = 1).
size_t ElementOffset(bool sequence, int index, size_t es) {
  // For index 2 and five-octet elements this gives 6 + 3 + 10 = 19; with an address for each
  // object it is 6 + 2 * 8 = 22.
  if (sequence) return kHeader + kIoa + static_cast<size_t>(index) * es;
  return kHeader + static_cast<size_t>(index) * (kIoa + es);
}

}  // namespace

InformationObject Asdu::Element(int index) const {
  if (!IsCodedType(type())) {
    throw CodecError("no element coding for type " + std::to_string(type()));
  }
  if (index < 0 || index >= element_count()) throw std::out_of_range("no such ASDU element");
  const size_t es = static_cast<size_t>(ElementSize(type()));
  const size_t at = ElementOffset(sequence(), index, es);
  if (sequence()) {
    // Only the first address is in the octets; element i has that address plus i.
    return DecodeElement(type(), Get24(&bytes_[kHeader]) + static_cast<uint32_t>(index),
                         &bytes_[at]);
  }
  return DecodeElement(type(), Get24(&bytes_[at]), &bytes_[at + kIoa]);
}

void Asdu::SetElement(int index, const InformationObject& object) {
  if (!IsCodedType(type())) {
    throw CodecError("no element coding for type " + std::to_string(type()));
  }
  if (index < 0 || index >= element_count()) throw std::out_of_range("no such ASDU element");
  const size_t es = static_cast<size_t>(ElementSize(type()));
  const size_t at = ElementOffset(sequence(), index, es);
  // Writes behind the address octets, so object.ioa is ignored and the old address stays.
  EncodeElement(type(), object, &bytes_[sequence() ? at : at + kIoa]);
}

// Makes its checks before touching bytes_, so a refused object leaves the ASDU as it was.
bool Asdu::AddObject(const InformationObject& object) {
  if (!IsCodedType(type()) || object.ioa > kMaxIoa) return false;
  const int n = element_count();
  if (n >= kMaxElements) return false;
  const size_t es = static_cast<size_t>(ElementSize(type()));
  const bool with_address = !sequence() || n == 0;
  // A sequence stores no further addresses, so an object with any other address would be read back
  // under the wrong one.
  if (sequence() && n > 0 && Get24(&bytes_[kHeader]) + static_cast<uint32_t>(n) != object.ioa) {
    return false;
  }
  const size_t grow = es + (with_address ? kIoa : 0);
  if (bytes_.size() + grow > kMaxAsdu) return false;
  const size_t at = bytes_.size();
  bytes_.resize(at + grow);
  if (with_address) Put24(&bytes_[at], object.ioa);
  EncodeElement(type(), object, &bytes_[at + (with_address ? kIoa : 0)]);
  // n is at most 126 here, so the new count cannot spill into the SQ bit.
  bytes_[1] = static_cast<uint8_t>((bytes_[1] & 0x80) | (n + 1));
  return true;
}

std::optional<uint32_t> Asdu::FirstIoa() const {
  // Parse does not check the length of uncoded types, so a nonzero count does not prove that the
  // address octets are there.
  if (element_count() == 0 || bytes_.size() < kHeader + kIoa) return std::nullopt;
  return Get24(&bytes_[kHeader]);
}

}  // namespace iec104
