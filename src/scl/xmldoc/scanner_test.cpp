// The scan of the document element: messages and positions, and the tree it builds.
#include <gtest/gtest.h>

#include <string>

#include "scl/xmldoc/test_util.h"
#include "scl/xmldoc/xmldoc.h"

namespace scl::xmldoc {
namespace {

using testing::Case;
using testing::ErrorOf;
using testing::OutlineOf;

// Each table row goes through one of two helpers that turn a parse into a single string: ErrorOf
// gives the error text, OutlineOf a flattened tree. A row passes when that string equals the
// wanted one. The plain tests behind the tables read the Document itself for what the outline does
// not show, such as kept nodes, namespace declarations and prefixes, or build a tag too long for a
// row. Each test parses its own input, so the order of the tests does not matter.
class ScannerErrors : public ::testing::TestWithParam<Case> {};

TEST_P(ScannerErrors, MessageAndPosition) {
  // Message, line and column are compared as one string, so a shift in just one of them fails the
  // row. An input that parses gives "ok", which no row wants.
  EXPECT_EQ(ErrorOf(GetParam().input), GetParam().want) << GetParam().input;
}

// Lines count from 1 and columns from 0, in characters rather than bytes: in "<a>\xC3\xA9</b>" the
// two-byte letter takes column 3, so the name b stands at 6. CR LF and a lone CR each end one
// line. A mismatched tag is placed at the name behind "</", an unclosed token at its start. A
// repeated raw attribute name is placed at the second name, but one that clashes only after
// prefixes are resolved is placed at the start of the tag. The row with an embedded NUL passes its
// length, 8, since the literal would otherwise end there.
const Case kErrorCases[] = {
    {"<a>", "no element found: line 1, column 3"},
    {"<a", "unclosed token: line 1, column 0"},
    {"<a></b>", "mismatched tag: line 1, column 5"},
    {"<a>\r\n<b></c></a>", "mismatched tag: line 2, column 5"},
    {"<a>\r<b></c></a>", "mismatched tag: line 2, column 5"},
    {"<a>\xC3\xA9</b>", "mismatched tag: line 1, column 6"},
    {"<a>]]></a>", "not well-formed (invalid token): line 1, column 5"},
    {"<a>&foo;</a>", "undefined entity: line 1, column 3"},
    {"<a b='&foo;'/>", "undefined entity: line 1, column 0"},
    {"<a b='&#0;'/>", "reference to invalid character number: line 1, column 6"},
    {"<a>&#x110000;</a>", "reference to invalid character number: line 1, column 3"},
    {"<a>&#99999999999999999999;</a>", "reference to invalid character number: line 1, column 3"},
    {"<a>&#xD800;</a>", "reference to invalid character number: line 1, column 3"},
    {"<a>&#X41;</a>", "not well-formed (invalid token): line 1, column 5"},
    {"<a>&#;</a>", "not well-formed (invalid token): line 1, column 5"},
    {"<a>&#x4g;</a>", "not well-formed (invalid token): line 1, column 7"},
    {"<a>&lt</a>", "not well-formed (invalid token): line 1, column 6"},
    {"<a>& </a>", "not well-formed (invalid token): line 1, column 4"},
    {"<a>&lt", "unclosed token: line 1, column 3"},
    {"<a>&#12", "unclosed token: line 1, column 3"},
    {"<a>&l\xC3", "partial character: line 1, column 3"},
    {"<a b='1' b='2'/>", "duplicate attribute: line 1, column 9"},
    {"<a xmlns:p='u' xmlns:q='u' p:x='1' q:x='2'/>", "duplicate attribute: line 1, column 0"},
    {"<p:a/>", "unbound prefix: line 1, column 0"},
    {"<a p:b='1'/>", "unbound prefix: line 1, column 0"},
    {"<a><p:b xmlns:p='u'/><p:c/></a>", "unbound prefix: line 1, column 21"},
    {"<a xmlns:p=''/>", "must not undeclare prefix: line 1, column 0"},
    {"<a xmlns:xml='urn:x'/>",
     "reserved prefix (xml) must not be undeclared or bound to another namespace name: line 1, "
     "column 0"},
    {"<a xmlns:xmlns='urn:x'/>",
     "reserved prefix (xmlns) must not be declared or undeclared: line 1, column 0"},
    {"<a xmlns:p='http://www.w3.org/XML/1998/namespace'/>",
     "prefix must not be bound to one of the reserved namespace names: line 1, column 0"},
    {"<a xmlns='http://www.w3.org/2000/xmlns/'/>",
     "prefix must not be bound to one of the reserved namespace names: line 1, column 0"},
    {"<a b='1'c='2'/>", "not well-formed (invalid token): line 1, column 8"},
    {"<ab='1'/>", "not well-formed (invalid token): line 1, column 3"},
    {"<a b=1/>", "not well-formed (invalid token): line 1, column 5"},
    {"<a b='<'/>", "not well-formed (invalid token): line 1, column 6"},
    {"<a b='1'", "unclosed token: line 1, column 0"},
    {"<a b='1", "unclosed token: line 1, column 0"},
    {"<a/ >", "not well-formed (invalid token): line 1, column 3"},
    {"<a:b:c/>", "not well-formed (invalid token): line 1, column 4"},
    {"<a:/>", "not well-formed (invalid token): line 1, column 3"},
    {"<:a/>", "not well-formed (invalid token): line 1, column 1"},
    {"<a><!-- x -- y --></a>", "not well-formed (invalid token): line 1, column 12"},
    {"<a><!-x--></a>", "not well-formed (invalid token): line 1, column 6"},
    {"<a><!-- x", "unclosed token: line 1, column 3"},
    {"<a><!x></a>", "not well-formed (invalid token): line 1, column 5"},
    {"<a><![CDATA[x]]", "unclosed CDATA section: line 1, column 13"},
    {"<a><![CDATA[]]", "unclosed CDATA section: line 1, column 12"},
    {"<a><![CDATA[x]", "unclosed CDATA section: line 1, column 13"},
    {"<a><![CDATA[x", "unclosed CDATA section: line 1, column 13"},
    {"<a><![CDATA[x\xC3", "partial character: line 1, column 13"},
    {"<a><![CDAT[x]]></a>", "not well-formed (invalid token): line 1, column 10"},
    {"<a><?XmL x?></a>", "not well-formed (invalid token): line 1, column 8"},
    {"<a><?xml x?></a>", "XML or text declaration not at start of entity: line 1, column 3"},
    {"<a><?t?x?></a>", "not well-formed (invalid token): line 1, column 7"},
    {"<a><?t-x", "unclosed token: line 1, column 3"},
    {"<a><?t x", "unclosed token: line 1, column 3"},
    {"<a>\xC3", "partial character: line 1, column 3"},
    {"<a>\xFF</a>", "not well-formed (invalid token): line 1, column 3"},
    {"<a>\xEF\xBF\xBE</a>", "not well-formed (invalid token): line 1, column 3"},
    {"<a>\xED\xA0\x80</a>", "not well-formed (invalid token): line 1, column 3"},
    {"<a>\xC0\xAF</a>", "not well-formed (invalid token): line 1, column 3"},
    {std::string("<a>\0</a>", 8), "not well-formed (invalid token): line 1, column 3"},
    {"<a>\x01</a>", "not well-formed (invalid token): line 1, column 3"},
    {"<a\xC3", "partial character: line 1, column 0"},
    {"<a>x<\xC3", "partial character: line 1, column 4"},
    {"<a><", "unclosed token: line 1, column 3"},
    {"<a></", "unclosed token: line 1, column 3"},
    {"<a></a", "unclosed token: line 1, column 3"},
    {"<a></1>", "not well-formed (invalid token): line 1, column 5"},
    {"<a></a x>", "not well-formed (invalid token): line 1, column 7"},
    {"<a>\n  <b>\n</a>", "mismatched tag: line 3, column 2"},
    // CJK Extension A neither starts nor continues a name; U+0300 (Mn) only continues one.
    {"<\xE3\x90\x80/>", "not well-formed (invalid token): line 1, column 1"},
    {"<a\xE3\x90\x80/>", "not well-formed (invalid token): line 1, column 2"},
    {"<a\xE9\xBF\xBF/>", "not well-formed (invalid token): line 1, column 2"},
    {"<\xCC\x80/>", "not well-formed (invalid token): line 1, column 1"},
    {"<\xF0\x90\x80\x80/>", "not well-formed (invalid token): line 1, column 1"},
};

// TEST_P only defines a pattern. This turns each row into a test of its own, so one failing row
// does not stop the others.
INSTANTIATE_TEST_SUITE_P(Table, ScannerErrors, ::testing::ValuesIn(kErrorCases));

// A second fixture type keeps the tables apart: an instantiation runs every TEST_P of its suite,
// so with a shared fixture the error rows would also go through the outline check.
class ScannerTrees : public ::testing::TestWithParam<Case> {};

TEST_P(ScannerTrees, Outline) {
  // OutlineOf turns an Error into "error: ..." text, so a row that fails to parse shows its
  // message in the mismatch instead of ending in an exception.
  EXPECT_EQ(OutlineOf(GetParam().input), GetParam().want) << GetParam().input;
}

// Quotes appear whenever the element has text, even empty text, so "a" and "a''" are different
// outcomes. Comments and processing instructions do not split text: "1<?p d?>2" reads as '12', and
// what follows a child is that child's tail. In the row with b='\t\n\r\n', tab, LF and the CR LF
// pair become one space each; the fourth space in the wanted string separates the attributes.
// Characters written as references, like &#9;, stay as they are. A default namespace applies to
// elements, not to attributes without a prefix.
const Case kTreeCases[] = {
    {"<a/>", "a"},
    {"<a></a>", "a"},
    {"<a><![CDATA[]]></a>", "a''"},
    {"<a>]]</a>", "a']]'"},
    {"<a>x<!--c-->y<b/>z</a>", "a'xy'[b~'z']"},
    {"<a>1<?p d?>2<b/>3<!--c-->4</a>", "a'12'[b~'34']"},
    {"<a>&lt;&gt;&amp;&apos;&quot;&#65;&#x42;&#x1F600;</a>", "a'<>&'\"AB\xF0\x9F\x98\x80'"},
    {"<a>x\r\ny\rz\n</a>", "a'x\ny\nz\n'"},
    {"<a><![CDATA[\r\n]]></a>", "a'\n'"},
    {"<a><![CDATA[<&>]]]]></a>", "a'<&>]]'"},
    {"<a>p<![CDATA[q]]>r</a>", "a'pqr'"},
    {"<a b='\t\n\r\n' c='&#9;&#10;&#13;' d=\"'\" e='\"'/>", "a(b=    c=\t\n\r d=' e=\")"},
    {"<a b='x&amp;y&lt;'/>", "a(b=x&y<)"},
    {"<a xmlns='urn:x' xmlns:p='urn:y' p:k='1' k='2'/>", "{urn:x}a({urn:y}k=1 k=2)"},
    {"<a xmlns='urn:x'><b xmlns=''/><c/></a>", "{urn:x}a[b {urn:x}c]"},
    {"<p:a xmlns:p='urn:1'><p:b xmlns:p='urn:2'/><p:c/></p:a>", "{urn:1}a[{urn:2}b {urn:1}c]"},
    {"<a p:k='1' xmlns:p='urn:y'/>", "a({urn:y}k=1)"},
    {"<a xml:lang='en'/>", "a({http://www.w3.org/XML/1998/namespace}lang=en)"},
    {"<a xmlns:xml='http://www.w3.org/XML/1998/namespace'/>", "a"},
    {"<a:b xmlns:a='u' a:c='1'/>", "{u}b({u}c=1)"},
    {"<a\xC3\xA9 b\xC2\xB7='1'/>", "a\xC3\xA9(b\xC2\xB7=1)"},
    {"<a><b>t</b>u<c/>v</a>", "a[b't'~'u' c~'v']"},
    {"<a >\t</a  >", "a'\t'"},
    {"<\xE4\xB8\x80 a\xCC\x80\xD9\xA0='1'/>", "\xE4\xB8\x80(a\xCC\x80\xD9\xA0=1)"},
};

INSTANTIATE_TEST_SUITE_P(Table, ScannerTrees, ::testing::ValuesIn(kTreeCases));

TEST(Scanner, KeptNodesFollowContentOrder) {
  // Passing true keeps the nodes. The input gives seven: x, the comment, y, b, z, the processing
  // instruction and qw.
  Document doc = Parse("<a>x<!--c-->y<b/>z<?t  d ?><![CDATA[q]]>w</a>", true);
  const auto& nodes = doc.root->nodes();
  // ASSERT rather than EXPECT, because the lines below index up to 6 and must not run on a shorter
  // list.
  ASSERT_EQ(nodes.size(), 7u);
  EXPECT_EQ(nodes[0].kind, NodeKind::kText);
  EXPECT_EQ(nodes[0].text, "x");
  EXPECT_EQ(nodes[1].kind, NodeKind::kComment);
  EXPECT_EQ(nodes[1].text, "c");
  EXPECT_EQ(nodes[2].text, "y");
  EXPECT_EQ(nodes[3].kind, NodeKind::kElement);
  // An element node points at the same Element that children() lists, not at a copy.
  EXPECT_EQ(nodes[3].elem, doc.root->children()[0]);
  EXPECT_EQ(nodes[4].text, "z");
  EXPECT_EQ(nodes[5].kind, NodeKind::kProcInst);
  // A processing instruction keeps its target in text and the rest in data. The blanks between the
  // two are dropped, while the one before "?>" stays.
  EXPECT_EQ(nodes[5].text, "t");
  EXPECT_EQ(nodes[5].data, "d ");
  // A CDATA section and the text behind it join the text run before them.
  EXPECT_EQ(nodes[6].kind, NodeKind::kText);
  EXPECT_EQ(nodes[6].text, "qw");
  // The tail ignores the processing instruction that splits the nodes, so z and qw are separate
  // nodes but one tail.
  EXPECT_EQ(doc.root->children()[0]->tail(), "zqw");
}

TEST(Scanner, EmptyCDataMakesATextNode) {
  Document doc = Parse("<a><![CDATA[]]></a>", true);
  ASSERT_EQ(doc.root->nodes().size(), 1u);
  EXPECT_EQ(doc.root->nodes()[0].kind, NodeKind::kText);
  EXPECT_TRUE(doc.root->has_text());
  // The contrast case: with nothing between the tags no node is made. The temporary Document lives
  // until empty() has returned.
  EXPECT_TRUE(Parse("<a></a>", true).root->nodes().empty());
}

TEST(Scanner, NodesStayEmptyWithoutKeep) {
  // Without kept nodes the comment leaves no trace, while text() is filled as before.
  Document doc = Parse("<a>x<!--c--><b/></a>", false);
  EXPECT_TRUE(doc.root->nodes().empty());
  EXPECT_EQ(doc.root->text(), "x");
}

TEST(Scanner, NamespaceDeclarationsInOrder) {
  Document doc = Parse("<a xmlns='urn:x' xmlns:p='urn:y' b='1'/>", false);
  ASSERT_EQ(doc.root->ns_decls().size(), 2u);
  // The default declaration is stored with an empty prefix, in its place among the others.
  EXPECT_EQ(doc.root->ns_decls()[0].prefix, "");
  EXPECT_EQ(doc.root->ns_decls()[0].uri, "urn:x");
  EXPECT_EQ(doc.root->ns_decls()[1].prefix, "p");
  EXPECT_EQ(doc.root->ns_decls()[1].uri, "urn:y");
  // The two xmlns declarations are not listed as attributes, so only b remains.
  ASSERT_EQ(doc.root->attrs().size(), 1u);
  EXPECT_EQ(doc.root->attrs()[0].prefix(), "");
  // The default namespace urn:x does not reach b, which has no prefix.
  EXPECT_EQ(doc.root->attrs()[0].space(), "");
}

// Many attributes take the hashed duplicate check; its answers match the pairwise one.
TEST(Scanner, ManyAttributes) {
  std::string tag = "<a xmlns:p='u' xmlns:q='u'";
  // Forty distinct names, a0 to a39. This tag must parse before the repeats are added, or the
  // checks below would prove nothing.
  for (int i = 0; i < 40; ++i) tag += " a" + std::to_string(i) + "='v'";
  EXPECT_EQ(ErrorOf(tag + "/>"), "ok");
  const std::string dup = tag + " a7='w'/>";
  // The appended " a7='w'/>" is 9 characters long, so size() - 9 is its blank and size() - 8 the
  // second a7. The input is one line of ASCII, which makes the byte offset equal to the column.
  EXPECT_EQ(ErrorOf(dup), "duplicate attribute: line 1, column " + std::to_string(dup.size() - 8));
  // The raw names p:x and q:x differ. They clash only because both prefixes stand for u, so the
  // position is the start of the tag.
  EXPECT_EQ(ErrorOf(tag + " p:x='1' q:x='2'/>"), "duplicate attribute: line 1, column 0");
}

}  // namespace
}  // namespace scl::xmldoc
