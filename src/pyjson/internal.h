// Pieces shared between the package's own files.
#pragma once

#include <cstdint>
#include <string>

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

}  // namespace pyjson::detail
