// Real SCL files: the tree matches what libxml2 reads from the same bytes, and writing the
// tree with kept nodes gives a document that reads back into the same tree.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "scl/xmldoc/test_util.h"
#include "scl/xmldoc/xmldoc.h"

namespace scl::xmldoc {
namespace {

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::filesystem::path> Fixtures() {
  std::vector<std::filesystem::path> out;
  const std::filesystem::path dir = std::filesystem::path(TRV_SHARED_DIR) / "fixtures" / "scl";
  if (!std::filesystem::is_directory(dir)) return out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string ext = entry.path().extension().string();
    if (ext == ".scd" || ext == ".cid" || ext == ".icd" || ext == ".ssd")
      out.push_back(entry.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string Str(const xmlChar* s) { return s ? reinterpret_cast<const char*>(s) : ""; }

// Character data of the libxml2 siblings from n up to the next element.
std::string TextRun(xmlNode* n) {
  std::string out;
  for (; n != nullptr && n->type != XML_ELEMENT_NODE; n = n->next) {
    if (n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE) out += Str(n->content);
  }
  return out;
}

void ExpectSameTree(const Element& root, xmlNode* xroot, const std::string& file) {
  std::vector<std::pair<const Element*, xmlNode*>> stack{{&root, xroot}};
  size_t elements = 0;
  while (!stack.empty()) {
    auto [e, x] = stack.back();
    stack.pop_back();
    ++elements;
    ASSERT_EQ(e->tag(), Str(x->name)) << file;
    ASSERT_EQ(e->space(), x->ns ? Str(x->ns->href) : "") << file << " " << e->tag();
    size_t attrs = 0;
    for (xmlAttr* a = x->properties; a != nullptr; a = a->next, ++attrs) {
      xmlChar* v = xmlNodeListGetString(x->doc, a->children, 1);
      std::string key = a->ns ? "{" + Str(a->ns->href) + "}" + Str(a->name) : Str(a->name);
      EXPECT_EQ(e->Get(key), std::optional<std::string_view>(Str(v))) << file << " " << key;
      xmlFree(v);
    }
    EXPECT_EQ(e->attrs().size(), attrs) << file << " " << e->tag();
    EXPECT_EQ(e->text(), TextRun(x->children)) << file << " " << e->tag();
    std::vector<xmlNode*> kids;
    for (xmlNode* c = x->children; c != nullptr; c = c->next) {
      if (c->type == XML_ELEMENT_NODE) kids.push_back(c);
    }
    ASSERT_EQ(e->children().size(), kids.size()) << file << " " << e->tag();
    for (size_t i = 0; i < kids.size(); ++i) {
      EXPECT_EQ(e->children()[i]->tail(), TextRun(kids[i]->next)) << file;
      stack.emplace_back(e->children()[i], kids[i]);
    }
  }
  EXPECT_GT(elements, 1u) << file;
}

TEST(Fixtures, ParseLikeLibxml2AndRoundTrip) {
  const auto files = Fixtures();
  if (files.empty()) GTEST_SKIP() << "no SCL fixtures in " << TRV_SHARED_DIR;
  for (const auto& path : files) {
    const std::string bytes = ReadFile(path);
    const std::string name = path.filename().string();
    Document doc = Parse(bytes, true);
    EXPECT_EQ(doc.root->tag(), "SCL") << name;
    EXPECT_EQ(doc.root->space(), "http://www.iec.ch/61850/2003/SCL") << name;

    xmlDoc* xdoc = xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), name.c_str(),
                                 nullptr, XML_PARSE_NONET | XML_PARSE_NOWARNING);
    ASSERT_NE(xdoc, nullptr) << name;
    ExpectSameTree(*doc.root, xmlDocGetRootElement(xdoc), name);
    xmlFreeDoc(xdoc);

    const std::string out = doc.Serialize();
    Document again = Parse(out, true);
    EXPECT_EQ(testing::Outline(*again.root), testing::Outline(*doc.root)) << name;
    EXPECT_EQ(again.Serialize(), out) << name;
  }
}

}  // namespace
}  // namespace scl::xmldoc
