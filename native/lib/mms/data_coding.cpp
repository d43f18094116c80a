#include "mms/data_coding.h"

#include <fmt/format.h>

#include <bit>
#include <limits>

#include "mms/time_text.h"

namespace mms {

namespace {

using asn1::Context;
using asn1::Element;
using asn1::Reader;

// Context tags of the Data CHOICE.
enum DataTag : uint32_t {
  kArrayTag = 1,
  kStructureTag = 2,
  kBooleanTag = 3,
  kBitStringTag = 4,
  kIntegerTag = 5,
  kUnsignedTag = 6,
  kFloatTag = 7,
  kOctetStringTag = 9,
  kVisibleStringTag = 10,
  kGeneralizedTimeTag = 11,
  kBinaryTimeTag = 12,
  kBcdTag = 13,
  kBooleanArrayTag = 14,
  kOidTag = 15,
  kMmsStringTag = 16,
  kUtcTimeTag = 17,
};

// TypeDescription uses the same numbers for the same types.
uint32_t TagOf(Type type) {
  switch (type) {
    case Type::kArray:
      return kArrayTag;
    case Type::kStructure:
      return kStructureTag;
    case Type::kBoolean:
      return kBooleanTag;
    case Type::kBitString:
      return kBitStringTag;
    case Type::kInteger:
      return kIntegerTag;
    case Type::kUnsigned:
      return kUnsignedTag;
    case Type::kFloat:
      return kFloatTag;
    case Type::kOctetString:
      return kOctetStringTag;
    case Type::kVisibleString:
      return kVisibleStringTag;
    case Type::kGeneralizedTime:
      return kGeneralizedTimeTag;
    case Type::kBinaryTime:
      return kBinaryTimeTag;
    case Type::kBcd:
      return kBcdTag;
    case Type::kOid:
      return kOidTag;
    case Type::kMmsString:
      return kMmsStringTag;
    case Type::kUtcTime:
      return kUtcTimeTag;
    case Type::kDataAccessError:
      break;
  }
  throw ValueError("a data access error is not MMS Data");
}

// Exponent widths of the FloatingPoint octet string's first octet.
constexpr uint8_t kFloat32ExponentWidth = 8;
constexpr uint8_t kFloat64ExponentWidth = 11;

uint8_t SmallestWidth(int64_t value) {
  if (value >= -128 && value <= 127) return 8;
  if (value >= -32768 && value <= 32767) return 16;
  if (value >= std::numeric_limits<int32_t>::min() &&
      value <= std::numeric_limits<int32_t>::max()) {
    return 32;
  }
  return 64;
}

uint8_t SmallestWidth(uint64_t value) {
  if (value <= 0xff) return 8;
  if (value <= 0xffff) return 16;
  if (value <= 0xffffffff) return 32;
  return 64;
}

void RequirePrimitive(const Element& element) {
  if (element.tag.constructed) {
    Reader::Fail(fmt::format("{} must be primitive", asn1::TagText(element.tag)), element.offset);
  }
}

void RequireNesting(int nesting_left, const Element& element) {
  if (nesting_left <= 0) Reader::Fail("MMS data nested too deeply", element.offset);
}

Value DecodeFloat(const Element& element) {
  RequirePrimitive(element);
  const auto c = element.content;
  if (c.size() == 5 && c[0] == kFloat32ExponentWidth) {
    const uint32_t bits =
        (uint32_t{c[1]} << 24) | (uint32_t{c[2]} << 16) | (uint32_t{c[3]} << 8) | c[4];
    return Value::Float(std::bit_cast<float>(bits));
  }
  if (c.size() == 9 && c[0] == kFloat64ExponentWidth) {
    uint64_t bits = 0;
    for (size_t i = 1; i < 9; ++i) bits = (bits << 8) | c[i];
    return Value::Double(std::bit_cast<double>(bits));
  }
  Reader::Fail("floating point is neither the 32-bit nor the 64-bit IEEE 754 form", element.offset);
}

Value DecodeBinaryTime(const Element& element) {
  RequirePrimitive(element);
  const auto c = element.content;
  if (c.size() != 4 && c.size() != 6) {
    Reader::Fail("binary time must be 4 or 6 octets", element.offset);
  }
  const uint32_t ms =
      (uint32_t{c[0]} << 24) | (uint32_t{c[1]} << 16) | (uint32_t{c[2]} << 8) | c[3];
  if (c.size() == 4) return Value::BinaryTime(false, ms);
  return Value::BinaryTime(true, ms, static_cast<uint16_t>((c[4] << 8) | c[5]));
}

Value DecodeDataAt(const Reader& reader, const Element& element, int nesting_left) {
  if (element.tag.tag_class != asn1::TagClass::kContext) {
    Reader::Fail(fmt::format("{} is not MMS Data", asn1::TagText(element.tag)), element.offset);
  }
  switch (element.tag.number) {
    case kArrayTag:
    case kStructureTag: {
      RequireNesting(nesting_left, element);
      Reader children = reader.Enter(element);
      std::vector<Value> elements;
      while (!children.AtEnd()) {
        const Element child = children.Read();
        elements.push_back(DecodeDataAt(children, child, nesting_left - 1));
      }
      return element.tag.number == kArrayTag ? Value::Array(std::move(elements))
                                             : Value::Structure(std::move(elements));
    }
    case kBooleanTag:
      return Value::Boolean(asn1::DecodeBoolean(element));
    case kBitStringTag:
      return Value::BitString(asn1::DecodeBitString(element));
    case kIntegerTag: {
      const int64_t value = asn1::DecodeInteger(element);
      return Value::Integer(value, SmallestWidth(value));
    }
    case kUnsignedTag: {
      const uint64_t value = asn1::DecodeUnsigned(element);
      return Value::Unsigned(value, SmallestWidth(value));
    }
    case kFloatTag:
      return DecodeFloat(element);
    case kOctetStringTag:
      return Value::OctetString(asn1::DecodeOctetString(element));
    case kVisibleStringTag:
      return Value::VisibleString(asn1::DecodeString(element));
    case kMmsStringTag:
      return Value::MmsString(asn1::DecodeString(element));
    case kGeneralizedTimeTag: {
      const auto ms = ParseGeneralizedTime(asn1::DecodeString(element));
      if (!ms) Reader::Fail("generalized time is not a valid time", element.offset);
      return Value::GeneralizedTime(*ms);
    }
    case kBinaryTimeTag:
      return DecodeBinaryTime(element);
    case kBcdTag:
      return Value::Bcd(asn1::DecodeInteger(element));
    case kOidTag:
      return Value::Oid(asn1::DecodeOid(element));
    case kUtcTimeTag: {
      RequirePrimitive(element);
      if (element.content.size() != 8) Reader::Fail("UTC time must be 8 octets", element.offset);
      std::array<uint8_t, 8> octets{};
      std::copy(element.content.begin(), element.content.end(), octets.begin());
      return Value::UtcTimeRaw(octets);
    }
    case kBooleanArrayTag:
      Reader::Fail("boolean arrays are not supported", element.offset);
    default:
      Reader::Fail(fmt::format("{} is not MMS Data", asn1::TagText(element.tag)), element.offset);
  }
}

// --- type descriptions ---

// Tags inside the array and structure descriptions.
constexpr uint32_t kPackedTag = 0;
constexpr uint32_t kElementCountTag = 1;
constexpr uint32_t kElementTypeTag = 2;
constexpr uint32_t kComponentsTag = 1;
constexpr uint32_t kComponentNameTag = 0;
constexpr uint32_t kComponentTypeTag = 1;

TypeSpec DecodeTypeAt(const Reader& reader, const Element& element, int nesting_left);

// A TypeSpecification: only the typeDescription alternative (named types are not used by the
// stack's peers). `wrapper` is the explicit tag around it.
TypeSpec DecodeTypeSpecification(const Reader& reader, const Element& wrapper, int nesting_left) {
  Reader inner = reader.Enter(wrapper);
  const Element choice = inner.Read();
  inner.ExpectEnd();
  if (choice.tag == Context(0, true)) {
    Reader::Fail("named types are not supported", choice.offset);
  }
  return DecodeTypeAt(inner, choice, nesting_left);
}

int32_t DecodeSize(const Element& element, int64_t min, int64_t max) {
  return static_cast<int32_t>(asn1::DecodeIntegerIn(element, min, max, "type size"));
}

TypeSpec DecodeTypeAt(const Reader& reader, const Element& element, int nesting_left) {
  if (element.tag.tag_class != asn1::TagClass::kContext) {
    Reader::Fail(fmt::format("{} is not an MMS type description", asn1::TagText(element.tag)),
                 element.offset);
  }
  constexpr int64_t kInt32Min = std::numeric_limits<int32_t>::min();
  constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();
  switch (element.tag.number) {
    case kArrayTag: {
      RequireNesting(nesting_left, element);
      Reader fields = reader.Enter(element);
      if (auto packed = fields.ReadIf(Context(kPackedTag))) asn1::DecodeBoolean(*packed);
      const auto count = static_cast<uint32_t>(asn1::DecodeIntegerIn(
          fields.Read(Context(kElementCountTag)), 0, 0xffffffff, "array element count"));
      TypeSpec element_type = DecodeTypeSpecification(
          fields, fields.Read(Context(kElementTypeTag, true)), nesting_left - 1);
      fields.ExpectEnd();
      return TypeSpec::Array(count, std::move(element_type));
    }
    case kStructureTag: {
      RequireNesting(nesting_left, element);
      Reader fields = reader.Enter(element);
      if (auto packed = fields.ReadIf(Context(kPackedTag))) asn1::DecodeBoolean(*packed);
      Reader list = fields.Enter(fields.Read(Context(kComponentsTag, true)));
      fields.ExpectEnd();
      std::vector<TypeSpec> components;
      while (!list.AtEnd()) {
        Reader component = list.Enter(list.Read(asn1::kSequenceTag));
        std::string name;
        if (auto name_element = component.ReadIf(Context(kComponentNameTag))) {
          name = asn1::DecodeString(*name_element);
        }
        TypeSpec type = DecodeTypeSpecification(
            component, component.Read(Context(kComponentTypeTag, true)), nesting_left - 1);
        component.ExpectEnd();
        type.name = std::move(name);
        components.push_back(std::move(type));
      }
      return TypeSpec::Structure(std::move(components));
    }
    case kBooleanTag:
    case kGeneralizedTimeTag:
    case kOidTag:
    case kUtcTimeTag: {
      asn1::DecodeNull(element);
      const Type type = element.tag.number == kBooleanTag           ? Type::kBoolean
                        : element.tag.number == kGeneralizedTimeTag ? Type::kGeneralizedTime
                        : element.tag.number == kOidTag             ? Type::kOid
                                                                    : Type::kUtcTime;
      return TypeSpec::Basic(type);
    }
    case kBitStringTag:
      return TypeSpec::Basic(Type::kBitString, DecodeSize(element, kInt32Min, kInt32Max));
    case kOctetStringTag:
      return TypeSpec::Basic(Type::kOctetString, DecodeSize(element, kInt32Min, kInt32Max));
    case kVisibleStringTag:
      return TypeSpec::Basic(Type::kVisibleString, DecodeSize(element, kInt32Min, kInt32Max));
    case kMmsStringTag:
      return TypeSpec::Basic(Type::kMmsString, DecodeSize(element, kInt32Min, kInt32Max));
    case kIntegerTag:
      return TypeSpec::Basic(Type::kInteger, DecodeSize(element, 0, 255));
    case kUnsignedTag:
      return TypeSpec::Basic(Type::kUnsigned, DecodeSize(element, 0, 255));
    case kBcdTag:
      return TypeSpec::Basic(Type::kBcd, DecodeSize(element, 0, 255));
    case kFloatTag: {
      Reader fields = reader.Enter(element);
      const int32_t format_width = DecodeSize(fields.Read(asn1::kIntegerTag), 0, 255);
      const int32_t exponent_width = DecodeSize(fields.Read(asn1::kIntegerTag), 0, 255);
      fields.ExpectEnd();
      if (!(format_width == 32 && exponent_width == kFloat32ExponentWidth) &&
          !(format_width == 64 && exponent_width == kFloat64ExponentWidth)) {
        Reader::Fail(fmt::format("floating point of format width {} and exponent width {} is "
                                 "not supported",
                                 format_width, exponent_width),
                     element.offset);
      }
      return TypeSpec::Basic(Type::kFloat, format_width);
    }
    case kBinaryTimeTag:
      return TypeSpec::Basic(Type::kBinaryTime, asn1::DecodeBoolean(element) ? 6 : 4);
    default:
      Reader::Fail(fmt::format("{} is not an MMS type description", asn1::TagText(element.tag)),
                   element.offset);
  }
}

}  // namespace

asn1::Limits ReaderLimits(int max_nesting) { return asn1::Limits{4 * max_nesting + 16}; }

void EncodeData(asn1::Writer& w, const Value& value) {
  const asn1::Tag tag = Context(TagOf(value.type()));
  switch (value.type()) {
    case Type::kArray:
    case Type::kStructure:
      w.Constructed(tag, [&] {
        for (const Value& element : value.elements()) EncodeData(w, element);
      });
      break;
    case Type::kBoolean:
      w.Boolean(tag, value.ToBool());
      break;
    case Type::kBitString:
      w.BitString(tag, value.bits());
      break;
    case Type::kInteger:
    case Type::kBcd:
      w.Integer(tag, value.ToInt64());
      break;
    case Type::kUnsigned:
      w.Unsigned(tag, value.ToUint64());
      break;
    case Type::kFloat: {
      std::vector<uint8_t> octets;
      if (value.FloatBits() == 32) {
        const auto bits = std::bit_cast<uint32_t>(value.ToFloat());
        octets = {kFloat32ExponentWidth, static_cast<uint8_t>(bits >> 24),
                  static_cast<uint8_t>(bits >> 16), static_cast<uint8_t>(bits >> 8),
                  static_cast<uint8_t>(bits)};
      } else {
        const auto bits = std::bit_cast<uint64_t>(value.ToDouble());
        octets.push_back(kFloat64ExponentWidth);
        for (int i = 7; i >= 0; --i) octets.push_back(static_cast<uint8_t>(bits >> (8 * i)));
      }
      w.OctetString(tag, octets);
      break;
    }
    case Type::kOctetString:
      w.OctetString(tag, value.octets());
      break;
    case Type::kVisibleString:
    case Type::kMmsString:
      w.String(tag, value.text());
      break;
    case Type::kGeneralizedTime:
      w.String(tag, GeneralizedTimeText(value.GeneralizedTimeMs()));
      break;
    case Type::kBinaryTime: {
      const uint32_t ms = value.BinaryTimeMsOfDay();
      std::vector<uint8_t> octets = {static_cast<uint8_t>(ms >> 24), static_cast<uint8_t>(ms >> 16),
                                     static_cast<uint8_t>(ms >> 8), static_cast<uint8_t>(ms)};
      if (value.BinaryTimeHasDate()) {
        const uint16_t days = value.BinaryTimeDays();
        octets.push_back(static_cast<uint8_t>(days >> 8));
        octets.push_back(static_cast<uint8_t>(days));
      }
      w.OctetString(tag, octets);
      break;
    }
    case Type::kOid:
      w.Oid(tag, value.oid());
      break;
    case Type::kUtcTime: {
      const auto octets = value.UtcRaw();
      w.OctetString(tag, octets);
      break;
    }
    case Type::kDataAccessError:
      break;  // TagOf has thrown
  }
}

Value DecodeData(const asn1::Reader& reader, const asn1::Element& element, int max_nesting) {
  return DecodeDataAt(reader, element, max_nesting);
}

void EncodeAccessResult(asn1::Writer& w, const Value& value) {
  if (value.Is(Type::kDataAccessError)) {
    w.Integer(Context(0), static_cast<int32_t>(value.access_error()));
  } else {
    EncodeData(w, value);
  }
}

Value DecodeAccessResult(const asn1::Reader& reader, const asn1::Element& element,
                         int max_nesting) {
  if (element.tag == Context(0)) {
    return Value::AccessError(static_cast<DataAccessError>(asn1::DecodeIntegerIn(
        element, 0, std::numeric_limits<int32_t>::max(), "data access error")));
  }
  return DecodeDataAt(reader, element, max_nesting);
}

std::vector<uint8_t> EncodeDataBytes(const Value& value) {
  asn1::Writer w;
  EncodeData(w, value);
  return w.Take();
}

Value DecodeDataBytes(std::span<const uint8_t> bytes, int max_nesting) {
  Reader reader(bytes, ReaderLimits(max_nesting));
  const Element element = reader.Read();
  Value value = DecodeDataAt(reader, element, max_nesting);
  reader.ExpectEnd();
  return value;
}

void EncodeTypeDescription(asn1::Writer& w, const TypeSpec& spec) {
  const asn1::Tag tag = Context(TagOf(spec.type));
  switch (spec.type) {
    case Type::kArray:
      w.Constructed(tag, [&] {
        w.Unsigned(Context(kElementCountTag), spec.element_count);
        w.Constructed(Context(kElementTypeTag, true),
                      [&] { EncodeTypeDescription(w, spec.element()); });
      });
      break;
    case Type::kStructure:
      w.Constructed(tag, [&] {
        w.Constructed(Context(kComponentsTag, true), [&] {
          for (const TypeSpec& component : spec.children) {
            w.Constructed(asn1::kSequenceTag, [&] {
              if (!component.name.empty()) w.String(Context(kComponentNameTag), component.name);
              w.Constructed(Context(kComponentTypeTag, true),
                            [&] { EncodeTypeDescription(w, component); });
            });
          }
        });
      });
      break;
    case Type::kBoolean:
    case Type::kGeneralizedTime:
    case Type::kOid:
    case Type::kUtcTime:
      w.Null(tag);
      break;
    case Type::kBitString:
    case Type::kOctetString:
    case Type::kVisibleString:
    case Type::kMmsString:
    case Type::kInteger:
    case Type::kUnsigned:
    case Type::kBcd:
      w.Integer(tag, spec.size);
      break;
    case Type::kFloat:
      w.Constructed(tag, [&] {
        const bool wide = spec.size == 64;
        w.Unsigned(asn1::kIntegerTag, wide ? 64 : 32);
        w.Unsigned(asn1::kIntegerTag, wide ? kFloat64ExponentWidth : kFloat32ExponentWidth);
      });
      break;
    case Type::kBinaryTime:
      w.Boolean(tag, spec.size == 6);
      break;
    case Type::kDataAccessError:
      break;  // TagOf has thrown
  }
}

TypeSpec DecodeTypeDescription(const asn1::Reader& reader, const asn1::Element& element,
                               int max_nesting) {
  return DecodeTypeAt(reader, element, max_nesting);
}

}  // namespace mms
