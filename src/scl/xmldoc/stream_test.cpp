// Streaming: the same elements, attributes, texts and errors as the tree, from a reader that
// keeps only the open elements.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "scl/xmldoc/test_util.h"
#include "scl/xmldoc/xmldoc.h"

namespace scl::xmldoc {
namespace {

// Rebuilds Outline's text from the events, copying what each element gives while it is open.
class Outliner : public Handler {
 public:
  // Items are held by unique_ptr so that the raw pointers in open_ stay valid when a kids vector
  // grows and moves its entries.
  struct Item {
    std::string head, text, tail;
    // Kept apart from text, so that a Text call with an empty string still prints '' as it does
    // for a tree element whose has_text() is true.
    bool has_text = false;
    std::vector<std::unique_ptr<Item>> kids;
  };

  void Start(const Element& e) override {
    auto item = std::make_unique<Item>();
    if (!e.space().empty()) item->head = "{" + std::string(e.space()) + "}";
    item->head += e.tag();
    if (!e.attrs().empty()) {
      item->head += "(";
      for (size_t i = 0; i < e.attrs().size(); ++i) {
        item->head += (i ? " " : "") + e.attrs()[i].Key() + "=" + std::string(e.attrs()[i].value());
      }
      item->head += ")";
    }
    // Taken before the move below, which leaves item empty. The parent, or root_, owns the Item
    // from then on.
    Item* raw = item.get();
    if (open_.empty()) {
      root_ = std::move(item);
    } else {
      open_.back()->kids.push_back(std::move(item));
    }
    open_.push_back(raw);
  }
  // Text belongs to the innermost open element until that has a child, then to its last child's
  // tail. For "<a>t<b>u</b>v</a>", t goes to a, u to b while b is open, and v to b's tail because
  // a is on top again. It needs an open element.
  void Text(std::string_view text) override {
    Item& e = *open_.back();
    if (!e.kids.empty()) {
      e.kids.back()->tail.append(text);
    } else {
      e.text.append(text);
      e.has_text = true;
    }
  }
  // Only the borrowed pointer goes. The finished Item stays in its parent, where later text can
  // still reach its tail.
  void End(const Element&) override { open_.pop_back(); }

  // Must print exactly as testing::Outline does, since the two strings are compared. It recurses
  // once per nesting level; the very deep document below goes to Depth instead.
  static std::string Outline(const Item& e) {
    std::string out = e.head;
    if (e.has_text) out += "'" + e.text + "'";
    if (!e.kids.empty()) {
      out += "[";
      for (size_t i = 0; i < e.kids.size(); ++i) {
        if (i) out += " ";
        out += Outline(*e.kids[i]);
        if (!e.kids[i]->tail.empty()) out += "~'" + e.kids[i]->tail + "'";
      }
      out += "]";
    }
    return out;
  }
  // Needs a Start to have arrived, as root_ is null before it. StreamOutlineOf gets here only when
  // Stream has returned without throwing.
  std::string Outline() const { return Outline(*root_); }

 private:
  // Owns the whole tree of Items; open_ only points into it, innermost element last.
  std::unique_ptr<Item> root_;
  std::vector<Item*> open_;
};

// An Error discards the partly built outline and gives the same "error: " form as OutlineOf, so
// failing inputs compare directly. Other exceptions pass through.
std::string StreamOutlineOf(std::string_view input, size_t max_attributes = 100000) {
  try {
    Outliner o;
    Stream(input, o, max_attributes);
    return o.Outline();
  } catch (const Error& e) {
    return "error: " + e.text();
  }
}

TEST(Stream, GivesWhatTheTreeHolds) {
  const std::string cases[] = {
      "<a/>",
      "<a x='1' y=\"&lt;&#x41;\"/>",
      "<?xml version='1.0' encoding='UTF-8'?><!-- c --><a>t<b>u</b>v<?pi d?>w<c/><!--x-->y</a>",
      "<a xmlns='urn:d' xmlns:p='urn:p'><p:b p:k='1' k='2'><c xmlns='' q='r'/></b><d/></a>",
      "<a xmlns:p='urn:1'><p:b xmlns:p='urn:2'><p:c/></p:b><p:d/></a>",
      "<a>one<![CDATA[ <two> ]]>&amp;three&#10;\r\nfour<![CDATA[]]></a>",
      "<a>\xc3\xa4\xe2\x82\xac<b>\xf0\x9f\x98\x80</b></a>",
      "\xef\xbb\xbf<a>bom</a>",
      std::string("\xff\xfe<\0a\0>\0x\0<\0/\0a\0>\0", 16),  // UTF-16LE
      "<?xml version='1.0' encoding='ISO-8859-1'?><a v='\xe4'>\xf6</a>",
      "<!DOCTYPE a [<!ELEMENT a ANY>]><a/>",
      // Errors, which must read as Parse's.
      "",
      "<a>",
      "<a></b>",
      "<a x='1' x='2'/>",
      "<a xmlns:p='urn:x' xmlns:q='urn:x' p:k='' q:k=''/>",
      "<p:a/>",
      "<a>&nope;</a>",
      "<!DOCTYPE a [<!ENTITY e 'x'>]><a>&e;</a>",
      "<a/><b/>",
      "<a>]]></a>",
      "<a>\xc3</a>",
  };
  // The wanted string comes from Parse on the same bytes, so this tests agreement between the two
  // readers. Literal results stand in the scanner tables.
  for (const std::string& c : cases) EXPECT_EQ(StreamOutlineOf(c), testing::OutlineOf(c)) << c;

  // Deep documents stream as they parse, with no recursion on either side.
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<d>";
  deep += "x";
  for (int i = 0; i < 100000; ++i) deep += "</d>";
  struct Depth : Handler {
    size_t open = 0, most = 0;
    std::string text;
    // The counter rises before the comparison, so the root counts as depth 1 and most ends at the
    // deepest level reached.
    void Start(const Element&) override { most = std::max(most, ++open); }
    void Text(std::string_view t) override { text.append(t); }
    void End(const Element&) override { --open; }
  } depth;
  Stream(deep, depth, 10);
  EXPECT_EQ(depth.most, 100000u);
  // Back at zero, so each Start was matched by an End.
  EXPECT_EQ(depth.open, 0u);
  EXPECT_EQ(depth.text, "x");
  // 100000 start tags of 3 characters, the x, and 100000 end tags of 4 put the added "<" at column
  // 300000 + 1 + 400000 = 700001.
  EXPECT_EQ(testing::ErrorOf(deep + "<"), "unclosed token: line 1, column 700001");
  EXPECT_THROW(Stream(deep + "<", depth, 10), Error);
}

TEST(Stream, RealFilesGiveTheSameOutline) {
  const std::filesystem::path dir = std::filesystem::path(TRV_SHARED_DIR) / "fixtures" / "scl";
  // A missing directory skips the test; a directory without a matching file fails it at the count
  // below.
  if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "no SCL fixtures in " << TRV_SHARED_DIR;
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string ext = entry.path().extension().string();
    if (ext != ".scd" && ext != ".cid" && ext != ".icd" && ext != ".ssd") continue;
    // Binary mode keeps line endings and encoding marks as they are on disk, so both readers see
    // the real bytes.
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes(std::istreambuf_iterator<char>(in), {});
    EXPECT_EQ(StreamOutlineOf(bytes), testing::OutlineOf(bytes)) << entry.path();
    ++files;
  }
  EXPECT_GT(files, 0u);
}

TEST(Stream, BoundsAttributesAndPassesTheHandlersErrorOn) {
  std::string tag = "<a";
  for (int i = 0; i < 20; ++i) tag += " a" + std::to_string(i) + "=''";
  // The limit is inclusive: 20 attributes pass at 20, and the same tag is refused at 19.
  EXPECT_TRUE(StreamOutlineOf(tag + "/>", 20).starts_with("a(a0= a1= a2="));
  // Exceeding the limit is placed at the start of the tag, not at the attribute that went over.
  EXPECT_EQ(StreamOutlineOf(tag + "/>", 19), "error: too many attributes: line 1, column 0");
  // Namespace declarations count too: xmlns, xmlns:p and k make three against a limit of 2.
  EXPECT_EQ(StreamOutlineOf("<a xmlns='u' xmlns:p='v' k=''/>", 2),
            "error: too many attributes: line 1, column 0");

  struct Refuser : Handler {
    int starts = 0;
    void Start(const Element&) override {
      // The third start is c, after a and b.
      if (++starts == 3) throw std::runtime_error("enough");
    }
    void Text(std::string_view) override {}
    void End(const Element&) override {}
  } refuser;
  EXPECT_THROW(Stream("<a><b/><c/><d/></a>", refuser, 10), std::runtime_error);
  // Still 3, so d was not delivered after the throw.
  EXPECT_EQ(refuser.starts, 3);
}

}  // namespace
}  // namespace scl::xmldoc
