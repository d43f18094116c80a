// Writing a tree with kept nodes back out.
#include <gtest/gtest.h>

#include <string>

#include "scl/xmldoc/xmldoc.h"

namespace scl::xmldoc {
namespace {

// Nodes must be kept here, because the writer takes all content from them.
std::string RoundTrip(std::string_view input) { return Parse(input, true).Serialize(); }

constexpr std::string_view kDecl = "<?xml version='1.0' encoding='UTF-8'?>\n";

struct Case {
  std::string input;
  std::string want;  // behind the declaration
};

class Writer : public ::testing::TestWithParam<Case> {};

// Runs once for each row of kCases; the rows leave out the declaration, which is added here.
TEST_P(Writer, Output) {
  EXPECT_EQ(RoundTrip(GetParam().input), std::string(kDecl) + GetParam().want);
}

// The rows fix the writer's one style: double quotes around values, a bare apostrophe, CDATA
// turned into escaped text, and "/>" for an element without nodes. In the q row the "&#9;" stays a
// tab and is escaped again, while the raw tab was normalised to a space on reading. In the last
// row the empty CDATA section still leaves a text node, hence the separate end tag.
const Case kCases[] = {
    {"<a/>", "<a/>"},
    {"<a></a>", "<a/>"},
    {"<a b='1'  c=\"2\" ></a >", "<a b=\"1\" c=\"2\"/>"},
    {"<a b='&quot;&#10;&#9;&#13;&lt;&amp;&gt;&apos;'/>",
     "<a b=\"&quot;&#10;&#9;&#13;&lt;&amp;&gt;'\"/>"},
    {"<a>\"\n\t&#13;&lt;&amp;&gt;'</a>", "<a>\"\n\t&#13;&lt;&amp;&gt;'</a>"},
    {"<a><![CDATA[<x>]]>&#233;</a>", "<a>&lt;x&gt;\xC3\xA9</a>"},
    {"<a><!--c--><?p?><?q d?></a>", "<a><!--c--><?p?><?q d?></a>"},
    {"<!--1-->\n<?p x?>\n<!DOCTYPE a>\n<a/>\n<!--2-->\n", "<!--1--><?p x?><a/><!--2-->"},
    {"<p:a xmlns:p='urn:p' xmlns='urn:d' b='1' p:c='&lt;'><b xmlns=''/></p:a>",
     "<p:a xmlns:p=\"urn:p\" xmlns=\"urn:d\" b=\"1\" p:c=\"&lt;\"><b xmlns=\"\"/></p:a>"},
    {"<a xmlns:q='u&quot;&#9;\t'/>", "<a xmlns:q=\"u&quot;&#9; \"/>"},
    {"<a><![CDATA[]]></a>", "<a></a>"},
};

INSTANTIATE_TEST_SUITE_P(Table, Writer, ::testing::ValuesIn(kCases));

// The declared version is carried over, but the encoding is UTF-8 whatever the source used: the
// ISO-8859-1 byte E9 becomes C3 A9 in both the attribute and the text.
TEST(Writer, VersionAndEncodingOfTheSource) {
  EXPECT_EQ(RoundTrip("<?xml version='1.1'?><a/>"), "<?xml version='1.1' encoding='UTF-8'?>\n<a/>");
  EXPECT_EQ(RoundTrip("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a b='\xE9'>\xE9</a>"),
            std::string(kDecl) + "<a b=\"\xC3\xA9\">\xC3\xA9</a>");
}

// Everything kept inside the root stays in place; white space outside it and the document type
// declaration are dropped; the output reads back into the same output.
TEST(Writer, RoundTripFixture) {
  // The source uses CR LF line ends, which the reader turns into plain line feeds, so the wanted
  // text holds neither "\r" nor "&#13;".
  constexpr std::string_view kSource =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n"
      "<!DOCTYPE SCL>\r\n"
      "<!-- exported -->\r\n"
      "<SCL xmlns=\"http://www.iec.ch/61850/2003/SCL\" xmlns:ext='urn:ext' version='2007'>\r\n"
      "  <Header id='h' ext:tool='t &amp; co'/>\r\n"
      "  <IED name='IED1'>\r\n"
      "    <!-- note -->\r\n"
      "    <DAI name='stVal'><Val>1</Val><?edit keep?></DAI>\r\n"
      "    <Private type='x'><![CDATA[a<b]]></Private>\r\n"
      "  </IED>\r\n"
      "</SCL>\r\n"
      "<?tail data?>";
  constexpr std::string_view kWant =
      "<?xml version='1.0' encoding='UTF-8'?>\n"
      "<!-- exported -->"
      "<SCL xmlns=\"http://www.iec.ch/61850/2003/SCL\" xmlns:ext=\"urn:ext\" version=\"2007\">\n"
      "  <Header id=\"h\" ext:tool=\"t &amp; co\"/>\n"
      "  <IED name=\"IED1\">\n"
      "    <!-- note -->\n"
      "    <DAI name=\"stVal\"><Val>1</Val><?edit keep?></DAI>\n"
      "    <Private type=\"x\">a&lt;b</Private>\n"
      "  </IED>\n"
      "</SCL>"
      "<?tail data?>";
  const std::string out = RoundTrip(kSource);
  EXPECT_EQ(out, kWant);
  // The first output is already in the writer's own style, so a second pass has nothing left to
  // change.
  EXPECT_EQ(RoundTrip(out), out);
}

TEST(Writer, EditedNodesReachTheOutput) {
  Document doc = Parse("<a><Val>1<!--c--></Val></a>", true);
  Element& val = *doc.root->children()[0];
  // Edits the kept text node, which is what the writer reads. Index 0 is the text "1" and index 1
  // the comment, which stays behind it.
  doc.Nodes(val)[0].text = "2 < 3";
  Element* added = doc.NewElement("Val");
  doc.AddAttr(*added, "sGroup", "1");
  // Until this call the new element is not part of the output. Without a sibling argument it goes
  // to the end, behind the existing Val.
  doc.InsertChild(*doc.root, added);
  EXPECT_EQ(doc.Serialize(),
            std::string(kDecl) + "<a><Val>2 &lt; 3<!--c--></Val><Val sGroup=\"1\"/></a>");
}

// An element put before a sibling takes that place in both the children and the kept nodes,
// in the namespace and prefix it was made with; a new text replaces the old one.
TEST(Writer, InsertedBeforeASiblingKeepsItsPlace) {
  Document doc = Parse("<p:a xmlns:p='urn:p'><p:x/>t<p:z/></p:a>", true);
  Element& a = *doc.root;
  // Text is no child, so z has index 1 among the children but index 2 among the kept nodes, behind
  // "t". The insertion has to find both places.
  Element* z = a.children()[1];
  // The prefix p is already declared on the root, and the expected output shows no second
  // declaration on the new element.
  Element* y = doc.NewElement("y", "urn:p", "p");
  doc.AddAttr(*y, "n", "1 & 2");
  doc.InsertChild(a, y, z);
  // The text and the kept nodes are set separately: SetText serves text(), and the node pushed
  // below is what reaches the output, where "v" appears once.
  doc.SetText(*y, "v");
  doc.Nodes(*y).push_back({NodeKind::kText, "v", "", nullptr});
  ASSERT_EQ(a.children().size(), 3u);
  EXPECT_EQ(a.children()[1], y);
  EXPECT_EQ(y->space(), "urn:p");
  EXPECT_EQ(a.Find("y")->text(), "v");
  EXPECT_EQ(doc.Serialize(), std::string(kDecl) +
                                 "<p:a xmlns:p=\"urn:p\"><p:x/>t<p:y n=\"1 &amp; 2\">v</p:y>"
                                 "<p:z/></p:a>");
}

}  // namespace
}  // namespace scl::xmldoc
