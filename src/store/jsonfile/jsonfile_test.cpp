#include "store/jsonfile/jsonfile.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/test_util.h"

namespace store::jsonfile {
namespace {

using platform::testing::ReadFile;
using platform::testing::TempFolder;

TEST(JsonFile, Encode) {
  EXPECT_EQ(Encode(pyjson::Decode(R"({"a": 1})")), "{\r\n  \"a\": 1\r\n}");
  EXPECT_EQ(Encode(pyjson::Decode(R"({"z": [], "b": {}, "l": [1, {"k": "\u00e9\n"}], "f": 1e16})")),
            "{\r\n  \"z\": [],\r\n  \"b\": {},\r\n  \"l\": [\r\n    1,\r\n    {\r\n      \"k\": "
            "\"\\u00e9\\n\"\r\n    }\r\n  ],\r\n  \"f\": 1e+16\r\n}");
  EXPECT_EQ(Encode(pyjson::Value(true)), "true");
  EXPECT_ANY_THROW(Encode(pyjson::Value(pyjson::ObjectPtr())));
}

TEST(JsonFile, WriteAndRead) {
  TempFolder dir;
  const std::string path = dir / "sub/folder/preferences.json";
  Write(path, pyjson::Decode(R"({"a": 1})"));
  EXPECT_EQ(ReadFile(path), "{\r\n  \"a\": 1\r\n}");
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  EXPECT_EQ(pyjson::Dumps(Read(path).value()), R"({"a": 1})");
}

TEST(JsonFile, ReadIsLenient) {
  TempFolder dir;
  EXPECT_FALSE(Read(dir / "missing.json"));
  for (const char* bad : {"{\"a\": \"\xff\"}", "{\"a\": ", "\xEF\xBB\xBF{}", ""}) {
    FILE* f = std::fopen((dir / "bad.json").c_str(), "wb");
    std::fputs(bad, f);
    std::fclose(f);
    EXPECT_FALSE(Read(dir / "bad.json")) << bad;
  }
  EXPECT_FALSE(Read(dir.path()));  // a folder
}

// A settings file longer than the limit is unreadable before a byte of it is decoded; one at the
// limit is read.
TEST(JsonFile, LongFilesAreUnreadable) {
  TempFolder dir;
  const std::string path = dir / "preferences.json";
  for (int64_t size : {kMaxFileBytes, kMaxFileBytes + 1}) {
    std::string text = "[" + std::string(static_cast<size_t>(size) - 3, ' ') + "0]";
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    EXPECT_EQ(Read(path).has_value(), size == kMaxFileBytes) << size;
  }
  std::filesystem::resize_file(path, 1 << 30);  // sparse: nothing of it is read
  EXPECT_FALSE(Read(path));
}

}  // namespace
}  // namespace store::jsonfile
