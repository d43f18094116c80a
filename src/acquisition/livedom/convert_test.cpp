/*
 * Checks value conversion, the matching of MMS kinds to SCL types and the naming of kinds, mostly
 * through tables of inputs and expected texts. Converted values are compared by their Repr, which
 * keeps 3 apart from 3.0, and a mismatch in a table prints its input.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "acquisition/livedom/livedom.h"
#include "acquisition/pyv/pyv.h"

namespace acquisition::livedom {
namespace {

// Builds inputs that have no plain C++ literal, such as objects and integers beyond 64 bits.
Value J(std::string_view text) { return pyjson::Decode(text); }

TEST(LivedomConvertTest, Table) {
  struct Case {
    const char* type;
    Value value;
    const char* want;  // Repr of the value, or "!" + the error
  };
  // The inf row decodes 1 followed by 400 zeros, far above the largest double (about 1.8e308).
  // Lower-case boolean misses the BOOLEAN branch, because type names are case-sensitive, and then
  // fails as a non-string.
  const Case cases[] = {
      {"INT32", 5.0, "!expected a whole number from the device"},
      {"INT32", J("123456789012345678901234567890"), "123456789012345678901234567890"},
      {"INT8U", true, "!expected a whole number from the device"},
      {"Enum", 3, "3"},
      {"Timestamp", 1700000000123, "1700000000123"},
      {"FLOAT32", 3, "3.0"},
      {"FLOAT64", J("1" + std::string(400, '0')), "inf"},
      {"FLOAT32", true, "!expected a number from the device"},
      {"FLOAT32", std::numeric_limits<double>::quiet_NaN(), "nan"},
      {"BOOLEAN", 1, "!expected true/false from the device"},
      {"BOOLEAN", false, "False"},
      {"Dbpos", J(R"({"bits": 2, "le": 1, "be": 2})"), "2"},
      {"Tcmd", J(R"({"bits": 2, "le": 1, "be": 2})"), "2"},
      {"Quality", J(R"({"bits": 2, "le": 1, "be": 2})"), "1"},
      {"Dbpos", J(R"({"bits": 2, "le": 1})"), "None"},
      {"Octet64", J(R"({"octets": "0a0b"})"), "'0a0b'"},
      {"INT32", J(R"({"access_error": 10})"), "!the device refused the read (access error 10)"},
      {"Dbpos", J(R"({"bits": 2, "access_error": "x"})"),
       "!the device refused the read (access error x)"},
      {"INT32", J(R"({"unsupported_mms_type": 12})"),
       "!the device sent a value type Trevalinor cannot show yet"},
      {"VisString255", 7, "!the device value does not match the SCD type"},
      {"", "text", "'text'"},
      {"boolean", true, "!the device value does not match the SCD type"},
      {"INT32", nullptr, "!the device returned no value"},
  };
  for (const auto& c : cases) {
    const Converted got = Convert(c.type, c.value);
    // A converted string keeps its Repr quotes, so it cannot pass for an error, which starts with
    // an exclamation mark.
    const std::string text = got.error ? "!" + *got.error : pyv::Repr(got.value);
    EXPECT_EQ(text, c.want) << c.type << " " << pyv::Repr(c.value);
    if (got.error) {
      EXPECT_TRUE(got.value.IsNull());
    }
  }
}

TEST(LivedomConvertTest, KindsAndNames) {
  EXPECT_TRUE(TypeMatches("INT16U", 4));
  EXPECT_TRUE(TypeMatches("INT16U", 5));
  EXPECT_FALSE(TypeMatches("INT16U", 6));
  EXPECT_TRUE(TypeMatches("Whatever", "x"));
  EXPECT_TRUE(TypeMatches("", nullptr));
  // A float kind matches by number, 4.0 as 4.
  EXPECT_TRUE(TypeMatches("INT32", 4.0));
  EXPECT_FALSE(TypeMatches("Dbpos", 4));
  EXPECT_TRUE(TypeMatches("Unicode255", 13));

  struct Case {
    Value kind;
    const char* name;
  };
  // Whole floats from 0 to 15 and booleans take the name of their number, true as 1; 20.0 is out
  // of range and 2.5 not whole, so both keep their float text.
  const Case cases[] = {{8, "visible string"},   {99, "MMS type 99"}, {-1, "MMS type -1"},
                        {6.0, "float"},          {true, "structure"}, {false, "array"},
                        {"x", "MMS type x"},     {2.5, "MMS type 2.5"}, {20.0, "MMS type 20.0"},
                        {nullptr, "MMS type None"}, {15, "access error"}};
  for (const auto& c : cases) EXPECT_EQ(DescribeMMS(c.kind), c.name) << pyv::Repr(c.kind);
}

}  // namespace
}  // namespace acquisition::livedom
