// Pieces shared between the package's own files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pyjson/value.h"

namespace pyjson::detail {

// A finite nonzero double as digits * 10^exponent, with the fewest digits that read back to
// it (the nearest such when several qualify) and no trailing zeros in digits. Zero gives
// {0, 0}; the sign is ignored.
struct Decimal {
  uint64_t digits;
  int exponent;
};
Decimal ShortestDecimal(double f);

// Appends the object in the given style; throws like AppendValue.
std::string& AppendObject(std::string& dst, const Object& o, const Style& style);

// The parser's way to an object's key index: it indexes a large object's members while it
// reads them, to find repeated keys, and the object takes that index as its own.
struct ObjectAccess {
  using Index = Object::Index;
  // Makes the object of entries with the given index over them (or none, when it is small).
  static ObjectPtr Adopt(std::vector<Object::Entry> entries, Index index);
  // Gives an empty object the entries (keys must be unique), indexed when needed.
  static void Fill(Object& o, std::vector<Object::Entry> entries);
};

}  // namespace pyjson::detail
