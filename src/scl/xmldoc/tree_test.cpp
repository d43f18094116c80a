// The element tree: its lookups, and documents far deeper than any call stack would allow.
#include <gtest/gtest.h>

#include <string>

#include "scl/xmldoc/test_util.h"
#include "scl/xmldoc/xmldoc.h"

namespace scl::xmldoc {
namespace {

TEST(Tree, EmptyElement) {
  Document doc = Parse("<a/>", true);
  const Element& a = *doc.root;
  EXPECT_EQ(a.tag(), "a");
  EXPECT_TRUE(a.attrs().empty());
  EXPECT_TRUE(a.children().empty());
  EXPECT_TRUE(a.nodes().empty());
  EXPECT_EQ(a.text(), "");
  EXPECT_FALSE(a.has_text());
  EXPECT_EQ(doc.version, "1.0");
  EXPECT_FALSE(doc.doctype);
}

TEST(Tree, GetByLocalNameOrKey) {
  // The three attributes are p:k, k and e in written order; the two xmlns declarations are not
  // counted, so attrs() has size 3.
  Document doc = Parse("<a xmlns='urn:x' xmlns:p='urn:y' p:k='1' k='2' e=''/>", false);
  const Element& a = *doc.root;
  EXPECT_EQ(a.space(), "urn:x");
  ASSERT_EQ(a.attrs().size(), 3u);
  EXPECT_EQ(a.attrs()[0].Key(), "{urn:y}k");
  EXPECT_EQ(a.attrs()[1].Key(), "k");
  EXPECT_EQ(a.Get("k"), "2");
  EXPECT_EQ(a.Get("{urn:y}k"), "1");
  // The prefix is no part of a key: only the local name of an unprefixed attribute or the full
  // "{space}local" form matches, and an unprefixed k is not in the element's default namespace
  // urn:x either.
  EXPECT_EQ(a.Get("p:k"), std::nullopt);
  EXPECT_EQ(a.Get("{urn:x}k"), std::nullopt);
  EXPECT_EQ(a.Get("{urn:y}"), std::nullopt);
  EXPECT_EQ(a.GetOr("name", "fb"), "fb");
  EXPECT_EQ(a.GetOr("e", "fb"), "");

  // A namespaced attribute is never found by its local name alone.
  Document only = Parse("<a xmlns:p='urn:y' p:name='n'/>", false);
  EXPECT_EQ(only.root->Get("name"), std::nullopt);
}

TEST(Tree, FindPaths) {
  Document doc = Parse(
      "<r xmlns:q='urn:q'><A><B>1</B><B>2</B></A><A><B>3</B><C/></A><q:A><B>4</B></q:A>"
      "<Val/></r>",
      false);
  const Element& r = *doc.root;
  auto texts = [](const std::vector<const Element*>& es) {
    std::string out;
    // An element without text shows up as "-", so a wrongly matched empty element would change the
    // string instead of vanishing from it.
    for (const Element* e : es) out += e->text().empty() ? "-" : e->text();
    return out;
  };
  // The path fans out over all three A elements, the one in urn:q included, and joins their B
  // texts in document order.
  EXPECT_EQ(texts(r.FindAll("A/B")), "1234");  // any namespace
  EXPECT_EQ(r.FindAll("A").size(), 3u);
  EXPECT_TRUE(r.FindAll("").empty());
  EXPECT_TRUE(r.FindAll("A//B").empty());
  EXPECT_TRUE(r.FindAll("A/").empty());
  EXPECT_TRUE(r.FindAll("/A").empty());
  EXPECT_TRUE(r.FindAll("r").empty());  // the element itself is never part of the result
  EXPECT_TRUE(r.FindAll("A/X/B").empty());
  EXPECT_EQ(r.Find("A/B")->text(), "1");
  // The first A has no C, so the lookup has to go on to the second A instead of giving up after
  // the first match of the leading step.
  EXPECT_EQ(r.Find("A/C")->tag(), "C");
  EXPECT_EQ(r.Find("A")->children().size(), 2u);
  EXPECT_EQ(r.Find("X"), nullptr);
  EXPECT_EQ(r.Find(""), nullptr);
  // Val exists but is empty, which gives an engaged optional holding ""; only a missing element
  // gives nullopt.
  EXPECT_EQ(r.FindText("Val"), std::optional<std::string_view>(""));
  EXPECT_EQ(r.FindText("None"), std::nullopt);
  EXPECT_EQ(r.FindText("A/B"), std::optional<std::string_view>("1"));

  // The mutable forms reach the same elements.
  Element& mr = *doc.root;
  doc.SetText(*mr.Find("A/B"), "x");
  EXPECT_EQ(mr.FindAll("A/B").front()->text(), "x");
}

TEST(Tree, StringsAreOwnedByTheTree) {
  std::string input = "<a b='v'>text<c/>tail</a>";
  Document doc = Parse(input, true);
  // Overwrites the source buffer in place at the same length, so a view that still pointed into it
  // would now read "zzz..." and fail the checks below.
  input.assign(input.size(), 'z');
  EXPECT_EQ(doc.root->Get("b"), "v");
  EXPECT_EQ(doc.root->text(), "text");
  EXPECT_EQ(doc.root->children()[0]->tail(), "tail");
  EXPECT_EQ(doc.root->nodes()[0].text, "text");
}

// Writes all opening tags, then all closing tags: Nested(2, "<a>", "</a>") gives "<a><a></a></a>".
std::string Nested(size_t depth, std::string_view open, std::string_view close) {
  std::string s;
  s.reserve(depth * (open.size() + close.size()));
  for (size_t i = 0; i < depth; ++i) s += open;
  for (size_t i = 0; i < depth; ++i) s += close;
  return s;
}

// Parsing, walking, writing and destroying a very deep tree must not touch the call stack
// once per level.
TEST(Tree, DeepNesting) {
  constexpr size_t kDepth = 300'000;
  const std::string input = Nested(kDepth, "<a>", "</a>");
  for (bool keep : {false, true}) {
    Document doc = Parse(input, keep);
    // Starts at 1 for the root; each step down to a first child adds one, and the innermost
    // element ends the loop.
    size_t depth = 1;
    for (const Element* e = doc.root; !e->children().empty(); e = e->children()[0]) {
      ++depth;
    }
    EXPECT_EQ(depth, kDepth);
    if (keep) {
      const std::string out = doc.Serialize();
      // The innermost element has no content and is written as "<a/>", so the expected text is one
      // level shallower with "<a/>" inserted after its opening tags, at offset (kDepth - 1) * 3
      // because "<a>" is three bytes.
      EXPECT_EQ(out, "<?xml version='1.0' encoding='UTF-8'?>\n" +
                         Nested(kDepth - 1, "<a>", "</a>").insert((kDepth - 1) * 3, "<a/>"));
    }
  }
  // A chain built by edits, outside Parse, is torn down the same way.
  {
    Document built;
    built.root = built.NewElement("a");
    Element* e = built.root;
    // Each new element goes under the previous one, giving a chain of kDepth + 1 elements with the
    // root; leaving the block then destroys it.
    for (size_t i = 0; i < kDepth; ++i) {
      Element* child = built.NewElement("a");
      built.InsertChild(*e, child);
      e = child;
    }
  }
}

TEST(Tree, DepthLimit) {
  // The limit is inclusive: exactly kMaxDepth levels are still accepted.
  const std::string input = Nested(kMaxDepth, "<a>", "</a>");
  EXPECT_EQ(testing::ErrorOf(input), "ok");
  // The "<b/>" lands behind the last opening tag and so sits one level too deep. Its "<" has the
  // zero-based offset kMaxDepth * 3, which is the expected column, so columns count from 0.
  const std::string deeper = Nested(kMaxDepth, "<a>", "</a>").insert(kMaxDepth * 3, "<b/>");
  EXPECT_EQ(testing::ErrorOf(deeper),
            "element nesting deeper than 1000000 levels: line 1, column " +
                std::to_string(kMaxDepth * 3));
}

}  // namespace
}  // namespace scl::xmldoc
