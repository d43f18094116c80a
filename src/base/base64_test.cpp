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
      {"Zg", std::nullopt},         // padding required
      {"Zg=", std::nullopt},        // short padding
      {"Zg===", std::nullopt},      // too much padding
      {"Z===", std::nullopt},       // one sextet cannot be padded
      {"Zg==Zg==", std::nullopt},   // nothing after padding
      {"Zm=v", std::nullopt},       // padding inside a group
      {"-_-_", std::nullopt},       // the URL alphabet is not this one
      {"Zm9 v", std::nullopt},      // blanks are not skipped
      {"not base64!", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Decode(c.text), c.want) << c.text;
  }
}

TEST(Base64, EveryByteRoundTrips) {
  // "AAECAwQF..." is the standard encoding of bytes 0..255, built here from the alphabet.
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes, text;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    size_t left = bytes.size() - i;
    if (left > 1) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (left > 2) n |= static_cast<unsigned char>(bytes[i + 2]);
    text += kAlphabet[(n >> 18) & 63];
    text += kAlphabet[(n >> 12) & 63];
    text += left > 1 ? kAlphabet[(n >> 6) & 63] : '=';
    text += left > 2 ? kAlphabet[n & 63] : '=';
  }
  EXPECT_EQ(Base64Decode(text), bytes);
}

}  // namespace
}  // namespace base
