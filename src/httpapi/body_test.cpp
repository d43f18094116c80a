#include "httpapi/body.h"

#include <gtest/gtest.h>

#include "apperr/error.h"
#include "httpapi/respond.h"

namespace httpapi {
namespace {

using namespace std::string_literals;

Request JSONRequest(std::string body, std::string type = "application/json") {
  Request r = NewRequest("POST", "/x", std::move(body));
  if (!type.empty()) r.headers.Set("Content-Type", type);
  return r;
}

int StatusOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const HTTPError& e) {
    return e.code();
  }
  return 0;
}

// A body whose length is not declared and that yields `size` bytes.
class CountingBody : public Body {
 public:
  explicit CountingBody(size_t size) : left_(size) {}
  size_t Read(char* dst, size_t n) override {
    size_t k = std::min(n, left_);
    std::fill(dst, dst + k, 'x');
    left_ -= k;
    return k;
  }

 private:
  size_t left_;
};

class BrokenBody : public Body {
 public:
  size_t Read(char*, size_t) override { throw std::runtime_error("connection reset"); }
};

TEST(ReadBody, LimitIsInclusiveAndDeclaredLengthRefusedBeforeReading) {
  Request r = NewRequest("POST", "/x");
  r.content_length = -1;
  r.body = std::make_shared<CountingBody>(100);
  EXPECT_EQ(detail::ReadBodyLimited(r, 100).size(), 100u);
  r.body = std::make_shared<CountingBody>(101);
  EXPECT_EQ(StatusOf([&] { detail::ReadBodyLimited(r, 100); }), 413);

  // Declared above the real limit: refused without touching the body.
  r.content_length = kMaxBodyBytes + 1;
  r.body = std::make_shared<BrokenBody>();
  EXPECT_EQ(StatusOf([&] { ReadBody(r); }), 413);
  r.content_length = 10;
  EXPECT_EQ(StatusOf([&] { ReadBody(r); }), 400);
}

TEST(ReadJSON, ContentTypes) {
  struct Case {
    const char* type;
    bool json;
  } cases[] = {
      {"Application/JSON; charset=utf-8", true},
      {"application/problem+json", true},
      {"  application/json  ", true},
      {"text/json", false},
      {"application/json-seq", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::IsJSON(c.type), c.json) << c.type;
    Request r = JSONRequest("{}", c.type);
    EXPECT_EQ(StatusOf([&] { ReadJSON(r, false); }), c.json ? 0 : 415) << c.type;
    Request s = JSONRequest("{}", c.type);
    EXPECT_EQ(ReadJSON(s, true).has_value(), c.json) << c.type;
  }
}

TEST(ReadJSON, BadBodiesAreSilentOr400) {
  for (std::string body : {""s, "{"s, "\xff"s}) {
    Request r = JSONRequest(body);
    EXPECT_EQ(StatusOf([&] { ReadJSON(r, false); }), 400);
    Request s = JSONRequest(body);
    EXPECT_FALSE(ReadJSON(s, true).has_value());
  }
  Request r = JSONRequest("[1, 2]");
  auto v = ReadJSON(r, false);
  ASSERT_TRUE(v && v->IsList());
  EXPECT_EQ(v->AsList()->size(), 2u);
}

TEST(DetectAndDecode, Encodings) {
  struct Case {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"{}", "{}"},
      {"1\0"s, "1"},  // two bytes, UTF-16 LE
      {"\0"
       "1"s,
       "1"},  // two bytes, UTF-16 BE
      {"\xFF\xFE\0\0"
       "1\0\0\0"s,
       "1"},  // UTF-32 LE with mark, not UTF-16
      {"\0\0\xFE\xFF\0\0\0"
       "1"s,
       "1"},                                // UTF-32 BE with mark
      {"\xFE\xFF\0[\0]"s, "[]"},            // UTF-16 BE with mark
      {"\xFF\xFE[\0]\0"s, "[]"},            // UTF-16 LE with mark
      {"\xEF\xBB\xBF[]"s, "[]"},            // UTF-8 with mark
      {"[\0\0\0]\0\0\0"s, "[]"},            // UTF-32 LE without mark
      {"\0\0\0[\0\0\0]"s, "[]"},            // UTF-32 BE without mark
      {"\"\0\xE9\0\"\0"s, "\"\xC3\xA9\""},  // UTF-16 LE without mark
      {"\xFF\xFE"
       "1\0"
       "2"s,
       "1"},  // odd byte dropped
      {"\xFF\xFE\x00\xD8"
       "1\0"s,
       "\xEF\xBF\xBD"
       "1"},                                              // unpaired surrogate
      {"\xFF\xFE\x3D\xD8\x00\xDE"s, "\xF0\x9F\x98\x80"},  // surrogate pair
      {"\xFF\xFE\0\0\0\0\x11\0"s, "\xEF\xBF\xBD"},        // above U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::DetectAndDecode(c.bytes), c.text);
  }
  EXPECT_THROW(detail::DetectAndDecode("\xC3("), apperr::Error);
}

TEST(FalseLike, OrEmptyAndPyGet) {
  auto list0 = pyjson::NewList({pyjson::Value(0)});
  for (const pyjson::Value& v :
       {pyjson::Value(), pyjson::Value(false), pyjson::Value(0), pyjson::Value(0.0),
        pyjson::Value(""), pyjson::Value(pyjson::NewList())}) {
    EXPECT_TRUE(IsFalseLike(v));
    auto e = OrEmpty(v);
    ASSERT_TRUE(e.IsObject());
    EXPECT_EQ(e.AsObject()->Len(), 0u);
  }
  EXPECT_TRUE(IsFalseLike(nullptr));
  EXPECT_FALSE(IsFalseLike(pyjson::Value::FromBigInt(pyjson::BigInt(1) << 70)));
  EXPECT_EQ(OrEmpty(pyjson::Value(list0)).AsList(), list0);
  EXPECT_EQ(OrEmpty(pyjson::Value("x")).AsString(), "x");

  auto obj = pyjson::NewObject();
  obj->Set("a", nullptr);
  EXPECT_TRUE(PyGet(obj, "a", 5).IsNull());
  EXPECT_EQ(PyGet(obj, "b", 5).AsInt(), 5);
  struct Case {
    pyjson::Value v;
    const char* message;
  } cases[] = {{pyjson::Value(list0), "'list' object has no attribute 'get'"},
               {true, "'bool' object has no attribute 'get'"},
               {1.5, "'float' object has no attribute 'get'"},
               {"s", "'str' object has no attribute 'get'"},
               {7, "'int' object has no attribute 'get'"}};
  for (const auto& c : cases) {
    try {
      PyGet(c.v, "token", "");
      ADD_FAILURE() << c.message;
    } catch (const TypeError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(Arg, QueryDecoding) {
  struct Case {
    const char* query;
    const char* name;
    std::optional<std::string> value;
  } cases[] = {
      {"a=1&a=2", "a", "1"},         {"b=2&a", "a", ""},
      {"x=1", "a", std::nullopt},    {"a=%2", "a", "%2"},
      {"a+b=c+d", "a b", "c d"},     {"a=%E9", "a", "%E9"},
      {"a=%C3%a9", "a", "\xC3\xA9"}, {"a=1;b=2", "a", "1;b=2"},
      {"&&a=%41%ZZ&", "a", "A%ZZ"},  {"a=%ff%C3%A9", "a", "%FF\xC3\xA9"},
  };
  for (const auto& c : cases) {
    Request r = NewRequest("GET", std::string("/x?") + c.query);
    EXPECT_EQ(Arg(r, c.name), c.value) << c.query;
  }
  Request bad = NewRequest("GET", "/x");
  bad.raw_query = "a=\xE9";
  try {
    Arg(bad, "a");
    ADD_FAILURE();
  } catch (const apperr::Error& e) {
    EXPECT_EQ(e.kind(), apperr::Kind::kInvalid);
    EXPECT_EQ(e.message(),
              "'utf-8' codec can't decode byte 0xe9 in position 2: unexpected end of data");
  }
}

TEST(Header, JoinsValuesAndReadsLatin1) {
  Request r = NewRequest("GET", "/");
  EXPECT_EQ(Header(r, "X-A"), std::nullopt);
  r.headers.Add("x-a", "1");
  r.headers.Add("X-A", "2");
  r.headers.Add("X-Name", "\xE9t\xE9");
  EXPECT_EQ(Header(r, "X-A"), "1, 2");
  EXPECT_EQ(Header(r, "x-name"), "\xC3\xA9t\xC3\xA9");
}

}  // namespace
}  // namespace httpapi
