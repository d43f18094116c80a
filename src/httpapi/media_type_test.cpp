/*
 * Tests the media type parser on accepted and malformed values, on both sides of the parameter
 * cap, and through the JSON check built on it.
 */
#include "httpapi/media_type.h"

#include <gtest/gtest.h>

namespace httpapi {
namespace {

TEST(MediaTypeTest, Parameters) {
  // Covers lowered names, an escaped quote inside a quoted value and the trailing semicolon in one
  // value.
  auto m = ParseMediaType("Form-Data; name=\"a\\\"b\"; FILENAME=x.scd;");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, "form-data");
  EXPECT_EQ(m->params["name"], "a\"b");
  EXPECT_EQ(m->params["filename"], "x.scd");
  for (const char* bad :
       {"", "a/", "/b", "a/b c", "a; b", "a; b=\"open", "a; b=1; B=2", "a;; b=1"}) {
    EXPECT_FALSE(ParseMediaType(bad)) << bad;
  }
}

// Reading stops at the parameter past the cap, however many follow, and says why.
TEST(MediaTypeTest, ParametersPastTheCapAreRefused) {
  for (size_t n : {size_t{0}, kMaxMediaTypeParams, kMaxMediaTypeParams + 1, size_t{1'000'000}}) {
    std::string value = "form-data";
    for (size_t i = 0; i < n; ++i) value += "; p" + std::to_string(i) + "=v";
    // Starts as true so that the accepted sizes also prove the parser resets it.
    bool too_many = true;
    auto m = ParseMediaType(value, &too_many);
    EXPECT_EQ(m.has_value(), n <= kMaxMediaTypeParams) << n;
    EXPECT_EQ(too_many, n > kMaxMediaTypeParams) << n;
    if (m) {
      EXPECT_EQ(m->params.size(), n);
    }
  }
  // A repeated name is malformed, not too many, so the flag must come back false.
  bool too_many = true;
  EXPECT_FALSE(ParseMediaType("a; b=1; B=2", &too_many));
  EXPECT_FALSE(too_many);
}

TEST(MediaTypeTest, JSONTypes) {
  struct Case {
    const char* value;
    bool json;
  };
  // A parameter without "=" fails the whole parse, and so does the comma, which no token may hold:
  // the type before them doesn't count alone.
  for (const Case& c :
       {Case{"application/json", true}, Case{"Application/JSON", true},
        Case{"application/json; charset=utf-8", true}, Case{"application/vnd.api+json", true},
        Case{"text/plain", false}, Case{"application/json; charset", false},
        Case{"application/json x", false}, Case{"application/jsonx", false}, Case{"", false},
        Case{"application/json, text/plain", false}}) {
    EXPECT_EQ(IsJSONMediaType(c.value), c.json) << c.value;
  }
}

}  // namespace
}  // namespace httpapi
