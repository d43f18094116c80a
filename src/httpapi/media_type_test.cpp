#include "httpapi/media_type.h"

#include <gtest/gtest.h>

namespace httpapi {
namespace {

TEST(MediaTypeTest, Parameters) {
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

TEST(MediaTypeTest, JSONTypes) {
  struct Case {
    const char* value;
    bool json;
  };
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
