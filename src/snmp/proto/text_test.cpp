/*
 * Checks quoting, trimming, and the parsing, order and prefixes of OIDs against literal texts,
 * where the OID table also fixes how Quote shows the rejected text in ParseOID's errors.
 */
#include "snmp/proto/text.h"

#include <gtest/gtest.h>

#include "snmp/proto/errors.h"
#include "snmp/proto/oid.h"

namespace snmp::proto {
namespace {

TEST(SnmpText, QuoteEscapesLikeTheMessagesExpect) {
  // The FF row splits its literal because the hex escape would otherwise take the following "a" as
  // one more digit.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\x01\x7f", R"("\n\t\x01\x7f")"},
      {"\xC3\xA9", "\"\xC3\xA9\""},  // é is printable
      {"\xC2\xA0", R"("\u00a0")"},   // no-break space is not
      {"\xFF"
       "a",
       R"("\xffa")"},  // invalid UTF-8
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},  // a format character
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.out) << c.in;
  EXPECT_EQ(TrimSpace("\xE3\x80\x80 x \xC2\xA0\t"), "x");
  // The last byte, A9, is only the tail of a character, so trimming has to step back to C3 before
  // it judges it.
  EXPECT_EQ(TrimSpace(" \xC3\xA9 "), "\xC3\xA9");
}

TEST(SnmpOid, ParseOIDTable) {
  // One leading dot is dropped before the text is quoted, which is why "..1.3" is reported as
  // ".1.3".
  struct Case {
    const char* text;
    const char* want;  // the OID text, or the error
  } cases[] = {
      {" .1.3.6.1 ", "1.3.6.1"},
      {"2.999", "2.999"},
      {"1.3.6.1.4294967295", "1.3.6.1.4294967295"},
      {".", "empty OID"},
      {"", "empty OID"},
      {"1", "\"1\" is not a valid OID"},
      {"3.1", "\"3.1\" is not a valid OID"},
      {"1.40", "\"1.40\" is not a valid OID"},
      {"1..3", "\"1..3\" is not a numeric OID"},
      {"1.3.-6", "\"1.3.-6\" is not a numeric OID"},
      {"1.3.4294967296", "\"1.3.4294967296\" is not a numeric OID"},
      {"..1.3", "\".1.3\" is not a numeric OID"},
  };
  for (const Case& c : cases) {
    std::string got;
    try {
      got = ParseOID(c.text).String();
    } catch (const ParseError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.want) << c.text;
  }
}

TEST(SnmpOid, OrderAndPrefix) {
  EXPECT_EQ(OID{}.String(), "");
  EXPECT_LT((OID{1, 3}), (OID{1, 3, 6}));
  // 2 sorts before 10 as a number, while a comparison of the dotted texts would put "10" first.
  EXPECT_LT((OID{1, 3, 6, 1, 2}), (OID{1, 3, 6, 1, 10}));
  EXPECT_EQ((OID{1, 3, 6, 1, 4294967295u}).Compare(OID{1, 3, 6, 1, 2}), 1);
  EXPECT_EQ((OID{1, 3}).Compare(OID{1, 3}), 0);
  const OID mib2{1, 3, 6, 1, 2, 1};
  EXPECT_TRUE(mib2.HasPrefix(OID{1, 3, 6, 1}));
  EXPECT_FALSE(mib2.HasPrefix(OID{1, 3, 6, 1, 2, 1, 1}));
  EXPECT_TRUE(mib2.HasPrefix(OID{}));
}

}  // namespace
}  // namespace snmp::proto
