#include "releasetext/releasetext.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

namespace releasetext {
namespace {

namespace fs = std::filesystem;
using pyjson::Value;

std::string Indented(const Value& v, int level = 0) {
  std::string out;
  AppendIndented(out, v, level);
  return out;
}

TEST(AppendIndentedTest, Table) {
  auto nested = pyjson::NewObject();
  nested->Set("b", 1).Set("a", pyjson::NewList({Value(true), Value(pyjson::NewObject())}));
  nested->Set("empty", pyjson::NewList());
  nested->Set("s", "\xc3\xa9\"\n");
  auto holds_empty_list = pyjson::NewObject();
  holds_empty_list->Set("items", pyjson::NewList());
  struct Case {
    Value value;
    int level;
    std::string want;
  };
  const Case cases[] = {
      {Value(), 0, "null"},
      {Value(false), 0, "false"},
      {Value(-12), 3, "-12"},
      {Value::FromBigInt(-(pyjson::BigInt(1) << 70)), 0, "-1180591620717411303424"},
      {Value(1.0), 0, "1.0"},
      {Value(1e-7), 0, "1e-07"},
      {Value(-INFINITY), 0, "-Infinity"},
      {Value(std::nan("")), 0, "NaN"},
      {Value(pyjson::NewObject()), 0, "{}"},
      {Value(pyjson::NewList()), 2, "[]"},
      {Value(holds_empty_list), 0, "{\n  \"items\": []\n}"},
      {Value(pyjson::NewList({Value(1)})), 1, "[\n    1\n  ]"},
      // Keys in the object's own order, not sorted.
      {Value(nested), 0,
       "{\n"
       "  \"b\": 1,\n"
       "  \"a\": [\n"
       "    true,\n"
       "    {}\n"
       "  ],\n"
       "  \"empty\": [],\n"
       "  \"s\": \"\\u00e9\\\"\\n\"\n"
       "}"},
  };
  for (const auto& c : cases) EXPECT_EQ(Indented(c.value, c.level), c.want) << c.want;
}

TEST(AppendIndentedTest, ValueOutsideTheModelFailsAndLeavesBufferAlone) {
  auto list = pyjson::NewList({Value(1), Value(pyjson::ListPtr())});
  std::string buffer = "kept";
  try {
    AppendIndented(buffer, Value(list));
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "pytext: cannot encode pyjson::ListPtr(nullptr)");
  }
  EXPECT_EQ(buffer, "kept");
  EXPECT_THROW(AppendIndented(buffer, Value(pyjson::ObjectPtr())), Error);
}

TEST(DigitValueTest, Table) {
  struct Case {
    char32_t c;
    std::optional<int> want;
  };
  const Case cases[] = {
      {U'0', 0},
      {U'7', 7},
      {U'9', 9},
      {U'a', std::nullopt},
      {U'/', std::nullopt},
      {U':', std::nullopt},
      {0x00B2, std::nullopt},  // superscript two: a digit, but not a decimal one
      {0x0660, 0},
      {0x0667, 7},             // Arabic-Indic
      {0xFF19, 9},             // fullwidth nine
      {0x1D7D5, 7},            // mathematical bold seven
      {0x1D7FF, 9},            // last of the mathematical digit runs
      {0x2467, std::nullopt},  // circled eight
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DigitValue(c.c), c.want) << std::hex << static_cast<uint32_t>(c.c);
  }
}

TEST(SpaceTest, Table) {
  struct Case {
    char32_t c;
    bool int_space;
    bool text_space;
  };
  const Case cases[] = {
      {9, true, true},        {13, true, true},       {32, true, true},       {28, false, true},
      {31, false, true},      {8, false, false},      {27, false, false},     {0x85, true, true},
      {0xA0, true, true},     {0x1680, true, true},   {0x2000, true, true},   {0x200A, true, true},
      {0x200B, false, false}, {0x180E, false, false}, {0x2028, true, true},   {0x202F, true, true},
      {0x205F, true, true},   {0x3000, true, true},   {0xFEFF, false, false}, {U'a', false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IntSpace(c.c), c.int_space) << std::hex << static_cast<uint32_t>(c.c);
    EXPECT_EQ(IsSpace(c.c), c.text_space) << std::hex << static_cast<uint32_t>(c.c);
  }
}

TEST(ParseIntTest, Accepted) {
  struct Case {
    std::string text;
    pyjson::BigInt want;
  };
  const Case cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+7", 7},
      {"1_000", 1000},
      {"\xc2\xa0"
       "42\xc2\xa0",
       42},  // no-break space around it
      {" \t\n-5 \r", -5},
      {"\xd9\xa7\xd9\xa0", 70},  // Arabic-Indic seven, zero
      {"1\xef\xbc\x99", 19},     // 1 and fullwidth nine
      {"007", 7},
      {"-123456789012345678901234567890", pyjson::BigInt("-123456789012345678901234567890")},
      {std::string(4300, '9'), pyjson::BigInt(std::string(4300, '9'))},
      {std::string(4300, '1').insert(1, "_"), pyjson::BigInt(std::string(4300, '1'))},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseInt(c.text), c.want) << c.text.substr(0, 40);
}

TEST(ParseIntTest, Refused) {
  const std::string cases[] = {
      "",
      " ",
      "+",
      "-",
      "_1",
      "1_",
      "1__0",
      "+_1",
      "- 1",
      "+-1",
      "1 2",
      "1.0",
      "0x10",
      "1e3",
      "\x1c"
      "1\x1c",  // file separator: text space, not integer space
      "\xef\xbb\xbf"
      "1",  // a byte-order mark is no white space
      "\xff",
      "1\xc0\xb1",  // invalid UTF-8 (an overlong "1")
      "\xc2\xb2",   // superscript two
      std::string(4301, '1'),
  };
  for (const auto& text : cases) {
    try {
      ParseInt(text);
      ADD_FAILURE() << "accepted " << text.substr(0, 40);
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "invalid literal for int() with base 10");
    }
  }
}

std::string ErrorText(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

TEST(LoadsTest, ByteOrderMarkAndUTF8) {
  const std::string bom = "\xef\xbb\xbf";
  EXPECT_EQ(ErrorText([&] { LoadsString(bom + "{}"); }),
            "Unexpected UTF-8 BOM (decode using utf-8-sig)");
  EXPECT_EQ(pyjson::Compact(LoadsString(R"({"a": [1, 2.5, "x"]})")), R"({"a":[1,2.5,"x"]})");
  // Two bytes of a mark are no mark: the parser reports them.
  EXPECT_THROW(LoadsString("\xef\xbb"), pyjson::Error);
  EXPECT_THROW(LoadsString("[1"), pyjson::Error);

  EXPECT_EQ(pyjson::Compact(LoadsBytes(bom + "[1]")), "[1]");
  EXPECT_EQ(LoadsBytes("\"\xc3\xa9\"").AsString(), "\xc3\xa9");
  for (const std::string bad :
       {"\"\xff\"", "\"\xed\xa0\x80\"", "\"\xc3\"", "\"\xf4\x90\x80\x80\""}) {
    EXPECT_EQ(ErrorText([&] { LoadsBytes(bad); }), "'utf-8' codec can't decode bytes");
  }
  EXPECT_THROW(LoadsBytes(bom), pyjson::Error);  // nothing left to parse
}

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "releasetext_test_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string Slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void Put(const fs::path& p, std::string_view bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
  }

  fs::path dir_;
};

TEST_F(FileTest, WriteReplaceStoresCRLFAndLeavesNoTemporary) {
  const fs::path path = dir_ / "a" / "b" / "update_check.json";
  WriteReplace(path, "{\n  \"x\": 1\n}");
  EXPECT_EQ(Slurp(path), "{\r\n  \"x\": 1\r\n}");
  EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
  // Replacing a longer file leaves nothing of the old one.
  WriteReplace(path, "1\n");
  EXPECT_EQ(Slurp(path), "1\r\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(FileTest, WriteReplaceModesFollowTheMask) {
  const mode_t old = umask(0);
  const fs::path path = dir_ / "new" / "state.json";
  WriteReplace(path, "{}");
  umask(old);
  struct stat st {};
  ASSERT_EQ(stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0777u);
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u);
}

TEST_F(FileTest, WriteReplaceFailedRenameKeepsTemporary) {
  const fs::path path = dir_ / "taken";
  fs::create_directories(path / "inside");  // a non-empty folder cannot be renamed over
  EXPECT_THROW(WriteReplace(path, "x\n"), fs::filesystem_error);
  EXPECT_EQ(Slurp(path.string() + ".tmp"), "x\r\n");

  Put(dir_ / "file", "");
  EXPECT_THROW(WriteReplace(dir_ / "file" / "below", "x"), fs::filesystem_error);
}

TEST_F(FileTest, ReadJSON) {
  auto doc = pyjson::NewObject();
  doc->Set("checked_at", "2024-02-29T12:34:56+00:00").Set("versions", pyjson::NewList({Value(1)}));
  std::string text;
  WriteReplace(dir_ / "good.json", AppendIndented(text, Value(doc)));
  const auto read = ReadJSON(dir_ / "good.json");
  ASSERT_TRUE(read);
  EXPECT_EQ(pyjson::Compact(*read), pyjson::Compact(Value(doc)));

  Put(dir_ / "bom.json", "\xef\xbb\xbf{}");
  Put(dir_ / "latin1.json", "{\"a\": \"\xe9\"}");
  Put(dir_ / "broken.json", "{\"a\":");
  Put(dir_ / "empty.json", "");
  for (const char* name :
       {"missing.json", "bom.json", "latin1.json", "broken.json", "empty.json"}) {
    EXPECT_EQ(ReadJSON(dir_ / name), std::nullopt) << name;
  }
  EXPECT_EQ(ReadJSON(dir_), std::nullopt);  // a folder
}

}  // namespace
}  // namespace releasetext
