/*
 * Runs the validator end to end on files the tests write themselves and compares the reply, mostly
 * as whole JSON text, so wording, key order and line numbers are all pinned. Each fixture test has
 * its own temporary directory and its own validator; within a test, compiled schemas carry over
 * from one check to the next, and the cache is observed through the slot paths. The last tests
 * call the text helpers directly and need neither files nor a schema.
 */
#include "tavrin_xsd/validation.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace tavrin_xsd {
namespace {

namespace fs = std::filesystem;

const std::string kSchemas = std::string(TRV_SHARED_DIR) + "/schemas";

// A schema for <r> holding any number of <i> integers, in its own namespace-free form. `tag`
// makes otherwise equal schemas distinct files.
std::string ItemSchema(const std::string& tag = "") {
  // The tag sits inside an XML comment, so it changes the file's bytes but not what the schema
  // accepts. It must not contain "--", which would end the well-formedness of that comment.
  return "<xs:schema xmlns:xs='http://www.w3.org/2001/XMLSchema'><!--" + tag +
         "--><xs:element name='r'><xs:complexType><xs:sequence>"
         "<xs:element name='i' type='xs:int' minOccurs='0' maxOccurs='unbounded'/>"
         "</xs:sequence></xs:complexType></xs:element></xs:schema>";
}

class ValidationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer, and dir_
    // may be taken from tmpl only after the call.
    std::string tmpl = (fs::temp_directory_path() / "tavrin_xsd_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The temporary stream is destroyed at the end of its statement, so the file is flushed and
  // closed before the path is handed to the validator. The string's full length is written, zero
  // bytes included, which the UTF-32 samples depend on. Writing a name again replaces the earlier
  // file.
  std::string Write(const std::string& name, const std::string& bytes) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // The result text, or "error: " and the message.
  std::string Check(const std::string& source, const std::string& schema) {
    // Only ValidationError becomes text; an exception of another type escapes and fails the test.
    try {
      return validator_.ValidateSource(source, schema);
    } catch (const ValidationError& e) {
      return std::string("error: ") + e.what();
    }
  }

  fs::path dir_;
  SchemaValidator validator_;
};

TEST_F(ValidationTest, VerdictObjects) {
  const std::string schema = Write("items.xsd", ItemSchema());
  EXPECT_EQ(Check(Write("ok.xml", "<r><i>1</i><i>-2</i></r>"), schema),
            R"({"phase":"schema","doctype":false,"status":"valid","error_count":0,"errors":[]})");
  EXPECT_EQ(
      Check(Write("bad.xml", "<r>\n<i>x\"\n</i></r>"), schema),
      R"({"phase":"schema","doctype":false,"status":"invalid","error_count":1,"errors":[)"
      R"({"line":2,"message":"Element 'i': 'x\"\n' is not a valid value of the atomic type 'xs:int'."}]})");
  // CDATA arrives as text.
  EXPECT_EQ(Check(Write("cdata.xml", "<r><i><![CDATA[7]]></i></r>"), schema),
            R"({"phase":"schema","doctype":false,"status":"valid","error_count":0,"errors":[]})");
}

TEST_F(ValidationTest, FirstHundredErrorsListedAllCounted) {
  std::string doc = "<r>\n";
  for (int k = 0; k < 150; ++k) doc += "<i>no</i>\n";
  doc += "</r>";
  const std::string result = Check(Write("many.xml", doc), Write("items.xsd", ItemSchema()));
  EXPECT_NE(result.find(R"("status":"invalid","error_count":150,"errors":[{"line":2,)"),
            std::string::npos);
  size_t items = 0;
  // The ++at steps past the match just found; without it find would return the same position for
  // ever.
  for (size_t at = 0; (at = result.find("{\"line\":", at)) != std::string::npos; ++at) ++items;
  EXPECT_EQ(items, 100u);
  EXPECT_NE(result.find(R"({"line":101,)"), std::string::npos);
  EXPECT_EQ(result.find(R"({"line":102,)"), std::string::npos);
}

TEST_F(ValidationTest, ParseFailures) {
  struct Case {
    const char* source;
    const char* message;
    int line;
  };
  // The reported column is where the parser stood when it gave up: after the four characters of
  // </r> it is 5, and after the seven characters of <r><p:i it is 8. An undeclared prefix alone is
  // enough for a parse verdict, and an empty file is a verdict too, not an error.
  const Case cases[] = {
      {"<r>\n<i>\n</r>",
       "Opening and ending tag mismatch: i line 2 and r, line 3, column 5 (<string>, line 3)", 3},
      {"<r><p:i/></r>",
       "Namespace prefix p on i is not defined, line 1, column 8 (<string>, line 1)", 1},
      {"", "Document is empty, line 1, column 1 (<string>, line 1)", 1},
  };
  // This file is never created. Getting a parse verdict rather than a schema loading error shows
  // that the source is judged before the schema is touched.
  const std::string missing_schema = (dir_ / "none.xsd").string();
  for (const auto& c : cases) {
    const std::string expected =
        std::string(R"({"phase":"parse","doctype":false,"status":"invalid","error_count":1,)") +
        R"("errors":[{"line":)" + std::to_string(c.line) + R"(,"message":")" + c.message + "\"}]}";
    EXPECT_EQ(Check(Write("f.xml", c.source), missing_schema), expected) << c.source;
  }
  EXPECT_EQ(validator_.CachedPaths()[0], std::nullopt);  // no schema was loaded
}

// Sources are parsed without the library's per-node size limits; the bounds that the same lifting
// would drop still hold: elements nest at most 257 deep, and entities declared in a document type
// are expanded under the library's ordinary bounds.
TEST_F(ValidationTest, DepthAndEntityBoundsHoldWithoutNodeSizeLimits) {
  const std::string schema = Write("items.xsd", ItemSchema());
  // A start tag is three characters, so the one at depth n ends at column 3n: 258 gives the 774
  // expected below.
  auto nested = [](int depth) {
    std::string doc;
    for (int k = 0; k < depth; ++k) doc += "<r>";
    for (int k = 0; k < depth; ++k) doc += "</r>";
    return doc;
  };
  // The schema allows only i inside r, so this document cannot be valid. Only the phase is
  // compared: reaching "schema" shows that depth 257 was parsed.
  EXPECT_TRUE(Check(Write("deep.xml", nested(257)), schema).starts_with(R"({"phase":"schema",)"));
  // Refused at the start tag of the 258th element (its ">" at column 774).
  EXPECT_EQ(Check(Write("deeper.xml", nested(258)), schema),
            R"x({"phase":"parse","doctype":false,"status":"invalid","error_count":1,"errors":[)x"
            R"x({"line":1,"message":"Excessive depth in document: 256 use XML_PARSE_HUGE option, )x"
            R"x(line 1, column 774 (<string>, line 1)"}]})x");

  // Nine levels of ten references: a billion bytes if expanded.
  std::string laughs = "<!DOCTYPE r [\n<!ENTITY e0 'xxxxxxxxxx'>\n";
  for (int k = 1; k < 10; ++k) {
    laughs += "<!ENTITY e" + std::to_string(k) + " '";
    for (int n = 0; n < 10; ++n) laughs += "&e" + std::to_string(k - 1) + ";";
    laughs += "'>\n";
  }
  laughs += "]>\n<r a='&e9;'/>";
  // Column 11 is just past the ten characters <r a='&e9; on that line. The reply says doctype
  // false although the source has one, because the failed parse is reported first. The raw string
  // needs the delimiter x, since the message itself contains a parenthesis followed by a quote.
  EXPECT_EQ(Check(Write("laughs.xml", laughs), schema),
            R"x({"phase":"parse","doctype":false,"status":"invalid","error_count":1,"errors":[)x"
            R"x({"line":13,"message":"Detected an entity reference loop, line 13, column 11 )x"
            R"x((<string>, line 13)"}]})x");
}

TEST_F(ValidationTest, DoctypeIsRefusedBeforeAnySchema) {
  const std::string missing_schema = (dir_ / "none.xsd").string();
  // An internal subset, an external identifier and a bare declaration are treated alike: the reply
  // has no status and no error list.
  for (const char* source : {"<!DOCTYPE r [<!ENTITY e 'x'>]><r>&e;</r>",
                             "<!DOCTYPE r SYSTEM 'r.dtd'><r/>", "<!DOCTYPE r><r/>"}) {
    EXPECT_EQ(Check(Write("d.xml", source), missing_schema), R"({"phase":"parse","doctype":true})")
        << source;
  }
  EXPECT_EQ(validator_.CachedPaths()[0], std::nullopt);
}

TEST_F(ValidationTest, Utf32WithAndWithoutByteOrderMark) {
  const std::string schema = Write("items.xsd", ItemSchema());
  // The UTF-8 reply is the yardstick for all the UTF-32 forms. A letter that is no integer is used
  // on purpose: the message quotes it, so a wrong decoding or a shifted line would show up in the
  // text.
  const std::string expected =
      Check(Write("u8.xml", "<?xml version=\"1.0\"?>\n<r>\n<i>\xC3\xA9</i></r>"), schema);
  ASSERT_NE(expected.find("{\"line\":3,\"message\":\"Element 'i': '\xC3\xA9'"), std::string::npos)
      << expected;
  auto encode = [](std::u32string_view text, bool little) {
    std::string out;
    for (char32_t c : text) {
      // Little endian shifts by 0, 8, 16, 24 and big endian by 24, 16, 8, 0, so U+00E9 becomes E9
      // 00 00 00 or 00 00 00 E9.
      for (int k = 0; k < 4; ++k) out += static_cast<char>(c >> (little ? 8 * k : 24 - 8 * k));
    }
    return out;
  };
  // The explicit length is needed because the marks contain zero bytes; read as C strings, the
  // first would shrink to two bytes and the second to none.
  const std::string le_bom("\xFF\xFE\x00\x00", 4), be_bom("\x00\x00\xFE\xFF", 4);
  // Without a mark and without a declaration, the encoding can be told only from the first bytes
  // of the text.
  for (std::u32string_view text :
       {U"<?xml version=\"1.0\"?>\n<r>\n<i>\u00e9</i></r>",
        U"<?xml version=\"1.0\" encoding=\"UTF-32\"?>\n<r>\n<i>\u00e9</i></r>"}) {
    EXPECT_EQ(Check(Write("le_bom.xml", le_bom + encode(text, true)), schema), expected);
    EXPECT_EQ(Check(Write("be_bom.xml", be_bom + encode(text, false)), schema), expected);
    EXPECT_EQ(Check(Write("le.xml", encode(text, true)), schema), expected);
    EXPECT_EQ(Check(Write("be.xml", encode(text, false)), schema), expected);
  }
}

TEST_F(ValidationTest, SourceFileLimitsAndRefusals) {
  const std::string schema = Write("items.xsd", ItemSchema());
  // Exactly the first buffer: read whole, however it fills.
  std::string doc = "<r><i>1</i></r>";
  // The document is 15 characters, so 1,048,561 line feeds follow; white space after the root
  // element is allowed and leaves the verdict valid.
  doc += std::string(1024 * 1024 - doc.size(), '\n');
  EXPECT_EQ(Check(Write("1mib.xml", doc), schema),
            R"({"phase":"schema","doctype":false,"status":"valid","error_count":0,"errors":[]})");

  // The engine's SCL limit exactly is read and judged; one byte more is refused unread.
  const std::string big = (dir_ / "big.xml").string();
  for (off_t size :
       {static_cast<off_t>(kMaxSourceBytes), static_cast<off_t>(kMaxSourceBytes) + 1}) {
    const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // ftruncate sets the size without writing the content, and the file reads as zero bytes.
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    const std::string result = Check(big, schema);
    // Zero bytes are not XML, so a parse verdict proves that the file was accepted and read at the
    // limit.
    if (size == static_cast<off_t>(kMaxSourceBytes)) {
      EXPECT_TRUE(result.starts_with(R"({"phase":"parse")")) << result;
    } else {
      EXPECT_EQ(result, "error: The source file of the validate request is larger than 100 MiB");
    }
  }
  EXPECT_EQ(Check((dir_ / "absent.xml").string(), schema),
            "error: The source file of the validate request could not be opened");
  EXPECT_EQ(Check(Write("ok.xml", "<r/>") + "\xFF", schema),
            "error: The source file of the validate request could not be opened");
  // A directory can be opened for reading but not read, hence the other error text.
  EXPECT_EQ(Check(dir_.string(), schema),
            "error: The source file of the validate request could not be read");
}

TEST_F(ValidationTest, SchemaLoadFailuresEmptyTheirSlot) {
  const std::string source = Write("ok.xml", "<r/>");
  const std::string missing = (dir_ / "missing.xsd").string();
  EXPECT_EQ(Check(source, missing), "error: The bundled XSD could not be read: " + missing +
                                        ": Document is not well formed (line 0)");
  const std::string broken =
      Write("broken.xsd", "<xs:schema xmlns:xs='http://www.w3.org/2001/XMLSchema'>");
  // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
  // rest of the library's text open. The lone start tag has 55 characters, so the parser stops at
  // column 56.
  EXPECT_EQ(Check(source, broken)
                .rfind("error: The bundled XSD could not be read: " + broken +
                           ": Premature end of data in tag schema line 1, line 1, "
                           "column 56 (",
                       0),
            0u)
      << Check(source, broken);
  const std::string invalid =
      Write("invalid.xsd",
            "<xs:schema xmlns:xs='http://www.w3.org/2001/XMLSchema'>\n<xs:element name='r' "
            "type='nothing'/></xs:schema>");
  // This schema is well formed but names a type that does not exist, so it fails at compilation
  // and gets a different error text from the two above.
  const std::string result = Check(source, invalid);
  EXPECT_EQ(result.rfind("error: The bundled XSD is not a valid XML Schema: " + invalid +
                             ": element decl. 'r', attribute 'type': The QName value 'nothing' "
                             "does not resolve to a(n) type definition., line 2",
                         0),
            0u)
      << result;
  for (const auto& path : validator_.CachedPaths()) EXPECT_EQ(path, std::nullopt);
}

TEST_F(ValidationTest, CacheKeepsThreeAndReplacesTheLeastRecentlyUsed) {
  const std::string source = Write("ok.xml", "<r/>");
  const std::string a = Write("a.xsd", ItemSchema("a")), b = Write("b.xsd", ItemSchema("b")),
                    c = Write("c.xsd", ItemSchema("c")), d = Write("d.xsd", ItemSchema("d"));
  using Paths = std::array<std::optional<std::string>, SchemaValidator::kSlots>;
  for (const auto& s : {a, b, c, a})
    ASSERT_NE(Check(source, s).find("\"valid\""), std::string::npos);
  // Slots fill in order, and a hit does not move its entry: the second use of a only renews its
  // age, which leaves b as the oldest.
  EXPECT_EQ(validator_.CachedPaths(), (Paths{a, b, c}));
  Check(source, d);  // B is now the least recently used
  EXPECT_EQ(validator_.CachedPaths(), (Paths{a, d, c}));

  // A failed load evicts what the chosen slot held: after A, D, C the oldest is A.
  SchemaValidator fresh;
  for (const auto& s : {a, b, c}) fresh.ValidateSource(source, s);
  // The slot of a, the oldest, is emptied although the new schema never loads, so a failure costs
  // one cached schema.
  EXPECT_THROW(fresh.ValidateSource(source, (dir_ / "none.xsd").string()), ValidationError);
  EXPECT_EQ(fresh.CachedPaths(), (Paths{std::nullopt, b, c}));
  // Paths are compared byte for byte: another spelling of the same file is another schema.
  fresh.ValidateSource(source, (dir_ / "." / "b.xsd").string());
  // The empty slot is filled first, so b and c both stay.
  EXPECT_EQ(fresh.CachedPaths(), (Paths{(dir_ / "." / "b.xsd").string(), b, c}));

  // A schema that is used stays compiled: replacing the file does not change the verdict.
  std::ofstream(c, std::ios::trunc) << "not a schema";
  // c is still cached in validator_, so its file is not read again; a fresh load of this text
  // would give an error instead of a verdict.
  EXPECT_NE(Check(source, c).find("\"valid\""), std::string::npos);
}

TEST_F(ValidationTest, TheSclSchemasCompileWithTheirIncludes) {
  const std::string source = std::string(TRV_SHARED_DIR) + "/fixtures/scl/sclbasics.scd";
  EXPECT_EQ(Check(source, kSchemas + "/SCL2007B4/SCL.xsd"),
            R"({"phase":"schema","doctype":false,"status":"valid","error_count":0,"errors":[]})");
  // An invalid status, rather than an error, shows that this schema compiled as well; the same
  // source is judged differently only because of the schema given.
  EXPECT_NE(Check(source, kSchemas + "/SCL2003/SCL.xsd").find(R"("status":"invalid")"),
            std::string::npos);
}

TEST(ErrorTexts, MessagesAndByteLiterals) {
  EXPECT_EQ(detail::ErrorMessageText(nullptr), "unknown error");
  EXPECT_EQ(detail::ErrorMessageText(""), "unknown error");
  EXPECT_EQ(detail::ErrorMessageText("\n"), "unknown error");
  // Only one line feed is dropped, and a text left empty by that counts as no message, as in the
  // case above.
  EXPECT_EQ(detail::ErrorMessageText("two\n\n"), "two\n");
  EXPECT_EQ(detail::ErrorMessageText("caf\xC3\xA9\n"), "caf\xC3\xA9");
  // A single bad byte makes the whole text count as not UTF-8, so the correct two-byte letter is
  // escaped with it. 7F is below 0x80 and stays.
  EXPECT_EQ(detail::ErrorMessageText("caf\xE9 \xC3\xA9\x7F"), "caf\\xe9 \\xc3\\xa9\x7F");

  EXPECT_EQ(detail::ByteLiteral("plain"), "b'plain'");
  EXPECT_EQ(detail::ByteLiteral("it's"), "b\"it's\"");
  // With both kinds of quote present, the single quote delimits and is escaped, while the double
  // quotes stay as they are.
  EXPECT_EQ(detail::ByteLiteral("it's \"q\""), "b'it\\'s \"q\"'");
  EXPECT_EQ(detail::ByteLiteral("a\\b\t\n\r\x01\x7F\xC3\xA9"),
            "b'a\\\\b\\t\\n\\r\\x01\\x7f\\xc3\\xa9'");
}

TEST(IsWellFormedUtf8, Table) {
  EXPECT_TRUE(IsWellFormedUtf8(""));
  // The last sequence is U+10FFFF, the highest code point allowed.
  EXPECT_TRUE(IsWellFormedUtf8("ascii \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF"));
  // The refusals sit close to the limits: ED A0 80 would be the first surrogate, U+D800, and F4 90
  // 80 80 would be U+110000, one past the end.
  for (const char* bad :
       {"\x80", "\xC0\xAF", "\xC1\xBF", "\xE0\x80\x80", "\xED\xA0\x80", "\xF0\x80\x80\x80",
        "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xC3", "\xE2\x82", "\xFF"}) {
    EXPECT_FALSE(IsWellFormedUtf8(bad)) << bad;
  }
}

}  // namespace
}  // namespace tavrin_xsd
