// The parse entry: XML declaration, prolog, document type declaration and epilog.
#include <gtest/gtest.h>

#include <string>

#include "scl/xmldoc/test_util.h"
#include "scl/xmldoc/xmldoc.h"

namespace scl::xmldoc {
namespace {

using testing::Case;
using testing::ErrorOf;

class PrologErrors : public ::testing::TestWithParam<Case> {};

TEST_P(PrologErrors, MessageAndPosition) {
  EXPECT_EQ(ErrorOf(GetParam().input), GetParam().want) << GetParam().input;
}

const Case kCases[] = {
    {"", "no element found: line 1, column 0"},
    {"\xEF", "unclosed token: line 1, column 0"},
    {"\xEF\xBB", "unclosed token: line 1, column 0"},
    {"\xEF\xBB\xBF", "no element found: line 1, column 1"},
    {"\xEF\xBB\xBF<a>", "no element found: line 1, column 4"},
    {"  \n", "no element found: line 2, column 0"},
    // The XML declaration.
    {"<?xml?><a/>", "XML declaration not well-formed: line 1, column 5"},
    {"<?xml encoding='UTF-8'?><a/>", "XML declaration not well-formed: line 1, column 6"},
    {"<?xml version='1.0'encoding='UTF-8'?><a/>",
     "XML declaration not well-formed: line 1, column 19"},
    {"<?xml version='1.0' standalone='maybe'?><a/>",
     "XML declaration not well-formed: line 1, column 32"},
    {"<?xml version='1.0' standalone='yes' ?><a/>", "ok"},
    {"<?xml version='1.0' standalone='yes' x?><a/>",
     "XML declaration not well-formed: line 1, column 37"},
    {"<?xml version='1.0' standalone='no' encoding='UTF-8'?><a/>",
     "XML declaration not well-formed: line 1, column 36"},
    {"<?xml version='1.0' encoding='UTF-8' encoding='UTF-8'?><a/>",
     "XML declaration not well-formed: line 1, column 37"},
    {"<?xml version='1.0' encoding='8bit'?><a/>",
     "XML declaration not well-formed: line 1, column 30"},
    {"<?xml version='1.0' encoding=''?><a/>", "XML declaration not well-formed: line 1, column 30"},
    {"<?xml version='1 0'?><a/>", "XML declaration not well-formed: line 1, column 16"},
    {"<?xml version=\"1.0'?><a/>", "XML declaration not well-formed: line 1, column 18"},
    {"<?xml version = '1.0' ?><a/>", "ok"},
    {"<?xml version=1.0?><a/>", "XML declaration not well-formed: line 1, column 14"},
    {"<?xml version?><a/>", "XML declaration not well-formed: line 1, column 13"},
    {"<?xml ='1.0'?><a/>", "XML declaration not well-formed: line 1, column 6"},
    {"<?xml version='1.0'", "unclosed token: line 1, column 0"},
    {"<?xml", "unclosed token: line 1, column 0"},
    {"<?xmlx?><a/>", "ok"},
    {" <?xml version='1.0'?><a/>",
     "XML or text declaration not at start of entity: line 1, column 1"},
    // Prolog.
    {"x <a/>", "syntax error: line 1, column 0"},
    {"x<a/>", "not well-formed (invalid token): line 1, column 1"},
    {"'x' <a/>", "syntax error: line 1, column 0"},
    {"'x'y<a/>", "not well-formed (invalid token): line 1, column 3"},
    {"'x", "unclosed token: line 1, column 0"},
    {"[<a/>", "syntax error: line 1, column 0"},
    {"=<a/>", "not well-formed (invalid token): line 1, column 0"},
    {"\xC3\xA9 <a/>", "syntax error: line 1, column 0"},
    {"\xC3", "partial character: line 1, column 0"},
    {"<", "unclosed token: line 1, column 0"},
    {"<\xC3", "partial character: line 1, column 0"},
    {"< a/>", "not well-formed (invalid token): line 1, column 1"},
    {"<!", "unclosed token: line 1, column 0"},
    {"<![CDATA[x]]><a/>", "not well-formed (invalid token): line 1, column 2"},
    {"<!ELEMENT a ANY><a/>", "syntax error: line 1, column 0"},
    {"<!DOCTYPE>", "not well-formed (invalid token): line 1, column 9"},
    {"<!DOCTYPE", "no element found: line 1, column 9"},
    {"<!DOCTYPE a", "no element found: line 1, column 11"},
    {"<!DOCTYPE a><!DOCTYPE a><a/>", "syntax error: line 1, column 12"},
    {"<!DOCTYPE 'a'><a/>", "syntax error: line 1, column 10"},
    {"<!DOCTYPE a SYSTEM><a/>", "syntax error: line 1, column 18"},
    {"<!DOCTYPE a PUBLIC 'p'><a/>", "syntax error: line 1, column 22"},
    {"<!DOCTYPE a b><a/>", "syntax error: line 1, column 12"},
    {"<!DOCTYPE a [", "no element found: line 1, column 13"},
    {"<!DOCTYPE a []", "no element found: line 1, column 14"},
    {"<!DOCTYPE a [] x><a/>", "syntax error: line 1, column 15"},
    {"<!DOCTYPE a [x]><a/>", "syntax error: line 1, column 13"},
    {"<!DOCTYPE a [% p;]><a/>", "syntax error: line 1, column 13"},
    {"<!DOCTYPE a [%p<]><a/>", "not well-formed (invalid token): line 1, column 15"},
    {"<!DOCTYPE a [%p ]><a/>", "syntax error: line 1, column 13"},
    {"<!DOCTYPE a [<!FOO x>]><a/>", "syntax error: line 1, column 13"},
    {"<!DOCTYPE a [<! ELEMENT>]><a/>", "not well-formed (invalid token): line 1, column 15"},
    {"<!DOCTYPE a [<x>]><a/>", "not well-formed (invalid token): line 1, column 14"},
    {"<!DOCTYPE a [<!ELEMENT a ANY]><a/>", "not well-formed (invalid token): line 1, column 31"},
    {"<!DOCTYPE a [<!ENTITY e 'x'>]><a/>",
     "EntitiesForbidden(name='e', system_id=None, public_id=None)"},
    {"<!DOCTYPE a [<!ENTITY e SYSTEM 'x.txt'>]><a/>",
     "EntitiesForbidden(name='e', system_id='x.txt', public_id=None)"},
    {"<!DOCTYPE a [<!ENTITY % p 'x'>]><a/>",
     "EntitiesForbidden(name='p', system_id=None, public_id=None)"},
    {"<!DOCTYPE a [<!ENTITY e PUBLIC 'pub' \"s'q\">]><a/>",
     "EntitiesForbidden(name='e', system_id=\"s'q\", public_id='pub')"},
    {"<!DOCTYPE a [<!ENTITY e PUBLIC 'pub'>]><a/>",
     "EntitiesForbidden(name='e', system_id=None, public_id=None)"},
    {"<!DOCTYPE a [<!ENTITY e SYSTEM 'a\tb\xC2\xA0'>]><a/>",
     "EntitiesForbidden(name='e', system_id='a\\tb\\xa0', public_id=None)"},
    {"<!DOCTYPE a [<!ENTITY e>]><a/>", "syntax error: line 1, column 23"},
    {"<!DOCTYPE a [<!ENTITY>]><a/>", "syntax error: line 1, column 21"},
    {"<!DOCTYPE a [<!ENTITY 'x' 'y'>]><a/>", "syntax error: line 1, column 29"},
    {"<!DOCTYPE a [<!ENTITY e 'x'", "no element found: line 1, column 27"},
    // Epilog.
    {"<a/><b/>", "junk after document element: line 1, column 4"},
    {"<a/>x", "junk after document element: line 1, column 4"},
    {"<a/>x=", "not well-formed (invalid token): line 1, column 5"},
    {"<a/><?xml version='1.0'?>", "junk after document element: line 1, column 4"},
    {"<a/><!DOCTYPE a>", "junk after document element: line 1, column 4"},
    {"<a/><!", "unclosed token: line 1, column 4"},
    {"<a/><![", "not well-formed (invalid token): line 1, column 6"},
    {"<a/><", "unclosed token: line 1, column 4"},
    {"<a/>< ", "not well-formed (invalid token): line 1, column 5"},
    {"<a/><!-- c", "unclosed token: line 1, column 4"},
    {"<a/>\xC3", "partial character: line 1, column 4"},
    {"<a/>\x01", "not well-formed (invalid token): line 1, column 4"},
    {"<a/> <!-- c --> <?p?> \r\n", "ok"},
};

INSTANTIATE_TEST_SUITE_P(Table, PrologErrors, ::testing::ValuesIn(kCases));

TEST(Prolog, Version) {
  EXPECT_EQ(Parse("<a/>", false).version, "1.0");
  EXPECT_EQ(Parse("<?xml version='1.0'?><a/>", false).version, "1.0");
  EXPECT_EQ(Parse("<?xml version='1.1'?><a/>", false).version, "1.1");
  EXPECT_EQ(Parse("<?xml version=''?><a/>", false).version, "");
  EXPECT_EQ(
      Parse("<?xml version=\"x_y-z.9\" encoding='UTF-8' standalone='no'?><a/>", false).version,
      "x_y-z.9");
}

TEST(Prolog, DoctypeIsFlaggedAndDropped) {
  Document plain = Parse("<a/>", true);
  EXPECT_FALSE(plain.doctype);
  Document doc = Parse(
      "<!DOCTYPE a SYSTEM 'a.dtd' [<!ELEMENT a ANY><!ATTLIST a b CDATA #IMPLIED>"
      "<!-- c --><?p x?>%q;<!NOTATION n SYSTEM 'x>'>]><a/>",
      true);
  EXPECT_TRUE(doc.doctype);
  EXPECT_TRUE(doc.before.empty());
  EXPECT_TRUE(Parse("<!DOCTYPE a PUBLIC 'p' 's'><a/>", false).doctype);
  EXPECT_TRUE(Parse("<!DOCTYPE a [%p;]><a/>", false).doctype);
}

TEST(Prolog, CommentsAndInstructionsAroundTheRoot) {
  Document doc = Parse(
      "<?xml version='1.0'?>\n<?xml-stylesheet href='x'?><!--b-->\n<a/>\n<!--c--><?p  d?>", true);
  ASSERT_EQ(doc.before.size(), 2u);
  EXPECT_EQ(doc.before[0].kind, NodeKind::kProcInst);
  EXPECT_EQ(doc.before[0].text, "xml-stylesheet");
  EXPECT_EQ(doc.before[0].data, "href='x'");
  EXPECT_EQ(doc.before[1].kind, NodeKind::kComment);
  EXPECT_EQ(doc.before[1].text, "b");
  ASSERT_EQ(doc.after.size(), 2u);
  EXPECT_EQ(doc.after[0].text, "c");
  EXPECT_EQ(doc.after[1].text, "p");
  EXPECT_EQ(doc.after[1].data, "d");

  Document lean = Parse("<!--b--><a/><!--c-->", false);
  EXPECT_TRUE(lean.before.empty());
  EXPECT_TRUE(lean.after.empty());
}

}  // namespace
}  // namespace scl::xmldoc
