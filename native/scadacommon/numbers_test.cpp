#include "scadacommon/numbers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace scadacommon {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(ScadaNumbersTest, ConversionsSaturateAndMapNaNToZero) {
  constexpr auto Z = Rounding::kTowardZero;
  constexpr auto H = Rounding::kHalfAwayFromZero;
  struct Case {
    double in;
    Rounding r;
    int32_t i32;
    uint16_t u16;
    int16_t i16;
  };
  const Case cases[] = {
      {2.5, H, 3, 3, 3},
      {-2.5, H, -3, 0, -3},
      {2.7, Z, 2, 2, 2},
      {-2.7, Z, -2, 0, -2},
      {65535.4, H, 65535, 65535, 32767},
      {65536.0, Z, 65536, 65535, 32767},
      {-32768.6, Z, -32768, 0, -32768},
      {3e9, Z, 2147483647, 65535, 32767},
      {-3e9, Z, -2147483647 - 1, 0, -32768},
      {2147483647.4, H, 2147483647, 65535, 32767},
      {kInf, Z, 2147483647, 65535, 32767},
      {-kInf, H, -2147483647 - 1, 0, -32768},
      {kNaN, H, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(SaturatingInt32(c.in, c.r), c.i32);
    EXPECT_EQ(SaturatingUint16(c.in, c.r), c.u16);
    EXPECT_EQ(SaturatingInt16(c.in, c.r), c.i16);
  }
  EXPECT_EQ(SaturatingInt64(1e19, Rounding::kTowardZero), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(SaturatingInt64(kNaN, Rounding::kTowardZero), 0);
  EXPECT_EQ(SaturatingUint32(-1.0, Rounding::kTowardZero), 0u);
  EXPECT_EQ(SaturatingUint32(5e9, Rounding::kTowardZero), 4294967295u);
}

TEST(ScadaNumbersTest, GeneralFormats) {
  EXPECT_EQ(FormatG6(12.5), "12.5");
  EXPECT_EQ(FormatG6(-3.0), "-3");
  EXPECT_EQ(FormatG6(1234567.0), "1.23457e+06");
  EXPECT_EQ(FormatG6(0.0001), "0.0001");
  EXPECT_EQ(FormatG6(0.00001), "1e-05");
  EXPECT_EQ(FormatG7(1234567.0), "1234567");
  EXPECT_EQ(FormatG7(0.1 + 0.2), "0.3");
}

}  // namespace
}  // namespace scadacommon
