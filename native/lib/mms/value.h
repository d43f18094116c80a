// MMS values (the Data of ISO 9506) as one value-semantic C++ type.
//
// A Value is a tagged tree: arrays and structures hold child Values, every other type is a
// leaf. Copying a Value copies the whole tree (that is the clone); Values are not shared and not
// thread-safe beyond the usual const rules. Accessors for the wrong type throw ValueError.
//
// Numbers of the Type enumeration are the ones the workers report to the main program as
// "mms_type" (0 array ... 15 data access error).
//
// Text form (Print and ToString), one fixed form per type:
//   boolean            true | false
//   integer, unsigned  decimal, e.g. -5, 42
//   bcd                decimal
//   floating point     the shortest decimal text that reads back as the same float (32-bit
//                      values at float precision), e.g. 1.5, 0.1, 100, -2.5e-07, 1e+20; nan,
//                      inf, -inf for the non-finite values
//   bit string         one '0' or '1' per bit, first bit first, e.g. 0100000000000; empty for 0
//                      bits
//   octet string       two lower-case hexadecimal digits per octet, e.g. 0aff
//   visible string,    the characters as they are
//   MMS string
//   UTC time           2024-03-01T12:00:00.250Z (milliseconds, UTC; the quality is not shown)
//   binary time        2024-03-01T12:00:00.250Z with a date, 12:00:00.250 without one
//   generalized time   2024-03-01T12:00:00.250Z
//   object identifier  1.0.9506.2.1
//   data access error  access-error(10)
//   structure          {e1,e2,...}  ({} when empty)
//   array              [e1,e2,...]  ([] when empty)
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "asn1/ber.h"

namespace mms {

enum class Type : uint8_t {
  kArray = 0,
  kStructure = 1,
  kBoolean = 2,
  kBitString = 3,
  kInteger = 4,
  kUnsigned = 5,
  kFloat = 6,
  kOctetString = 7,
  kVisibleString = 8,
  kGeneralizedTime = 9,
  kBinaryTime = 10,
  kBcd = 11,
  kOid = 12,
  kMmsString = 13,
  kUtcTime = 14,
  kDataAccessError = 15,
};

// "array", "structure", "boolean", "bit-string", "integer", "unsigned", "floating-point",
// "octet-string", "visible-string", "generalized-time", "binary-time", "bcd",
// "object-identifier", "mms-string", "utc-time", "data-access-error".
std::string_view TypeName(Type type);

// ISO 9506 DataAccessError codes. kSuccess is never sent; handlers use it to accept an access.
// Codes a peer sends outside the list keep their number.
enum class DataAccessError : int32_t {
  kSuccess = -1,
  kObjectInvalidated = 0,
  kHardwareFault = 1,
  kTemporarilyUnavailable = 2,
  kObjectAccessDenied = 3,
  kObjectUndefined = 4,
  kInvalidAddress = 5,
  kTypeUnsupported = 6,
  kTypeInconsistent = 7,
  kObjectAttributeInconsistent = 8,
  kObjectAccessUnsupported = 9,
  kObjectNonExistent = 10,
  kObjectValueInvalid = 11,
};

// "object-invalidated" ... "object-value-invalid", "success", or "unknown" for other codes.
std::string_view DataAccessErrorName(DataAccessError error);

// Thrown by accessors used on a Value of another type, or with an index out of range.
class ValueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Value {
 public:
  // An empty structure.
  Value();

  static Value Array(std::vector<Value> elements);
  static Value Structure(std::vector<Value> components);
  static Value Boolean(bool value);
  // A bit string of `size` bits, all clear.
  static Value BitString(uint32_t size);
  static Value BitString(asn1::BitString bits);
  // `bits` is the width (1..64, normally 8, 16, 32 or 64) of the variable the value belongs to;
  // the value is cut to it: the low `bits` bits, sign-extended for Integer.
  static Value Integer(int64_t value, uint8_t bits = 64);
  static Value Unsigned(uint64_t value, uint8_t bits = 64);
  static Value Float(float value);
  static Value Double(double value);
  static Value OctetString(std::vector<uint8_t> octets);
  static Value VisibleString(std::string text);
  static Value MmsString(std::string text);  // UTF-8
  // Milliseconds since 1970-01-01T00:00:00Z.
  static Value GeneralizedTime(int64_t ms);
  // The 6-octet form (with days since 1984-01-01) when `with_date`, else the 4-octet form.
  static Value BinaryTime(bool with_date, uint32_t ms_of_day = 0, uint16_t days = 0);
  static Value Bcd(int64_t value);
  static Value Oid(asn1::Oid arcs);
  // Milliseconds since the epoch with the given time quality byte.
  static Value UtcTime(uint64_t ms, uint8_t quality = 0);
  // The 8 wire octets: seconds (4), fraction of a second in 2^-24 units (3), quality (1).
  static Value UtcTimeRaw(const std::array<uint8_t, 8>& octets);
  static Value AccessError(DataAccessError error);

  Type type() const { return type_; }
  bool Is(Type type) const { return type_ == type; }

  // Array and structure.
  size_t ElementCount() const;
  const std::vector<Value>& elements() const;
  std::vector<Value>& elements();
  const Value& element(size_t index) const;  // ValueError when out of range
  Value& element(size_t index);

  // Boolean.
  bool ToBool() const;
  void SetBool(bool value);

  // Integer, unsigned and BCD. ToInt64 of an unsigned above INT64_MAX and ToUint64 of a negative
  // integer reinterpret the 64 bits (two's complement); ToInt32 and ToUint32 keep the low 32 bits.
  // The setters cut the value to the width as the factories do. IntegerBits is 64 for BCD.
  uint8_t IntegerBits() const;
  int64_t ToInt64() const;
  uint64_t ToUint64() const;
  int32_t ToInt32() const;
  uint32_t ToUint32() const;
  void SetInt64(int64_t value);
  void SetUint64(uint64_t value);

  // Floating point: FloatBits is 32 or 64. ToDouble widens a 32-bit value; SetDouble on a 32-bit
  // value rounds to single precision, SetFloat on a 64-bit value widens.
  uint8_t FloatBits() const;
  double ToDouble() const;
  float ToFloat() const;
  void SetDouble(double value);
  void SetFloat(float value);

  // Bit string. Bit 0 is the first bit (the most significant bit of the first octet).
  uint32_t BitSize() const;
  const asn1::BitString& bits() const;
  bool Bit(uint32_t index) const;           // false past the end
  void SetBit(uint32_t index, bool value);  // ValueError past the end
  // Unsigned readings: BitsLe gives bit i the weight 2^i, BitsBe gives the last bit the weight
  // 1, the one before it 2, and so on. Past 32 bits the weights repeat every 32 bits and the sum
  // wraps around.
  uint32_t BitsLe() const;
  uint32_t BitsBe() const;
  // The inverse writes: SetBitsLe stores bit i of the number in bit i, SetBitsBe stores the
  // least significant bit in the last bit and upwards towards the first. Bits the number does
  // not reach (beyond 32) are cleared.
  void SetBitsLe(uint32_t value);
  void SetBitsBe(uint32_t value);

  // Octet string.
  const std::vector<uint8_t>& octets() const;
  void SetOctets(std::vector<uint8_t> octets);

  // Visible string and MMS string.
  const std::string& text() const;
  void SetText(std::string text);

  // UTC time. UtcMs is the seconds times 1000 plus the fraction divided by 16777 (whole
  // milliseconds); SetUtcMs keeps the quality byte.
  uint64_t UtcMs() const;
  uint8_t UtcQuality() const;
  std::array<uint8_t, 8> UtcRaw() const;
  void SetUtcMs(uint64_t ms);
  void SetUtcQuality(uint8_t quality);

  // Binary time. BinaryTimeMs is milliseconds since 1970 for the 6-octet form and the
  // milliseconds of the day for the 4-octet form; SetBinaryTimeMs is its inverse.
  bool BinaryTimeHasDate() const;
  uint32_t BinaryTimeMsOfDay() const;
  uint16_t BinaryTimeDays() const;  // days since 1984-01-01; 0 in the 4-octet form
  uint64_t BinaryTimeMs() const;
  void SetBinaryTimeMs(uint64_t ms);

  // Generalized time, milliseconds since 1970.
  int64_t GeneralizedTimeMs() const;

  const asn1::Oid& oid() const;
  DataAccessError access_error() const;

  // Deep equality: same type and content. Integer widths are not compared; floats compare
  // their width and bit pattern (so a NaN equals the same NaN); a UTC time compares all 8
  // octets.
  friend bool operator==(const Value& a, const Value& b);

 private:
  using Elements = std::vector<Value>;
  // bool: boolean. int64_t: integer, BCD, generalized time, data access error. uint64_t:
  // unsigned, UTC time (the 8 octets, big-endian), binary time (days << 32 | ms of day).
  // double: floating point. Elements: array, structure. asn1::BitString. bytes: octet string.
  // std::string: visible and MMS string. asn1::Oid.
  using Data = std::variant<bool, int64_t, uint64_t, double, Elements, asn1::BitString,
                            std::vector<uint8_t>, std::string, asn1::Oid>;

  Value(Type type, Data data, uint8_t width = 0)
      : type_(type), width_(width), data_(std::move(data)) {}
  void Require(Type type) const;
  template <typename T>
  const T& As() const {
    return std::get<T>(data_);
  }
  template <typename T>
  T& As() {
    return std::get<T>(data_);
  }

  Type type_ = Type::kStructure;
  uint8_t width_ = 0;  // integer/unsigned bits, float bits, binary time octets
  Data data_;
};

// Same type tree: the same types throughout, the same element counts, bit string sizes and
// float widths. String lengths and integer widths are not compared.
bool SameType(const Value& a, const Value& b);

// Writes the text form into `buffer`, cut to `size` - 1 characters and always terminated with a
// NUL (nothing is written when `size` is 0). Returns the number of characters written.
size_t Print(const Value& value, char* buffer, size_t size);
std::string ToString(const Value& value);

// Milliseconds since 1970 from UTC time octets, and back (the quality byte is not part of the
// conversion).
uint64_t UtcOctetsToMs(const std::array<uint8_t, 8>& octets);
std::array<uint8_t, 8> MsToUtcOctets(uint64_t ms, uint8_t quality);

}  // namespace mms
