// Byte-order marks, UTF-16, declared encodings and the single-byte code pages.
#include "scl/xmldoc/encoding.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "scl/xmldoc/test_util.h"
#include "scl/xmldoc/xmldoc.h"

namespace scl::xmldoc {
namespace {

using testing::Case;
using testing::ErrorOf;

// The ASCII text as UTF-16 code units, optionally behind a byte-order mark.
std::string UTF16(std::string_view ascii, bool big_endian, bool bom) {
  std::string out;
  auto unit = [&](unsigned u) {
    const char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
    out += big_endian ? hi : lo;
    out += big_endian ? lo : hi;
  };
  if (bom) unit(0xFEFF);
  for (char c : ascii) unit(static_cast<unsigned char>(c));
  return out;
}

class EncodingErrors : public ::testing::TestWithParam<Case> {};

TEST_P(EncodingErrors, MessageAndPosition) {
  EXPECT_EQ(ErrorOf(GetParam().input), GetParam().want);
}

const std::string kDecl16 = "<?xml version='1.0' encoding='";

const Case kCases[] = {
    {UTF16(kDecl16 + "UTF-16'?><a/>", false, true), "ok"},
    {UTF16(kDecl16 + "utf-16le'?><a/>", false, true), "ok"},
    {UTF16(kDecl16 + "UTF-16BE'?><a/>", false, true),
     "encoding specified in XML declaration is incorrect: line 1, column 31"},
    {UTF16(kDecl16 + "UTF-16BE'?><a/>", true, false), "ok"},
    {UTF16(kDecl16 + "UTF-16'?><a/>", true, true), "ok"},
    {UTF16(kDecl16 + "UTF-16LE'?><a/>", true, true),
     "encoding specified in XML declaration is incorrect: line 1, column 31"},
    {UTF16(kDecl16 + "windows-1252'?><a/>", false, true),
     "not well-formed (invalid token): line 1, column 46"},
    {UTF16(kDecl16 + "UTF-8'?><a/>", false, true),
     "encoding specified in XML declaration is incorrect: line 1, column 31"},
    {UTF16(kDecl16 + "ISO-8859-1'?><a/>", false, false),
     "encoding specified in XML declaration is incorrect: line 1, column 30"},
    {UTF16(kDecl16 + "ISO_8859-1'?><a/>", false, false),
     "not well-formed (invalid token): line 1, column 43"},
    {UTF16(kDecl16 + "utf16'?><a/>", false, false), "multi-byte encodings are not supported"},
    {UTF16("<a/>", false, true), "ok"},
    {UTF16("<a>", false, true), "no element found: line 1, column 4"},
    {UTF16("<a/>", false, false) + "x", "unclosed token: line 1, column 4"},
    {UTF16("<a>", true, false) + "x", "unclosed token: line 1, column 3"},
    {UTF16("<a", false, false) + "x", "unclosed token: line 1, column 0"},
    // A surrogate pair is one character; an unpaired one is refused where it stands.
    {UTF16("<a>", false, false) + std::string("\x3D\xD8\x00\xDE", 4) + UTF16("</a>", false, false),
     "ok"},
    {UTF16("<a>", false, false) + std::string("\x3D\xD8", 2) + UTF16("</a>", false, false),
     "not well-formed (invalid token): line 1, column 3"},
    {UTF16("<a>", false, false) + std::string("\x00\xDE", 2) + UTF16("</a>", false, false),
     "not well-formed (invalid token): line 1, column 3"},
    {UTF16("<a>", false, false) + std::string("\x3D\xD8", 2),
     "not well-formed (invalid token): line 1, column 3"},
    // UTF-32 reads as UTF-16 and fails at its first NUL.
    {std::string("<\0\0\0a\0\0\0/\0\0\0>\0\0\0", 16),
     "not well-formed (invalid token): line 1, column 1"},
    // 8-bit input.
    {"<?xml version='1.0' encoding='UTF-16'?><a/>",
     "encoding specified in XML declaration is incorrect: line 1, column 30"},
    {"<?xml version='1.0' encoding='UTF8'?><a>\xC3\xA9</a>",
     "not well-formed (invalid token): line 1, column 40"},
    {"<?xml version='1.0' encoding='UTF-8'?><a>\xC3\xA9</a>", "ok"},
    {"<?xml version='1.0' encoding='utf-8'?><a>\xC3\xA9</a>", "ok"},
    {"<?xml version='1.0' encoding='US-ASCII'?><a>\xC3\xA9</a>",
     "not well-formed (invalid token): line 1, column 44"},
    {"<?xml version='1.0' encoding='windows-1252'?><a>\x81</a>",
     "not well-formed (invalid token): line 1, column 48"},
    {"<?xml version='1.0' encoding='Shift_JIS'?><a/>", "multi-byte encodings are not supported"},
    {"<?xml version='1.0' encoding='utf-32'?><a/>", "multi-byte encodings are not supported"},
    {"<?xml version='1.0' encoding='ebcdic'?><a/>", "unknown encoding: ebcdic"},
    {"<?xml version='1.0' encoding='ISO-8859-6'?><a/>", "unknown encoding: ISO-8859-6"},
    {"<?xml version='1.0' encoding='Windows--1252-'?><a>\x80</a>", "ok"},
    {"<?xml version='1.0' encoding='ANSI_X3.4-1968'?><a/>", "ok"},
    {"<?xml version='1.0' encoding='iso_646.irv-1991'?><a/>", "ok"},
    // A byte-order mark counts as one column on the first line.
    {"\xEF\xBB\xBF<a></b>", "mismatched tag: line 1, column 6"},
    {"\xEF\xBB\xBF<?xml version='1.0' encoding='latin-1'?><a>\xE9</b>",
     "mismatched tag: line 1, column 47"},
};

INSTANTIATE_TEST_SUITE_P(Table, EncodingErrors, ::testing::ValuesIn(kCases));

TEST(Encoding, DecodesDeclaredCodePages) {
  Document doc =
      Parse("<?xml version='1.0' encoding='windows-1252'?><a b='\x80'>\x80\xE9</a>", false);
  EXPECT_EQ(doc.root->text(), "\xE2\x82\xAC\xC3\xA9");
  EXPECT_EQ(doc.root->attrs()[0].value(), "\xE2\x82\xAC");
  EXPECT_EQ(Parse("<?xml version='1.0' encoding='ISO-8859-1'?><a>\xE9</a>", false).root->text(),
            "\xC3\xA9");
  EXPECT_EQ(Parse("<?xml version='1.0' encoding='koi8-r'?><a>\xC1</a>", false).root->text(),
            "\xD0\xB0");
  EXPECT_EQ(Parse("<?xml version='1.0' encoding='UTF-8'?><a>\xC3\xA9</a>", false).root->text(),
            "\xC3\xA9");
}

TEST(Encoding, UTF16WithAndWithoutMark) {
  Document le = Parse(UTF16("<a b='x'>t</a>", false, true), false);
  EXPECT_EQ(le.root->text(), "t");
  Document be = Parse(UTF16("<a>\xE9</a>", true, false), false);
  EXPECT_EQ(be.root->text(), "\xC3\xA9");
  const std::string pair =
      UTF16("<a>", false, false) + std::string("\x3D\xD8\x00\xDE", 4) + UTF16("</a>", false, false);
  EXPECT_EQ(Parse(pair, false).root->text(), "\xF0\x9F\x98\x80");
}

TEST(Encoding, CallerBytesUnchanged) {
  const std::string input = "<?xml version='1.0' encoding='cp1252'?><a>\x81\x80</a>";
  const std::string copy = input;
  EXPECT_EQ(ErrorOf(input), "not well-formed (invalid token): line 1, column 42");
  EXPECT_EQ(input, copy);
}

TEST(Encoding, Detect) {
  using detail::Detect;
  using detail::SourceForm;
  detail::Detection d = Detect("\xEF\xBB\xBF<a/>");
  EXPECT_FALSE(d.converted);
  EXPECT_EQ(d.start, 3u);
  d = Detect(std::string("\xFF\xFE<\0", 4));
  EXPECT_EQ(d.form, SourceForm::kUTF16LE);
  EXPECT_EQ(d.converted_text, "\xEF\xBB\xBF<");
  EXPECT_EQ(d.start, 3u);
  d = Detect(std::string("\0<\0a\0", 5));
  EXPECT_EQ(d.form, SourceForm::kUTF16BE);
  EXPECT_EQ(d.converted_text, "<a");
  EXPECT_TRUE(d.odd);
  EXPECT_EQ(d.start, 0u);
  d = Detect("\xEF\xBB");
  EXPECT_FALSE(d.converted);
  EXPECT_EQ(d.start, 0u);
}

TEST(Encoding, NamesAndLookup) {
  using detail::CodecDecision;
  EXPECT_EQ(detail::NormalizeEncoding("Windows--1252-"), "windows_1252");
  EXPECT_EQ(detail::NormalizeEncoding("--ISO 8859.1__"), "iso_8859.1");
  EXPECT_EQ(detail::LookupCodec("u8").table, &detail::ASCIITable());
  EXPECT_EQ(detail::LookupCodec("cp65001").table, &detail::ASCIITable());
  EXPECT_EQ(detail::LookupCodec("L1").table, &detail::Latin1Table());
  EXPECT_EQ(detail::LookupCodec("Latin9").kind, CodecDecision::kByteCodec);
  EXPECT_EQ(detail::LookupCodec("Mac.Roman").kind, CodecDecision::kByteCodec);
  EXPECT_EQ(detail::LookupCodec("EUC.JP").refusal, "multi-byte encodings are not supported");
  EXPECT_EQ(detail::LookupCodec("Foo.Bar").refusal, "unknown encoding: Foo.Bar");
  EXPECT_EQ(detail::ChooseCodec("iso-8859-1", detail::SourceForm::k8Bit).table,
            &detail::Latin1Table());
}

// Bytes that each code page leaves undefined; every other byte of 0x80-0xFF must be defined.
const std::map<std::string, std::set<int>> kUndefined = {
    {"cp1250", {0x81, 0x83, 0x88, 0x90, 0x98}},
    {"cp1251", {0x98}},
    {"cp1252", {0x81, 0x8D, 0x8F, 0x90, 0x9D}},
    {"cp1253",
     {0x81, 0x88, 0x8A, 0x8C, 0x8D, 0x8E, 0x8F, 0x90, 0x98, 0x9A, 0x9C, 0x9D, 0x9E, 0x9F, 0xAA,
      0xD2, 0xFF}},
    {"cp1254", {0x81, 0x8D, 0x8E, 0x8F, 0x90, 0x9D, 0x9E}},
    {"cp1255", {0x81, 0x8A, 0x8C, 0x8D, 0x8E, 0x8F, 0x90, 0x9A, 0x9C, 0x9D, 0x9E, 0x9F,
                0xCA, 0xD9, 0xDA, 0xDB, 0xDC, 0xDD, 0xDE, 0xDF, 0xFB, 0xFC, 0xFF}},
    {"cp1256", {}},
    {"cp1257", {0x81, 0x83, 0x88, 0x8A, 0x8C, 0x90, 0x98, 0x9A, 0x9C, 0x9F, 0xA1, 0xA5}},
    {"cp1258", {0x81, 0x8A, 0x8D, 0x8E, 0x8F, 0x90, 0x9A, 0x9D, 0x9E}},
    {"iso8859_2", {}},
    {"iso8859_3", {0xA5, 0xAE, 0xBE, 0xC3, 0xD0, 0xE3, 0xF0}},
    {"iso8859_4", {}},
    {"iso8859_5", {}},
    {"iso8859_7", {0xAE, 0xD2, 0xFF}},
    {"iso8859_9", {}},
    {"iso8859_13", {}},
    {"iso8859_15", {}},
    {"iso8859_16", {}},
    {"koi8_r", {}},
    {"koi8_u", {}},
    {"cp437", {}},
    {"cp850", {}},
    {"cp852", {}},
    {"mac_roman", {}},
};

TEST(Encoding, CodePageTablesMatchTheirUndefinedBytes) {
  ASSERT_EQ(detail::CodePageTables().size(), kUndefined.size());
  for (const detail::NamedTable& t : detail::CodePageTables()) {
    const auto it = kUndefined.find(std::string(t.name));
    ASSERT_NE(it, kUndefined.end()) << t.name;
    for (int b = 0x80; b <= 0xFF; ++b) {
      EXPECT_EQ(t.table[b - 0x80] == 0, it->second.count(b) == 1)
          << t.name << " byte " << std::hex << b;
    }
    if (t.name.starts_with("iso8859")) {
      for (int b = 0x80; b <= 0x9F; ++b) EXPECT_EQ(t.table[b - 0x80], b) << t.name;
    }
  }
}

TEST(Encoding, CodePageSpotChecks) {
  std::map<std::string_view, const detail::ByteTable*> tables;
  for (const detail::NamedTable& t : detail::CodePageTables()) tables[t.name] = &t.table;
  auto at = [&](std::string_view name, int byte) { return (*tables.at(name))[byte - 0x80]; };
  EXPECT_EQ(at("iso8859_7", 0xA4), 0x20AC);
  EXPECT_EQ(at("iso8859_7", 0xA5), 0x20AF);
  EXPECT_EQ(at("iso8859_7", 0xAA), 0x037A);
  EXPECT_EQ(at("mac_roman", 0xDB), 0x20AC);
  EXPECT_EQ(at("cp1252", 0x80), 0x20AC);
  // Base letters that the Hebrew and Vietnamese converters hold back for composition.
  EXPECT_EQ(at("cp1255", 0xE0), 0x05D0);
  EXPECT_EQ(at("cp1258", 0xC3), 0x0102);
  EXPECT_EQ(at("cp437", 0x80), 0x00C7);
  EXPECT_EQ(at("koi8_u", 0xA4), 0x0454);
}

}  // namespace
}  // namespace scl::xmldoc
