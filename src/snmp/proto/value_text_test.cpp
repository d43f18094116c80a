/*
 * Tests the value text functions in both directions, first each on its own and then chained. Text
 * goes through ParseValue and back out through ValueText, so one table can hold accepted input in
 * its normalised form next to the error sentences of refused input. Hex reading and writing and
 * the text form of ready-made values have tests of their own. The last test feeds triples back
 * into the parser and expects the values they came from. The tests share no state, so their order
 * does not matter.
 */
#include "snmp/proto/value_text.h"

#include <gtest/gtest.h>

namespace snmp::proto {
namespace {

using namespace std::string_literals;

// The value's text form, or the error's text.
std::string Parsed(const char* type, const std::string& text, bool hex = false) {
  try {
    // The parsed value is written out again, so a row states the normalised form: " 42 " gives
    // "integer|42" and opaque "0102" gives "opaque|01 02|hex".
    const ValueTriple t = ValueText(ParseValue(type, text, hex));
    return t.type + "|" + t.text + (t.hex ? "|hex" : "");
  } catch (const ParseError& e) {
    // A refused value gives the bare sentence with no bar in it, so it cannot be mistaken for an
    // accepted one.
    return e.what();
  }
}

// The rows sit on both sides of the range ends: 4294967295 passes as counter32 and 4294967296 does
// not. A plus sign is accepted for integer but refused for gauge32, type names are case-sensitive,
// and null ignores its text.
TEST(SnmpValueText, ParseValueTable) {
  struct Case {
    const char* type;
    std::string text;
    bool hex;
    std::string want;
  } cases[] = {
      {"integer", " 42 ", false, "integer|42"},
      {"integer", "+7", false, "integer|7"},
      {"integer", "-2147483648", false, "integer|-2147483648"},
      {"integer", "2147483648", false,
       "\"2147483648\" is not a whole number from -2147483648 to 2147483647"},
      {"integer", "1.5", false, "\"1.5\" is not a whole number from -2147483648 to 2147483647"},
      {"octets", " hello ", false, "octets|hello"},
      {"octets", "68 65", true, "octets|he"},
      {"opaque", "0102", false, "opaque|01 02|hex"},
      {"oid", ".1.3.6", false, "oid|1.3.6"},
      {"oid", "x", false, "\"x\" is not a numeric OID"},
      {"ipaddress", "10.0.0.1", false, "ipaddress|10.0.0.1"},
      {"ipaddress", "10.0.0.01", false,
       "\"10.0.0.01\" is not an IPv4 address such as 192.168.1.10"},
      {"ipaddress", "::ffff:10.0.0.1", false,
       "\"::ffff:10.0.0.1\" is not an IPv4 address such as 192.168.1.10"},
      {"ipaddress", "10.0.0", false, "\"10.0.0\" is not an IPv4 address such as 192.168.1.10"},
      {"ipaddress", "256.0.0.1", false,
       "\"256.0.0.1\" is not an IPv4 address such as 192.168.1.10"},
      {"counter32", "4294967295", false, "counter32|4294967295"},
      {"counter32", "4294967296", false,
       "\"4294967296\" is not a whole number from 0 to 4294967295"},
      {"counter64", "-1", false, "\"-1\" is not a whole number from 0 to 18446744073709551615"},
      {"counter64", "18446744073709551615", false, "counter64|18446744073709551615"},
      {"gauge32", "+5", false, "\"+5\" is not a whole number from 0 to 4294967295"},
      {"timeticks", "100", false, "timeticks|100"},
      {"null", "anything", false, "null|"},
      {"string", "x", false, "unknown type \"string\""},
      {"Integer", "1", false, "unknown type \"Integer\""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Parsed(c.type, c.text, c.hex), c.want) << c.type << " " << c.text;
  // The table sees only dotted text, so this pins the four stored bytes. The s suffix is needed
  // because a plain literal would end at the first zero byte.
  EXPECT_EQ(ParseValue("ipaddress", "10.0.0.1", false).bytes, "\x0a\0\0\x01"s);
}

TEST(SnmpValueText, HexForms) {
  for (const char* text : {"0x001A", "00:1a", "00-1A", "00 1a", " 00\t1a\r\n"}) {
    EXPECT_EQ(ParseHex(text), "\x00\x1a"s) << text;
  }
  EXPECT_EQ(ParseHex(""), "");
  // "abc" has an odd number of digits, and in "0x00 0x1a" the second prefix is not a leading one,
  // so its x counts as a bad character.
  for (const char* text : {"zz", "abc", "0x00 0x1a"}) {
    try {
      ParseHex(text);
      // Reached only if ParseHex returns; without this line, accepted bad text would pass
      // unnoticed.
      ADD_FAILURE() << text;
    } catch (const ParseError& e) {
      EXPECT_EQ(std::string(e.what()),
                "\"" + std::string(text) + "\" is not hex bytes such as 00 1a ff");
    }
  }
  EXPECT_EQ(FormatHex("\x00\x1a\xff"s), "00 1a ff");
  EXPECT_EQ(FormatHex(""), "");
}

// One trailing zero byte is left out when judging whether octets are printable but stays in the
// text, so "abc" plus a zero byte is text while "ab" plus two is hex. Empty octets count as hex.
TEST(SnmpValueText, ValueTextAndPrintable) {
  struct Case {
    Value value;
    ValueTriple want;
  } cases[] = {
      {Value::Octets("abc\0"s), {"octets", "abc\0"s, false}},
      {Value::Octets("a\nb"), {"octets", "a\nb", false}},
      {Value::Octets("\x01\x02"), {"octets", "01 02", true}},
      {Value::Octets("\xC3\xA9"), {"octets", "\xC3\xA9", false}},
      {Value::Octets("\xED\xA0\x80"), {"octets", "ed a0 80", true}},  // a surrogate
      {Value::Octets("a\x7f"), {"octets", "61 7f", true}},
      {Value::Octets("ab\0\0"s), {"octets", "61 62 00 00", true}},
      {Value::Octets(""), {"octets", "", true}},
      {Value::Octets("123456", kIpAddress), {"ipaddress", "31 32 33 34 35 36", true}},
      {Value::Tag(kNoSuchObject), {"", "No such object", false}},
      {Value::Tag(kNoSuchInstance), {"", "No such instance", false}},
      {Value::Tag(kEndOfMibView), {"", "End of MIB view", false}},
      {Value::Unsigned(kGauge32, 7), {"gauge32", "7", false}},
      {Value::Tag(kNull), {"null", "", false}},
  };
  for (const Case& c : cases) EXPECT_EQ(ValueText(c.value), c.want) << c.want.text;
}

TEST(SnmpValueText, TriplesRoundTrip) {
  const Value values[] = {
      Value::Integer(-2147483648LL),
      Value::Integer(5),
      Value::Octets("text"),
      Value::Octets("\x00\xff"s),
      Value::Octets("abc\0"s),
      Value::ObjectID(OID{1, 3, 6, 1}),
      Value::Octets("\x7f\0\0\x01"s, kIpAddress),
      Value::Unsigned(kCounter32, 4294967295u),
      Value::Unsigned(kGauge32, 0),
      Value::Unsigned(kTimeTicks, 12),
      Value::Unsigned(kCounter64, ~uint64_t{0}),
      Value::Octets("\x01"s, kOpaque),
      Value::Octets("", kOpaque),
  };
  // ParseValue trims its text, so text octets added to this list must have no outer white space,
  // or they come back shorter.
  for (const Value& v : values) {
    const ValueTriple t = ValueText(v);
    EXPECT_EQ(ParseValue(t.type, t.text, t.hex), v) << t.type << " " << t.text;
  }
}

}  // namespace
}  // namespace snmp::proto
