#include "tavrin_ied/values.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace tavrin_ied {
namespace {

using iec61850::BasicType;
using nlohmann::json;

// A number or a boolean as unsigned 32-bit: true 1, false 0, integers keep their low 32 bits,
// floats are truncated first.
uint32_t Unsigned32(const json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  return static_cast<uint32_t>(static_cast<uint64_t>(TruncatedInt64(value)));
}

// A number or a boolean as a double (booleans only where the caller allows them).
double NumberOrBoolean(const json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  return value.get<double>();
}

void CheckIntegerRange(BasicType type, int64_t n) {
  int64_t low = std::numeric_limits<int32_t>::min();
  int64_t high = std::numeric_limits<int32_t>::max();
  switch (type) {
    case BasicType::kInt8:
      low = -128;
      high = 127;
      break;
    case BasicType::kInt16:
      low = -32768;
      high = 32767;
      break;
    case BasicType::kInt64:
      return;
    default:
      break;
  }
  if (n < low || n > high) throw ConversionError(fmt::format("Value {} is out of range", n));
}

constexpr const char* kCouldNotStore = "The device model could not store this integer";

}  // namespace

uint64_t TruncatedUint64(const json& value) {
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  return static_cast<uint64_t>(TruncatedInt64(value));
}

mms::Value ApplyJson(BasicType type, const mms::Value& current, const json& value) {
  mms::Value out = current;
  switch (current.type()) {
    case mms::Type::kBoolean:
      out.SetBool(value.get<bool>());
      return out;
    case mms::Type::kBitString:
      if (type == BasicType::kCodedEnum) {
        out.SetBitsBe(Unsigned32(value));
      } else {
        out.SetBitsLe(Unsigned32(value));
      }
      return out;
    case mms::Type::kInteger: {
      const int64_t n = TruncatedInt64(value);
      CheckIntegerRange(type, n);
      out.SetInt64(n);
      if (out.ToInt64() != n) throw ConversionError(kCouldNotStore);
      return out;
    }
    case mms::Type::kUnsigned: {
      const uint32_t n = Unsigned32(value);
      if ((type == BasicType::kInt8U && n > 255) || (type == BasicType::kInt16U && n > 65535)) {
        throw ConversionError("Value is out of range");
      }
      out.SetUint64(n);
      if (out.ToUint64() != n) throw ConversionError(kCouldNotStore);
      return out;
    }
    case mms::Type::kFloat:
      if (type == BasicType::kFloat32) {
        out.SetFloat(static_cast<float>(NumberOrBoolean(value)));
      } else {
        out.SetDouble(value.get<double>());
      }
      return out;
    case mms::Type::kVisibleString:
      out.SetText(value.get<std::string>());
      return out;
    case mms::Type::kUtcTime:
      out.SetUtcMs(TruncatedUint64(value));
      out.SetUtcQuality(kTimeQuality);
      return out;
    default:
      throw ConversionError("Unsupported scalar type");
  }
}

json ToJson(BasicType type, const mms::Value& value) {
  switch (value.type()) {
    case mms::Type::kBoolean:
      return value.ToBool();
    case mms::Type::kBitString:
      return type == BasicType::kCodedEnum ? value.BitsBe() : value.BitsLe();
    case mms::Type::kInteger:
      return value.ToInt64();
    case mms::Type::kUnsigned:
      return value.ToUint32();
    case mms::Type::kFloat:
      return value.ToDouble();
    case mms::Type::kVisibleString:
      return value.text();
    case mms::Type::kUtcTime:
      return value.UtcMs();
    default:
      return nullptr;
  }
}

}  // namespace tavrin_ied
