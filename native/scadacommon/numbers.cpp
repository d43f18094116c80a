#include "scadacommon/numbers.h"

#include <cmath>
#include <cstdio>
#include <limits>

namespace scadacommon {
namespace {

template <typename T>
T Saturate(double value, Rounding rounding) {
  if (std::isnan(value)) return 0;
  const double whole = rounding == Rounding::kTowardZero ? std::trunc(value) : std::round(value);
  // The bounds as doubles: the lower one is exact (a power of two or 0); comparing against the
  // upper bound + 1 (also a power of two) avoids the rounding of max() into a double.
  constexpr double kLow = static_cast<double>(std::numeric_limits<T>::min());
  constexpr double kHighPlusOne = static_cast<double>(std::numeric_limits<T>::max() / 2 + 1) * 2.0;
  if (whole <= kLow) return std::numeric_limits<T>::min();
  if (whole >= kHighPlusOne) return std::numeric_limits<T>::max();
  return static_cast<T>(whole);
}

std::string FormatG(double value, const char* format) {
  char buffer[64];
  const int n = std::snprintf(buffer, sizeof buffer, format, value);
  return std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0);
}

}  // namespace

int32_t SaturatingInt32(double value, Rounding rounding) {
  return Saturate<int32_t>(value, rounding);
}
int64_t SaturatingInt64(double value, Rounding rounding) {
  return Saturate<int64_t>(value, rounding);
}
uint16_t SaturatingUint16(double value, Rounding rounding) {
  return Saturate<uint16_t>(value, rounding);
}
int16_t SaturatingInt16(double value, Rounding rounding) {
  return Saturate<int16_t>(value, rounding);
}
uint32_t SaturatingUint32(double value, Rounding rounding) {
  return Saturate<uint32_t>(value, rounding);
}

std::string FormatG6(double value) { return FormatG(value, "%.6g"); }
std::string FormatG7(double value) { return FormatG(value, "%.7g"); }

}  // namespace scadacommon
