#include "base/base64.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Base64, StrictStandardDecoding) {
  struct Case {
    const char* text;
    std::optional<std::string> want;
  } cases[] = {
      {"", std::string()},
      {"Zg==", std::string("f")},
      {"Zm8=", std::string("fo")},
      {"Zm9v", std::string("foo")},
      {"Zm9vYmFy", std::string("foobar")},
      {"+/+/", std::string("\xFB\xFF\xBF")},
      {"Zm9v\r\nYmFy\n", std::string("foobar")},  // wrapped lines
      {"UEsDBA==", std::string("PK\x03\x04", 4)},
      {"Zg", std::nullopt},        // padding required
      {"Zg=", std::nullopt},       // short padding
      {"Zg===", std::nullopt},     // too much padding
      {"Z===", std::nullopt},      // one sextet cannot be padded
      {"Zg==Zg==", std::nullopt},  // nothing after padding
      {"Zm=v", std::nullopt},      // padding inside a group
      {"-_-_", std::nullopt},      // the URL alphabet is not this one
      {"Zm9 v", std::nullopt},     // blanks are not skipped
      {"not base64!", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Decode(c.text), c.want) << c.text;
  }
}

TEST(Base64, EncodingRoundTripsEveryByte) {
  EXPECT_EQ(Base64Encode(""), "");
  EXPECT_EQ(Base64Encode("f"), "Zg==");
  EXPECT_EQ(Base64Encode("fo"), "Zm8=");
  EXPECT_EQ(Base64Encode("foobar"), "Zm9vYmFy");
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  for (size_t cut : {size_t{254}, size_t{255}, size_t{256}}) {
    std::string part = bytes.substr(0, cut);
    EXPECT_EQ(Base64Decode(Base64Encode(part)), part) << cut;
  }
}

}  // namespace
}  // namespace base
