#include "mms/type_description.h"

#include <fmt/format.h>

#include <cstdlib>

namespace mms {

namespace {

uint8_t Width(int32_t size) { return size >= 1 && size <= 64 ? static_cast<uint8_t>(size) : 32; }

bool FitsLength(size_t length, int32_t size) {
  return size == 0 || length <= static_cast<size_t>(std::abs(static_cast<int64_t>(size)));
}

}  // namespace

TypeSpec TypeSpec::Basic(Type type, int32_t size, std::string name) {
  TypeSpec spec;
  spec.type = type;
  spec.size = size;
  spec.name = std::move(name);
  return spec;
}

TypeSpec TypeSpec::Structure(std::vector<TypeSpec> components, std::string name) {
  TypeSpec spec;
  spec.type = Type::kStructure;
  spec.name = std::move(name);
  spec.children = std::move(components);
  return spec;
}

TypeSpec TypeSpec::Array(uint32_t element_count, TypeSpec element, std::string name) {
  TypeSpec spec;
  spec.type = Type::kArray;
  spec.name = std::move(name);
  spec.element_count = element_count;
  spec.children.push_back(std::move(element));
  return spec;
}

const TypeSpec& TypeSpec::element() const {
  if (type != Type::kArray || children.size() != 1) {
    throw ValueError("type description has no array element type");
  }
  return children[0];
}

const TypeSpec* TypeSpec::Component(std::string_view component) const {
  if (type != Type::kStructure) return nullptr;
  for (const TypeSpec& child : children) {
    if (child.name == component) return &child;
  }
  return nullptr;
}

Value DefaultValue(const TypeSpec& spec) {
  switch (spec.type) {
    case Type::kArray: {
      const TypeSpec& element = spec.element();
      std::vector<Value> elements;
      elements.reserve(spec.element_count);
      for (uint32_t i = 0; i < spec.element_count; ++i) elements.push_back(DefaultValue(element));
      return Value::Array(std::move(elements));
    }
    case Type::kStructure: {
      std::vector<Value> components;
      components.reserve(spec.children.size());
      for (const TypeSpec& child : spec.children) components.push_back(DefaultValue(child));
      return Value::Structure(std::move(components));
    }
    case Type::kBoolean:
      return Value::Boolean(false);
    case Type::kBitString:
      return Value::BitString(static_cast<uint32_t>(std::abs(static_cast<int64_t>(spec.size))));
    case Type::kInteger:
      return Value::Integer(0, Width(spec.size));
    case Type::kUnsigned:
      return Value::Unsigned(0, Width(spec.size));
    case Type::kFloat:
      return spec.size == 64 ? Value::Double(0) : Value::Float(0);
    case Type::kOctetString:
      return Value::OctetString(std::vector<uint8_t>(spec.size > 0 ? spec.size : 0, 0));
    case Type::kVisibleString:
      return Value::VisibleString("");
    case Type::kMmsString:
      return Value::MmsString("");
    case Type::kGeneralizedTime:
      return Value::GeneralizedTime(0);
    case Type::kBinaryTime:
      return Value::BinaryTime(spec.size == 6);
    case Type::kBcd:
      return Value::Bcd(0);
    case Type::kOid:
      return Value::Oid({0, 0});
    case Type::kUtcTime:
      return Value::UtcTime(0);
    case Type::kDataAccessError:
      break;
  }
  throw ValueError(fmt::format("no value for the type {}", TypeName(spec.type)));
}

bool Conforms(const Value& value, const TypeSpec& spec) {
  if (value.type() != spec.type) return false;
  switch (spec.type) {
    case Type::kArray: {
      if (spec.children.size() != 1 || value.ElementCount() != spec.element_count) return false;
      for (const Value& element : value.elements()) {
        if (!Conforms(element, spec.children[0])) return false;
      }
      return true;
    }
    case Type::kStructure: {
      const auto& components = value.elements();
      if (components.size() != spec.children.size()) return false;
      for (size_t i = 0; i < components.size(); ++i) {
        if (!Conforms(components[i], spec.children[i])) return false;
      }
      return true;
    }
    case Type::kBitString:
      return spec.size >= 0 ? value.BitSize() == static_cast<uint32_t>(spec.size)
                            : value.BitSize() <= static_cast<uint32_t>(-int64_t{spec.size});
    case Type::kInteger: {
      const uint8_t width = Width(spec.size);
      if (width == 64) return true;
      const int64_t v = value.ToInt64();
      return v >= -(int64_t{1} << (width - 1)) && v < (int64_t{1} << (width - 1));
    }
    case Type::kUnsigned: {
      const uint8_t width = Width(spec.size);
      return width == 64 || value.ToUint64() < (uint64_t{1} << width);
    }
    case Type::kBcd: {
      const int64_t v = value.ToInt64();
      if (v < 0) return false;
      if (spec.size <= 0 || spec.size >= 19) return true;
      int64_t limit = 1;
      for (int32_t i = 0; i < spec.size; ++i) limit *= 10;
      return v < limit;
    }
    case Type::kFloat:
      return value.FloatBits() == (spec.size == 64 ? 64 : 32);
    case Type::kOctetString:
      return FitsLength(value.octets().size(), spec.size);
    case Type::kVisibleString:
    case Type::kMmsString:
      return FitsLength(value.text().size(), spec.size);
    case Type::kBinaryTime:
      return value.BinaryTimeHasDate() == (spec.size == 6);
    default:
      return true;
  }
}

}  // namespace mms
