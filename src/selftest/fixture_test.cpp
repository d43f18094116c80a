/*
 * Pins down how an SCL template is parsed, edited and written back as the self-test fixture. Small
 * handmade documents go through EditTemplate, or through ParseTree and Write when only the round
 * trip matters, and are compared with exact strings, so spacing, attribute order and escaping are
 * part of the contract. Refused documents are matched by their full error text. The last test runs
 * Fixture on the SelfTest template and compares element counts with the unedited one.
 */
#include "selftest/fixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "scl/labtemplate.h"
#include "scl/xmldoc/xmldoc.h"

namespace selftest {
namespace {

// Declares the SCL namespace as the default, without a prefix. The edited output has to carry the
// same namespace under ns0, so the expected strings differ from the input on the root and on its
// descendants.
const std::string kOpen = "<SCL xmlns=\"http://www.iec.ch/61850/2003/SCL\" version=\"2007\">";

// The shape the generator gives: node types, data-object types, then data-attribute types.
std::string Template(const std::string& types) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + kOpen + "\n  <Header id=\"x\"/>\n" +
         "  <DataTypeTemplates>\n" + types + "  </DataTypeTemplates>\n</SCL>\n";
}

TEST(SelfTestFixture, EditedTemplateIsWrittenWithPrefixAndTheArrayBeforeTheFirstDAType) {
  const std::string in = Template(
      "    <!-- node types -->\n"
      "    <LNodeType id=\"G\" lnClass=\"GGIO\"><DO name=\"AnIn1\" type=\"TavrinMV\"/>"
      "<DO name=\"AnIn2\" type=\"TavrinMV\"/></LNodeType>\n"
      "    <DOType id=\"TavrinMV\" cdc=\"MV\"><DA name=\"mag\" bType=\"Struct\" "
      "type=\"V\" fc=\"MX\"/></DOType>\n"
      "    <DAType id=\"V\"><BDA name=\"f\" bType=\"FLOAT32\"/></DAType>\n");
  // Differences from the input show the writer's rules: the XML declaration is gone, empty
  // elements end in a space and slash, and nothing follows the root. The comment vanishes but the
  // whitespace on both its sides stays, leaving a line of four spaces. The new DOType goes
  // directly in front of the first DAType, after the existing indentation, so no line break
  // separates the two.
  const std::string want =
      "<ns0:SCL xmlns:ns0=\"http://www.iec.ch/61850/2003/SCL\" version=\"2007\">\n"
      "  <ns0:Header id=\"x\" />\n"
      "  <ns0:DataTypeTemplates>\n"
      "    \n"
      "    <ns0:LNodeType id=\"G\" lnClass=\"GGIO\"><ns0:DO name=\"AnIn1\" type=\"TavrinMV\" />"
      "<ns0:DO name=\"AnIn2\" type=\"SelfTestArray\" /></ns0:LNodeType>\n"
      "    <ns0:DOType id=\"TavrinMV\" cdc=\"MV\"><ns0:DA name=\"mag\" bType=\"Struct\" "
      "type=\"V\" fc=\"MX\" /></ns0:DOType>\n"
      "    <ns0:DOType id=\"SelfTestArray\" cdc=\"MV\"><ns0:SDO name=\"samples\" "
      "type=\"TavrinMV\" count=\"3\" /></ns0:DOType>"
      "<ns0:DAType id=\"V\"><ns0:BDA name=\"f\" bType=\"FLOAT32\" /></ns0:DAType>\n"
      "  </ns0:DataTypeTemplates>\n"
      "</ns0:SCL>";
  EXPECT_EQ(EditTemplate(in), want);
}

TEST(SelfTestFixture, EveryAnIn2IsRetypedAndAMissingTypeIsAppended) {
  // Three cases in one document: AnIn2 with a type has it replaced in place, so desc still follows
  // it; AnIn2 without a type gets one after its existing attributes; AnIn3 keeps its own type T.
  const std::string out = EditTemplate(
      Template("<LNodeType id=\"A\"><DO name=\"AnIn2\" type=\"T\" desc=\"d\"/></LNodeType>"
               "<LNodeType id=\"B\"><DO name=\"AnIn2\"/><DO name=\"AnIn3\" type=\"T\"/></LNodeType>"
               "<DAType id=\"V\"/>"));
  EXPECT_NE(out.find("<ns0:DO name=\"AnIn2\" type=\"SelfTestArray\" desc=\"d\" />"),
            std::string::npos);
  EXPECT_NE(out.find("<ns0:DO name=\"AnIn2\" type=\"SelfTestArray\" />"), std::string::npos);
  EXPECT_NE(out.find("<ns0:DO name=\"AnIn3\" type=\"T\" />"), std::string::npos);
}

TEST(SelfTestFixture, Escapes) {
  struct Case {
    std::string in, text, attribute;
  };
  // Text leaves quotes and line breaks as they are. Attributes need character references for tab,
  // line feed and carriage return, since an XML parser turns the raw characters into spaces when
  // it normalizes attribute values. The first row shows that an existing entity is not recognized:
  // its ampersand is escaped again.
  const Case cases[] = {
      {"&lt;", "&amp;lt;", "&amp;lt;"},
      {"a<b>c", "a&lt;b&gt;c", "a&lt;b&gt;c"},
      {"say \"x\"", "say \"x\"", "say &quot;x&quot;"},
      {"l1\nl2\tt\r", "l1\nl2\tt\r", "l1&#10;l2&#09;t&#13;"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeText(c.in), c.text) << c.in;
    EXPECT_EQ(EscapeAttribute(c.in), c.attribute) << c.in;
  }
}

TEST(SelfTestFixture, EntitiesAreDecodedAndWrittenBackEscaped) {
  // The same character reference, a line feed, appears in text and in an attribute. Both decode to
  // a real line break, but on writing the text keeps it raw while the attribute gets its reference
  // back.
  Element root = ParseTree(kOpen + "a &amp; &#10;b<Private desc=\"x&#10;&quot;\"/></SCL>");
  EXPECT_EQ(root.text, "a & \nb");
  ASSERT_EQ(root.children.size(), 1u);
  EXPECT_EQ(root.children[0].Attr("desc"), "x\n\"");
  std::string out;
  root.Write(out, true);
  EXPECT_EQ(out,
            "<ns0:SCL xmlns:ns0=\"http://www.iec.ch/61850/2003/SCL\" version=\"2007\">a "
            "&amp; \nb<ns0:Private desc=\"x&#10;&quot;\" /></ns0:SCL>");
}

TEST(SelfTestFixture, CharacterDataOutsideTheRootIsDropped) {
  // Whitespace before and after the root, and the comment, must leave no trace; a root without
  // content is written as an empty element.
  Element root = ParseTree("\n  <!-- c -->\n" + kOpen + "</SCL>\n\n  \n");
  std::string out;
  root.Write(out, true);
  EXPECT_EQ(out, "<ns0:SCL xmlns:ns0=\"http://www.iec.ch/61850/2003/SCL\" version=\"2007\" />");
}

TEST(SelfTestFixture, Refusals) {
  struct Case {
    std::string doc, error;
  };
  // Namespace declarations with a prefix are refused as unexpected attributes, and elements
  // outside the SCL namespace by their local name. A DAType under Other does not stand in for
  // DataTypeTemplates, and a template section without a DAType is refused because the new DOType
  // would have no place to go.
  const Case cases[] = {
      {kOpen + "<Private xmlns:x=\"urn:other\"/></SCL>",
       "unexpected attribute xmlns:x in the SelfTest template"},
      {"<SCL xmlns=\"http://www.iec.ch/61850/2003/SCL\"><Other xmlns=\"urn:other\"/></SCL>",
       "unexpected element Other in the SelfTest template"},
      {"<SCL xmlns=\"urn:other\"/>", "unexpected element SCL in the SelfTest template"},
      {"<SCL xmlns=\"http://www.iec.ch/61850/2003/SCL\" xmlns:ext=\"urn:e\"/>",
       "unexpected attribute xmlns:ext in the SelfTest template"},
      {"<SCL xmlns=\"http://www.iec.ch/61850/2003/SCL\" xml:lang=\"en\"/>",
       "unexpected attribute http://www.w3.org/XML/1998/namespace:lang in the SelfTest template"},
      {kOpen + "<Other><DAType id=\"V\"/></Other></SCL>",
       "the SelfTest template has no DataTypeTemplates"},
      {Template("<DOType id=\"T\"/>"), "the SelfTest template has no DAType"},
      {"", "the SelfTest template has no root element"},
      {"<?xml version=\"1.0\"?>\n<!-- only a comment -->\n",
       "the SelfTest template has no root element"},
  };
  for (const auto& c : cases) {
    try {
      EditTemplate(c.doc);
      // Records the failure and lets the loop go on to the remaining cases.
      ADD_FAILURE() << "accepted: " << c.doc;
    } catch (const FixtureError& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << c.doc;
    }
  }
  // Malformed XML keeps the reader's own failure.
  EXPECT_THROW(ParseTree(kOpen + "<Header>"), scl::xmldoc::Error);
}

TEST(SelfTestFixture, FixtureOfTheRealTemplateKeepsEveryElement) {
  const std::string scl = Fixture();
  ASSERT_EQ(scl.rfind("<ns0:SCL xmlns:ns0=\"http://www.iec.ch/61850/2003/SCL\"", 0), 0u);
  // The root's own xmlns starts at offset 9, right after "<ns0:SCL ", so a search from 10 steps
  // past it and finds a second declaration if there is one.
  EXPECT_EQ(scl.find("xmlns", 10), std::string::npos) << "only the root declares the prefix";
  EXPECT_EQ(scl.find("<?xml"), std::string::npos);
  EXPECT_NE(scl.find("<ns0:DOType id=\"SelfTestArray\" cdc=\"MV\"><ns0:SDO name=\"samples\" "
                     "type=\"TavrinMV\" count=\"3\" /></ns0:DOType><ns0:DAType "),
            std::string::npos);
  EXPECT_NE(scl.find("<ns0:DO name=\"AnIn2\" type=\"SelfTestArray\""), std::string::npos);
  // Nothing lost: every element of the template is there, plus the new DOType and its SDO.
  auto count = [](std::string_view text) {
    size_t n = 0;
    // A std::function is needed here because a lambda held in an auto variable cannot call itself
    // by name.
    std::function<void(const scl::xmldoc::Element&)> walk = [&](const scl::xmldoc::Element& e) {
      ++n;
      for (const auto* c : e.children()) walk(*c);
    };
    // The parsed document is a temporary that lives until the end of this full expression, which
    // covers the whole walk.
    walk(*scl::xmldoc::Parse(text, false).root);
    return n;
  };
  // The two extra elements are the DOType SelfTestArray and the SDO inside it; retyping AnIn2
  // changes an attribute and adds none.
  EXPECT_EQ(count(scl), count(scl::MakeTemplate("SelfTest")) + 2);
}

}  // namespace
}  // namespace selftest
