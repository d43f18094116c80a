// Type descriptions of MMS variables (the TypeDescription of GetVariableAccessAttributes).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mms/value.h"

namespace mms {

// One node of a type tree. A structure's children are its components, in order, each with its
// component name; an array has exactly one child, the element type, and `element_count`.
//
// `size` by type:
//   bit string, octet string, visible string, MMS string: the length in bits, octets or
//     characters; a negative size means "variable, at most -size"
//   integer, unsigned: the width in bits (8, 16, 32, 64)
//   floating point: the format width, 32 or 64
//   binary time: 6 with a date, 4 without
//   BCD: the number of digits
//   everything else: 0
struct TypeSpec {
  Type type = Type::kStructure;
  std::string name;  // component name within the parent structure; empty otherwise
  int32_t size = 0;
  uint32_t element_count = 0;  // arrays only
  std::vector<TypeSpec> children;

  static TypeSpec Basic(Type type, int32_t size = 0, std::string name = {});
  static TypeSpec Structure(std::vector<TypeSpec> components, std::string name = {});
  static TypeSpec Array(uint32_t element_count, TypeSpec element, std::string name = {});

  // The element type of an array; ValueError for any other type.
  const TypeSpec& element() const;
  // The component called `name`, or nullptr (structures only; nullptr for other types).
  const TypeSpec* Component(std::string_view name) const;

  friend bool operator==(const TypeSpec&, const TypeSpec&) = default;
};

// The initial value of a variable of this type: false, 0, 0.0, empty strings (fixed-size octet
// strings get that many zero octets), bit strings of |size| clear bits, times at 0, arrays of
// element_count default elements. Throws ValueError for a data-access-error type or an array
// without an element type.
Value DefaultValue(const TypeSpec& spec);

// True when `value` may be stored in a variable of this type: the same type tree, bit strings of
// exactly `size` bits (at most -size when negative), strings and octet strings no longer than
// |size| (any length when 0), integers within the width, BCD within the digits, floats and
// binary times of the same width, arrays with element_count elements.
bool Conforms(const Value& value, const TypeSpec& spec);

}  // namespace mms
