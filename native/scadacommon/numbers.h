// Number conversions and texts of the protocol workers. Every double → integer conversion
// saturates at the target's range and maps NaN to 0, so a wild value never wraps around.
#pragma once

#include <cstdint>
#include <string>

namespace scadacommon {

enum class Rounding {
  kTowardZero,        // drop the fraction
  kHalfAwayFromZero,  // nearest integer, halves away from zero
};

int32_t SaturatingInt32(double value, Rounding rounding);
int64_t SaturatingInt64(double value, Rounding rounding);
uint16_t SaturatingUint16(double value, Rounding rounding);
int16_t SaturatingInt16(double value, Rounding rounding);
uint32_t SaturatingUint32(double value, Rounding rounding);

// printf's "%.6g" and "%.7g": 1.23457e+06, 12.5, -3.
std::string FormatG6(double value);
std::string FormatG7(double value);

}  // namespace scadacommon
