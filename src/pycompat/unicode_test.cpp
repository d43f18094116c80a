#include "pycompat/unicode.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/uversion.h>

namespace pycompat {
namespace {

TEST(UnicodeTest, DigitTableSize) {
  UVersionInfo v;
  u_getUnicodeVersion(v);
  if (v[0] != 15 || v[1] != 0) GTEST_SKIP() << "sizes are those of Unicode 15.0";
  size_t digits = 0;
  for (const CodeRange& r : DecimalDigitRanges()) digits += r.last - r.first + 1;
  EXPECT_EQ(digits, 680u);
  EXPECT_EQ(DecimalDigitRanges().size(), 64u);
}

TEST(UnicodeTest, DecimalValue) {
  struct Case {
    char32_t c;
    int want;
  };
  const Case cases[] = {
      {'0', 0},      {'9', 9},     {'a', -1},    {'/', -1},      {':', -1},        {0x0660, 0},
      {0x0663, 3},   {0x0669, 9},  {0x066A, -1}, {0x00B2, -1},   {0x2460, -1},     {0xFF10, 0},
      {0xFF19, 9},   {0x1D7CE, 0}, {0x1D7D7, 9}, {0x1D7D8, 0},   {0x1D7FF, 9},     {0x1D7CD, -1},
      {0x1D800, -1}, {0x11F50, 0}, {0x1E4F9, 9}, {0x110000, -1}, {0xFFFFFFFF, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecimalValue(c.c), c.want) << std::hex << static_cast<uint32_t>(c.c);
  }
}

// The range search agrees with the character database on every code point, and the tables
// are well formed (sorted, apart, inclusive).
TEST(UnicodeTest, TablesMatchTheDatabaseEverywhere) {
  for (auto ranges : {DecimalDigitRanges(), PrintableRanges()}) {
    for (size_t i = 0; i < ranges.size(); ++i) {
      ASSERT_LE(ranges[i].first, ranges[i].last);
      if (i > 0) {
        ASSERT_GT(ranges[i].first, ranges[i - 1].last + 1);
      }
    }
  }
  const uint32_t printable_mask =
      U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
  int failures = 0;
  for (UChar32 c = 0; c <= UCHAR_MAX_VALUE && failures < 10; ++c) {
    const bool printable = (U_GET_GC_MASK(c) & printable_mask) != 0;
    const int digit = u_charType(c) == U_DECIMAL_DIGIT_NUMBER ? u_charDigitValue(c) : -1;
    const bool spaced = u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
    const auto u = static_cast<char32_t>(c);
    if (IsPrintable(u) != printable || DecimalValue(u) != digit || IsSpace(u) != spaced ||
        InRanges(PrintableRanges(), u) != printable) {
      ++failures;
      ADD_FAILURE() << "U+" << std::hex << c;
    }
  }
}

TEST(UnicodeTest, SpaceAndASCIISpace) {
  for (char32_t c : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028,
                     0x2029, 0x202F, 0x205F, 0x3000}) {
    EXPECT_TRUE(IsSpace(c)) << std::hex << static_cast<uint32_t>(c);
  }
  for (char32_t c : {0x08, 0x0E, 0x1C, 0x1F, 0x180E, 0x200B, 0xFEFF, 0x110000}) {
    EXPECT_FALSE(IsSpace(c)) << std::hex << static_cast<uint32_t>(c);
  }
  for (int b = 0; b < 256; ++b) {
    EXPECT_EQ(IsASCIISpace(static_cast<unsigned char>(b)), b == ' ' || (b >= 9 && b <= 13)) << b;
  }
}

TEST(UnicodeTest, InRangesEdges) {
  const CodeRange table[] = {{0x10, 0x10}, {0x20, 0x2F}, {0x100, 0x1FF}};
  EXPECT_FALSE(InRanges({}, 0x10));
  for (char32_t c : {0x10, 0x20, 0x25, 0x2F, 0x100, 0x1FF}) EXPECT_TRUE(InRanges(table, c));
  for (char32_t c : {0x0, 0xF, 0x11, 0x1F, 0x30, 0xFF, 0x200}) EXPECT_FALSE(InRanges(table, c));
}

}  // namespace
}  // namespace pycompat
