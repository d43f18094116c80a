#include "mms/value.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <limits>

#include "mms/time_text.h"

namespace mms {

namespace {

constexpr uint64_t kMsPerDay = 86'400'000;
// Days from 1970-01-01 to 1984-01-01, the epoch of the binary time's day count.
constexpr uint64_t kDays1970To1984 = 5113;

constexpr std::string_view kTypeNames[] = {
    "array",
    "structure",
    "boolean",
    "bit-string",
    "integer",
    "unsigned",
    "floating-point",
    "octet-string",
    "visible-string",
    "generalized-time",
    "binary-time",
    "bcd",
    "object-identifier",
    "mms-string",
    "utc-time",
    "data-access-error",
};

constexpr std::string_view kAccessErrorNames[] = {
    "object-invalidated",        "hardware-fault",      "temporarily-unavailable",
    "object-access-denied",      "object-undefined",    "invalid-address",
    "type-unsupported",          "type-inconsistent",   "object-attribute-inconsistent",
    "object-access-unsupported", "object-non-existent", "object-value-invalid",
};

void CheckWidth(uint8_t bits) {
  if (bits == 0 || bits > 64) throw ValueError(fmt::format("integer width {} is not 1..64", bits));
}

int64_t CutSigned(int64_t value, uint8_t bits) {
  if (bits >= 64) return value;
  const int shift = 64 - bits;
  return static_cast<int64_t>(static_cast<uint64_t>(value) << shift) >> shift;
}

uint64_t CutUnsigned(uint64_t value, uint8_t bits) {
  if (bits >= 64) return value;
  return value & ((uint64_t{1} << bits) - 1);
}

}  // namespace

std::string_view TypeName(Type type) {
  const auto index = static_cast<size_t>(type);
  return index < std::size(kTypeNames) ? kTypeNames[index] : "unknown";
}

std::string_view DataAccessErrorName(DataAccessError error) {
  const auto code = static_cast<int32_t>(error);
  if (code == -1) return "success";
  if (code >= 0 && code < static_cast<int32_t>(std::size(kAccessErrorNames))) {
    return kAccessErrorNames[code];
  }
  return "unknown";
}

uint64_t UtcOctetsToMs(const std::array<uint8_t, 8>& octets) {
  const uint64_t seconds = (uint64_t{octets[0]} << 24) | (uint64_t{octets[1]} << 16) |
                           (uint64_t{octets[2]} << 8) | octets[3];
  const uint64_t fraction = (uint64_t{octets[4]} << 16) | (uint64_t{octets[5]} << 8) | octets[6];
  return seconds * 1000 + fraction / 16777;
}

std::array<uint8_t, 8> MsToUtcOctets(uint64_t ms, uint8_t quality) {
  const auto seconds = static_cast<uint32_t>(ms / 1000);
  // (ms % 1000) * 2^24 / 1000 stays below 2^24 and reads back as the same milliseconds.
  const auto fraction = static_cast<uint32_t>((ms % 1000) * 0x1000000 / 1000);
  return {static_cast<uint8_t>(seconds >> 24),  static_cast<uint8_t>(seconds >> 16),
          static_cast<uint8_t>(seconds >> 8),   static_cast<uint8_t>(seconds),
          static_cast<uint8_t>(fraction >> 16), static_cast<uint8_t>(fraction >> 8),
          static_cast<uint8_t>(fraction),       quality};
}

Value::Value() : type_(Type::kStructure), data_(Elements{}) {}

Value Value::Array(std::vector<Value> elements) { return Value(Type::kArray, std::move(elements)); }
Value Value::Structure(std::vector<Value> components) {
  return Value(Type::kStructure, std::move(components));
}
Value Value::Boolean(bool value) { return Value(Type::kBoolean, value); }
Value Value::BitString(uint32_t size) {
  return Value(Type::kBitString, asn1::BitString::OfSize(size));
}
Value Value::BitString(asn1::BitString bits) {
  bits.bytes.resize((static_cast<size_t>(bits.size) + 7) / 8);
  if (bits.size % 8 != 0) bits.bytes.back() &= static_cast<uint8_t>(0xff << (8 - bits.size % 8));
  return Value(Type::kBitString, std::move(bits));
}
Value Value::Integer(int64_t value, uint8_t bits) {
  CheckWidth(bits);
  return Value(Type::kInteger, CutSigned(value, bits), bits);
}
Value Value::Unsigned(uint64_t value, uint8_t bits) {
  CheckWidth(bits);
  return Value(Type::kUnsigned, CutUnsigned(value, bits), bits);
}
Value Value::Float(float value) { return Value(Type::kFloat, static_cast<double>(value), 32); }
Value Value::Double(double value) { return Value(Type::kFloat, value, 64); }
Value Value::OctetString(std::vector<uint8_t> octets) {
  return Value(Type::kOctetString, std::move(octets));
}
Value Value::VisibleString(std::string text) {
  return Value(Type::kVisibleString, std::move(text));
}
Value Value::MmsString(std::string text) { return Value(Type::kMmsString, std::move(text)); }
Value Value::GeneralizedTime(int64_t ms) { return Value(Type::kGeneralizedTime, ms); }
Value Value::BinaryTime(bool with_date, uint32_t ms_of_day, uint16_t days) {
  const uint64_t packed = (with_date ? uint64_t{days} << 32 : 0) | ms_of_day;
  return Value(Type::kBinaryTime, packed, with_date ? 6 : 4);
}
Value Value::Bcd(int64_t value) { return Value(Type::kBcd, value); }
Value Value::Oid(asn1::Oid arcs) { return Value(Type::kOid, std::move(arcs)); }
Value Value::UtcTime(uint64_t ms, uint8_t quality) {
  return UtcTimeRaw(MsToUtcOctets(ms, quality));
}
Value Value::UtcTimeRaw(const std::array<uint8_t, 8>& octets) {
  uint64_t packed = 0;
  for (uint8_t octet : octets) packed = (packed << 8) | octet;
  return Value(Type::kUtcTime, packed);
}
Value Value::AccessError(DataAccessError error) {
  return Value(Type::kDataAccessError, int64_t{static_cast<int32_t>(error)});
}

void Value::Require(Type type) const {
  if (type_ != type) {
    throw ValueError(fmt::format("MMS value is {}, not {}", TypeName(type_), TypeName(type)));
  }
}

// --- arrays and structures ---

size_t Value::ElementCount() const { return elements().size(); }

const std::vector<Value>& Value::elements() const {
  if (type_ != Type::kArray && type_ != Type::kStructure) {
    throw ValueError(fmt::format("MMS value is {}, not an array or structure", TypeName(type_)));
  }
  return As<Elements>();
}

std::vector<Value>& Value::elements() {
  return const_cast<Elements&>(static_cast<const Value*>(this)->elements());
}

const Value& Value::element(size_t index) const {
  const Elements& all = elements();
  if (index >= all.size()) {
    throw ValueError(fmt::format("element {} of an MMS {} with {} elements", index, TypeName(type_),
                                 all.size()));
  }
  return all[index];
}

Value& Value::element(size_t index) {
  return const_cast<Value&>(static_cast<const Value*>(this)->element(index));
}

// --- boolean ---

bool Value::ToBool() const {
  Require(Type::kBoolean);
  return As<bool>();
}

void Value::SetBool(bool value) {
  Require(Type::kBoolean);
  As<bool>() = value;
}

// --- integers ---

uint8_t Value::IntegerBits() const {
  if (type_ == Type::kBcd) return 64;
  if (type_ != Type::kInteger && type_ != Type::kUnsigned) Require(Type::kInteger);
  return width_;
}

int64_t Value::ToInt64() const {
  switch (type_) {
    case Type::kInteger:
    case Type::kBcd:
      return As<int64_t>();
    case Type::kUnsigned:
      return static_cast<int64_t>(As<uint64_t>());
    default:
      Require(Type::kInteger);
      return 0;
  }
}

uint64_t Value::ToUint64() const {
  if (type_ == Type::kUnsigned) return As<uint64_t>();
  return static_cast<uint64_t>(ToInt64());
}

int32_t Value::ToInt32() const { return static_cast<int32_t>(ToUint64()); }

uint32_t Value::ToUint32() const { return static_cast<uint32_t>(ToUint64()); }

void Value::SetInt64(int64_t value) {
  switch (type_) {
    case Type::kInteger:
      As<int64_t>() = CutSigned(value, width_);
      break;
    case Type::kBcd:
      As<int64_t>() = value;
      break;
    case Type::kUnsigned:
      As<uint64_t>() = CutUnsigned(static_cast<uint64_t>(value), width_);
      break;
    default:
      Require(Type::kInteger);
  }
}

void Value::SetUint64(uint64_t value) {
  if (type_ == Type::kUnsigned) {
    As<uint64_t>() = CutUnsigned(value, width_);
  } else {
    SetInt64(static_cast<int64_t>(value));
  }
}

// --- floating point ---

uint8_t Value::FloatBits() const {
  Require(Type::kFloat);
  return width_;
}

double Value::ToDouble() const {
  Require(Type::kFloat);
  return As<double>();
}

float Value::ToFloat() const { return static_cast<float>(ToDouble()); }

void Value::SetDouble(double value) {
  Require(Type::kFloat);
  As<double>() = width_ == 32 ? static_cast<double>(static_cast<float>(value)) : value;
}

void Value::SetFloat(float value) { SetDouble(static_cast<double>(value)); }

// --- bit strings ---

uint32_t Value::BitSize() const { return bits().size; }

const asn1::BitString& Value::bits() const {
  Require(Type::kBitString);
  return As<asn1::BitString>();
}

bool Value::Bit(uint32_t index) const { return bits().Get(index); }

void Value::SetBit(uint32_t index, bool value) {
  Require(Type::kBitString);
  auto& bits = As<asn1::BitString>();
  if (index >= bits.size) {
    throw ValueError(fmt::format("bit {} of a {}-bit string", index, bits.size));
  }
  bits.Set(index, value);
}

uint32_t Value::BitsLe() const {
  const asn1::BitString& all = bits();
  uint32_t sum = 0;
  for (uint32_t i = 0; i < all.size; ++i) {
    if (all.Get(i)) sum += uint32_t{1} << (i % 32);
  }
  return sum;
}

uint32_t Value::BitsBe() const {
  const asn1::BitString& all = bits();
  uint32_t sum = 0;
  for (uint32_t i = 0; i < all.size; ++i) {
    if (all.Get(i)) sum += uint32_t{1} << ((all.size - 1 - i) % 32);
  }
  return sum;
}

void Value::SetBitsLe(uint32_t value) {
  Require(Type::kBitString);
  auto& all = As<asn1::BitString>();
  for (uint32_t i = 0; i < all.size; ++i) all.Set(i, i < 32 && ((value >> i) & 1));
}

void Value::SetBitsBe(uint32_t value) {
  Require(Type::kBitString);
  auto& all = As<asn1::BitString>();
  for (uint32_t k = 0; k < all.size; ++k) {
    all.Set(all.size - 1 - k, k < 32 && ((value >> k) & 1));
  }
}

// --- octet and character strings ---

const std::vector<uint8_t>& Value::octets() const {
  Require(Type::kOctetString);
  return As<std::vector<uint8_t>>();
}

void Value::SetOctets(std::vector<uint8_t> octets) {
  Require(Type::kOctetString);
  As<std::vector<uint8_t>>() = std::move(octets);
}

const std::string& Value::text() const {
  if (type_ != Type::kMmsString) Require(Type::kVisibleString);
  return As<std::string>();
}

void Value::SetText(std::string text) {
  if (type_ != Type::kMmsString) Require(Type::kVisibleString);
  As<std::string>() = std::move(text);
}

// --- times ---

std::array<uint8_t, 8> Value::UtcRaw() const {
  Require(Type::kUtcTime);
  const uint64_t packed = As<uint64_t>();
  std::array<uint8_t, 8> octets{};
  for (int i = 0; i < 8; ++i) octets[i] = static_cast<uint8_t>(packed >> (56 - 8 * i));
  return octets;
}

uint64_t Value::UtcMs() const { return UtcOctetsToMs(UtcRaw()); }

uint8_t Value::UtcQuality() const { return UtcRaw()[7]; }

void Value::SetUtcMs(uint64_t ms) { *this = UtcTime(ms, UtcQuality()); }

void Value::SetUtcQuality(uint8_t quality) {
  std::array<uint8_t, 8> octets = UtcRaw();
  octets[7] = quality;
  *this = UtcTimeRaw(octets);
}

bool Value::BinaryTimeHasDate() const {
  Require(Type::kBinaryTime);
  return width_ == 6;
}

uint32_t Value::BinaryTimeMsOfDay() const {
  Require(Type::kBinaryTime);
  return static_cast<uint32_t>(As<uint64_t>());
}

uint16_t Value::BinaryTimeDays() const {
  Require(Type::kBinaryTime);
  return static_cast<uint16_t>(As<uint64_t>() >> 32);
}

uint64_t Value::BinaryTimeMs() const {
  const uint64_t ms_of_day = BinaryTimeMsOfDay();
  if (!BinaryTimeHasDate()) return ms_of_day;
  return (BinaryTimeDays() + kDays1970To1984) * kMsPerDay + ms_of_day;
}

void Value::SetBinaryTimeMs(uint64_t ms) {
  const bool with_date = BinaryTimeHasDate();
  const auto ms_of_day = static_cast<uint32_t>(ms % kMsPerDay);
  uint16_t days = 0;
  if (with_date) {
    const uint64_t since_1970 = ms / kMsPerDay;
    if (since_1970 < kDays1970To1984 || since_1970 - kDays1970To1984 > 0xffff) {
      throw ValueError("binary time with date must lie between 1984 and 2163");
    }
    days = static_cast<uint16_t>(since_1970 - kDays1970To1984);
  }
  *this = BinaryTime(with_date, ms_of_day, days);
}

int64_t Value::GeneralizedTimeMs() const {
  Require(Type::kGeneralizedTime);
  return As<int64_t>();
}

const asn1::Oid& Value::oid() const {
  Require(Type::kOid);
  return As<asn1::Oid>();
}

DataAccessError Value::access_error() const {
  Require(Type::kDataAccessError);
  return static_cast<DataAccessError>(As<int64_t>());
}

// --- comparison ---

bool operator==(const Value& a, const Value& b) {
  if (a.type_ != b.type_) return false;
  switch (a.type_) {
    case Type::kFloat:
      if (a.width_ != b.width_) return false;
      if (a.width_ == 32) {
        return std::bit_cast<uint32_t>(a.ToFloat()) == std::bit_cast<uint32_t>(b.ToFloat());
      }
      return std::bit_cast<uint64_t>(a.ToDouble()) == std::bit_cast<uint64_t>(b.ToDouble());
    case Type::kBinaryTime:
      return a.width_ == b.width_ && a.data_ == b.data_;
    default:
      return a.data_ == b.data_;
  }
}

bool SameType(const Value& a, const Value& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Type::kArray:
    case Type::kStructure: {
      const auto& x = a.elements();
      const auto& y = b.elements();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!SameType(x[i], y[i])) return false;
      }
      return true;
    }
    case Type::kBitString:
      return a.BitSize() == b.BitSize();
    case Type::kFloat:
      return a.FloatBits() == b.FloatBits();
    case Type::kBinaryTime:
      return a.BinaryTimeHasDate() == b.BinaryTimeHasDate();
    default:
      return true;
  }
}

// --- text form ---

namespace {

// Appends the text form, giving up once `out` has reached `limit` characters (the caller cuts
// to the limit).
void Append(const Value& value, std::string& out, size_t limit) {
  if (out.size() >= limit) return;
  switch (value.type()) {
    case Type::kArray:
    case Type::kStructure: {
      const bool array = value.type() == Type::kArray;
      out += array ? '[' : '{';
      bool first = true;
      for (const Value& element : value.elements()) {
        if (out.size() >= limit) return;
        if (!first) out += ',';
        first = false;
        Append(element, out, limit);
      }
      out += array ? ']' : '}';
      break;
    }
    case Type::kBoolean:
      out += value.ToBool() ? "true" : "false";
      break;
    case Type::kBitString: {
      const uint32_t size = value.BitSize();
      for (uint32_t i = 0; i < size && out.size() < limit; ++i) out += value.Bit(i) ? '1' : '0';
      break;
    }
    case Type::kInteger:
    case Type::kBcd:
      fmt::format_to(std::back_inserter(out), "{}", value.ToInt64());
      break;
    case Type::kUnsigned:
      fmt::format_to(std::back_inserter(out), "{}", value.ToUint64());
      break;
    case Type::kFloat:
      if (value.FloatBits() == 32) {
        fmt::format_to(std::back_inserter(out), "{}", value.ToFloat());
      } else {
        fmt::format_to(std::back_inserter(out), "{}", value.ToDouble());
      }
      break;
    case Type::kOctetString: {
      static constexpr char kHex[] = "0123456789abcdef";
      for (uint8_t octet : value.octets()) {
        if (out.size() >= limit) break;
        out += kHex[octet >> 4];
        out += kHex[octet & 15];
      }
      break;
    }
    case Type::kVisibleString:
    case Type::kMmsString:
      out.append(value.text(), 0, limit - out.size());
      break;
    case Type::kGeneralizedTime:
      out += IsoTimeText(value.GeneralizedTimeMs());
      break;
    case Type::kBinaryTime:
      if (value.BinaryTimeHasDate()) {
        out += IsoTimeText(static_cast<int64_t>(value.BinaryTimeMs()));
      } else {
        out += IsoTimeText(value.BinaryTimeMs()).substr(11, 12);
      }
      break;
    case Type::kUtcTime:
      out += IsoTimeText(static_cast<int64_t>(value.UtcMs()));
      break;
    case Type::kOid:
      out += asn1::OidText(value.oid());
      break;
    case Type::kDataAccessError:
      fmt::format_to(std::back_inserter(out), "access-error({})",
                     static_cast<int32_t>(value.access_error()));
      break;
  }
}

}  // namespace

size_t Print(const Value& value, char* buffer, size_t size) {
  if (size == 0) return 0;
  std::string text;
  Append(value, text, size - 1);
  const size_t count = std::min(text.size(), size - 1);
  std::memcpy(buffer, text.data(), count);
  buffer[count] = '\0';
  return count;
}

std::string ToString(const Value& value) {
  std::string text;
  Append(value, text, std::numeric_limits<size_t>::max());
  return text;
}

}  // namespace mms
