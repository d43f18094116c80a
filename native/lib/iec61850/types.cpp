#include "iec61850/types.h"

#include <array>
#include <cstring>

namespace iec61850 {
namespace {

constexpr std::array<std::string_view, kFcCount> kFcNames = {
    "ST", "MX", "SP", "SV", "CF", "DC", "SG", "SE", "SR", "OR",
    "BL", "EX", "CO", "US", "MS", "RP", "BR", "LG", "GO",
};

struct TypeRow {
  BasicType type;
  std::string_view name;
  InitialKind initial;
};

// Indexed by the type number; 26 is the gap.
constexpr std::array<TypeRow, 33> kTypes = {{
    {BasicType::kBoolean, "BOOLEAN", InitialKind::kBoolean},
    {BasicType::kInt8, "INT8", InitialKind::kInteger},
    {BasicType::kInt16, "INT16", InitialKind::kInteger},
    {BasicType::kInt32, "INT32", InitialKind::kInteger},
    {BasicType::kInt64, "INT64", InitialKind::kInteger},
    {BasicType::kInt128, "INT128", InitialKind::kInteger},
    {BasicType::kInt8U, "INT8U", InitialKind::kInteger},
    {BasicType::kInt16U, "INT16U", InitialKind::kInteger},
    {BasicType::kInt24U, "INT24U", InitialKind::kInteger},
    {BasicType::kInt32U, "INT32U", InitialKind::kInteger},
    {BasicType::kFloat32, "FLOAT32", InitialKind::kFloat},
    {BasicType::kFloat64, "FLOAT64", InitialKind::kFloat},
    {BasicType::kEnum, "Enum", InitialKind::kInteger},
    {BasicType::kOctet64, "Octet64", InitialKind::kNone},
    {BasicType::kOctet6, "Octet6", InitialKind::kNone},
    {BasicType::kOctet8, "Octet8", InitialKind::kNone},
    {BasicType::kVisString32, "VisString32", InitialKind::kText},
    {BasicType::kVisString64, "VisString64", InitialKind::kText},
    {BasicType::kVisString65, "VisString65", InitialKind::kText},
    {BasicType::kVisString129, "VisString129", InitialKind::kText},
    {BasicType::kVisString255, "VisString255", InitialKind::kText},
    {BasicType::kUnicode255, "Unicode255", InitialKind::kText},
    {BasicType::kTimestamp, "Timestamp", InitialKind::kNone},
    {BasicType::kQuality, "Quality", InitialKind::kNone},
    {BasicType::kCheck, "Check", InitialKind::kNone},
    {BasicType::kCodedEnum, "Dbpos/Tcmd", InitialKind::kNone},
    {BasicType::kStruct, "", InitialKind::kNone},  // 26: no type
    {BasicType::kStruct, "Struct", InitialKind::kNone},
    {BasicType::kEntryTime, "EntryTime", InitialKind::kNone},
    {BasicType::kPhyComAddr, "PhyComAddr", InitialKind::kNone},
    {BasicType::kCurrency, "Currency", InitialKind::kText},
    {BasicType::kOptFlds, "OptFlds", InitialKind::kInteger},
    {BasicType::kTrgOps, "TrgOps", InitialKind::kInteger},
}};

constexpr int kNoType = 26;

}  // namespace

std::string_view FcName(Fc fc) { return kFcNames.at(static_cast<size_t>(fc)); }

std::optional<Fc> FcFromName(std::string_view text) {
  for (size_t i = 0; i < kFcNames.size(); ++i) {
    if (kFcNames[i] == text) return static_cast<Fc>(i);
  }
  return std::nullopt;
}

std::optional<Fc> FcFromNumber(int64_t number) {
  if (number < 0 || number >= kFcCount) return std::nullopt;
  return static_cast<Fc>(number);
}

std::string_view BasicTypeName(BasicType type) { return kTypes.at(static_cast<size_t>(type)).name; }

std::optional<BasicType> BasicTypeFromNumber(int64_t number) {
  if (number < 0 || number >= static_cast<int64_t>(kTypes.size()) || number == kNoType) {
    return std::nullopt;
  }
  return kTypes[static_cast<size_t>(number)].type;
}

InitialKind InitialKindOf(BasicType type) { return kTypes.at(static_cast<size_t>(type)).initial; }

mms::TypeSpec MmsTypeOf(BasicType type) {
  using mms::Type;
  using mms::TypeSpec;
  switch (type) {
    case BasicType::kBoolean:
      return TypeSpec::Basic(Type::kBoolean);
    case BasicType::kInt8:
    case BasicType::kEnum:
      return TypeSpec::Basic(Type::kInteger, 8);
    case BasicType::kInt16:
      return TypeSpec::Basic(Type::kInteger, 16);
    case BasicType::kInt32:
      return TypeSpec::Basic(Type::kInteger, 32);
    case BasicType::kInt64:
    case BasicType::kInt128:
      return TypeSpec::Basic(Type::kInteger, 64);
    case BasicType::kInt8U:
      return TypeSpec::Basic(Type::kUnsigned, 8);
    case BasicType::kInt16U:
      return TypeSpec::Basic(Type::kUnsigned, 16);
    case BasicType::kInt24U:
      return TypeSpec::Basic(Type::kUnsigned, 24);
    case BasicType::kInt32U:
      return TypeSpec::Basic(Type::kUnsigned, 32);
    case BasicType::kFloat32:
      return TypeSpec::Basic(Type::kFloat, 32);
    case BasicType::kFloat64:
      return TypeSpec::Basic(Type::kFloat, 64);
    case BasicType::kOctet64:
      return TypeSpec::Basic(Type::kOctetString, -64);
    case BasicType::kOctet6:
      return TypeSpec::Basic(Type::kOctetString, 6);
    case BasicType::kOctet8:
      return TypeSpec::Basic(Type::kOctetString, 8);
    case BasicType::kVisString32:
      return TypeSpec::Basic(Type::kVisibleString, -32);
    case BasicType::kVisString64:
      return TypeSpec::Basic(Type::kVisibleString, -64);
    case BasicType::kVisString65:
      return TypeSpec::Basic(Type::kVisibleString, -65);
    case BasicType::kVisString129:
      return TypeSpec::Basic(Type::kVisibleString, -129);
    case BasicType::kVisString255:
      return TypeSpec::Basic(Type::kVisibleString, -255);
    case BasicType::kUnicode255:
      return TypeSpec::Basic(Type::kMmsString, -255);
    case BasicType::kTimestamp:
      return TypeSpec::Basic(Type::kUtcTime);
    case BasicType::kQuality:
      return TypeSpec::Basic(Type::kBitString, 13);
    case BasicType::kCheck:
    case BasicType::kCodedEnum:
      return TypeSpec::Basic(Type::kBitString, 2);
    case BasicType::kStruct:
      return TypeSpec::Structure({});
    case BasicType::kEntryTime:
      return TypeSpec::Basic(Type::kBinaryTime, 6);
    case BasicType::kPhyComAddr:
      return TypeSpec::Structure({
          TypeSpec::Basic(Type::kOctetString, 6, "Addr"),
          TypeSpec::Basic(Type::kUnsigned, 8, "PRIORITY"),
          TypeSpec::Basic(Type::kUnsigned, 16, "VID"),
          TypeSpec::Basic(Type::kUnsigned, 16, "APPID"),
      });
    case BasicType::kCurrency:
      return TypeSpec::Basic(Type::kVisibleString, -3);
    case BasicType::kOptFlds:
      return TypeSpec::Basic(Type::kBitString, 10);
    case BasicType::kTrgOps:
      return TypeSpec::Basic(Type::kBitString, 6);
  }
  return TypeSpec::Structure({});
}

mms::Value DefaultValueOf(BasicType type) { return mms::DefaultValue(MmsTypeOf(type)); }

mms::Value OptionBits(uint32_t size, uint32_t sum) {
  mms::Value bits = mms::Value::BitString(size);
  for (uint32_t k = 0; k + 1 < size && k < 32; ++k) {
    if ((sum >> k) & 1u) bits.SetBit(k + 1, true);
  }
  return bits;
}

uint32_t OptionSum(const mms::Value& bits) {
  uint32_t sum = 0;
  for (uint32_t k = 0; k + 1 < bits.BitSize() && k < 32; ++k) {
    if (bits.Bit(k + 1)) sum |= 1u << k;
  }
  return sum;
}

bool IsValidName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f || std::strchr("(){}$./;\"", c) != nullptr) return false;
  }
  return true;
}

}  // namespace iec61850
