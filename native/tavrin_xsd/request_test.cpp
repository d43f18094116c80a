#include "tavrin_xsd/request.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrin_xsd {
namespace {

// The reader's message for a frame, or "" when the frame is accepted.
std::string ErrorOf(std::string_view frame, ValidatorRequest* out = nullptr) {
  ValidatorRequest request;
  try {
    ReadRequest(frame, request);
  } catch (const RequestError& e) {
    if (out != nullptr) *out = request;
    return e.what();
  }
  if (out != nullptr) *out = request;
  return "";
}

std::string Nested(int depth, std::string_view inner) {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

TEST(ReadRequest, ReadsTheProtocolKeys) {
  ValidatorRequest r;
  ASSERT_EQ(ErrorOf(R"( {"version":1,"id":"7","op":"validate","schema_path":"/s/SCL.xsd",)"
                    R"("source_path":"/w/a.scd","extra":{"a":[1,true,null,false,"x"]}} trailing)",
                    &r),
            "");
  EXPECT_EQ(r.version, 1);
  EXPECT_EQ(r.id, "7");
  EXPECT_EQ(r.op, "validate");
  EXPECT_EQ(r.schema_path, "/s/SCL.xsd");
  EXPECT_EQ(r.source_path, "/w/a.scd");
}

TEST(ReadRequest, AbsentKeysAndRepeats) {
  ValidatorRequest r;
  ASSERT_EQ(ErrorOf("{}", &r), "");
  EXPECT_EQ(r.id, "");
  EXPECT_FALSE(r.op);
  EXPECT_FALSE(r.schema_path);
  EXPECT_FALSE(r.source_path);
  EXPECT_EQ(r.version, 0);

  ASSERT_EQ(ErrorOf(R"({"op":"hello","op":"stop","version":2,"version":01,"source_path":""})", &r),
            "");
  EXPECT_EQ(r.op, "stop");
  EXPECT_EQ(r.version, 1);
  EXPECT_EQ(r.source_path, "");  // present though empty

  ASSERT_EQ(ErrorOf(R"({"version":-12})", &r), "");
  EXPECT_EQ(r.version, -12);
  ASSERT_EQ(ErrorOf(R"({"version":100000000000000})", &r), "");
  EXPECT_EQ(r.version, 100000000000000);
  ASSERT_EQ(ErrorOf(R"({"version":1000000000000009})", &r), "");
  EXPECT_EQ(r.version, 1000000000000009);
}

TEST(ReadRequest, StringEscapes) {
  struct Case {
    const char* literal;
    std::string text;
  };
  const Case cases[] = {
      {R"("a\"b\/c\\d")", "a\"b/c\\d"},
      {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
      {R"("\u00e9\u00E9")", "\xC3\xA9\xC3\xA9"},
      {R"("\u20ac")", "\xE2\x82\xAC"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\uDBFF\uDFFF")", "\xF4\x8F\xBF\xBF"},
      {R"("\u007f")", "\x7F"},
      {"\"raw\x01\x1F\xFF\xC3(\"",
       "raw\x01\x1F\xFF\xC3("},   // control and non-UTF-8 bytes as they are
      {R"("ab\u0000cd")", "ab"},  // a zero byte ends the text
  };
  for (const auto& c : cases) {
    ValidatorRequest r;
    ASSERT_EQ(ErrorOf(std::string(R"({"id":)") + c.literal + "}", &r), "") << c.literal;
    EXPECT_EQ(r.id, c.text) << c.literal;
  }
}

TEST(ReadRequest, KeyCutAtZeroByteNamesTheKeyBeforeIt) {
  ValidatorRequest r;
  ASSERT_EQ(ErrorOf(R"({"op\u0000x":"stop"})", &r), "");
  EXPECT_EQ(r.op, "stop");
}

TEST(ReadRequest, Refusals) {
  struct Case {
    std::string frame;
    const char* message;
    const char* id;  // the id the record keeps
  };
  const Case cases[] = {
      {"", "Request must be a JSON object", ""},
      {" \t\r\n", "Request must be a JSON object", ""},
      {"[]", "Request must be a JSON object", ""},
      {"\v{}", "Request must be a JSON object", ""},  // vertical tab is no white space here
      {"{", "Expected a string in request", ""},
      {R"({"id":"1",})", "Expected a string in request", "1"},
      {R"({id:1})", "Expected a string in request", ""},
      {R"({"id":"1","op":5})", "Expected a string in request", "1"},
      {R"({"op":5,"id":"1"})", "Expected a string in request", ""},
      {R"({"id":"1","id":2})", "Expected a string in request", ""},  // the earlier id is gone
      {R"({"id":"1","schema_path":null})", "Expected a string in request", "1"},
      {R"({"id")", "Expected ':' in request", ""},
      {R"({"id" 1)", "Expected ':' in request", ""},
      {R"({"x":{"a" 1}})", "Expected ':' in request", ""},
      {R"({"x":{"a")", "Expected ':' in request", ""},
      {R"({"id":"1")", "Malformed request", "1"},
      {R"({"id":"1";)", "Malformed request", "1"},
      {R"({"version":1x})", "Malformed request", ""},
      {R"({"x":[1,]})", "Malformed request", ""},
      {R"({"x":[1})", "Malformed request", ""},
      {R"({"x":tru})", "Malformed request", ""},
      {R"({"x":})", "Malformed request", ""},
      {R"({"x":[1 2]})", "Malformed request", ""},
      {R"({"x":)", "Truncated request", ""},
      {R"({"x":[)", "Truncated request", ""},
      {R"({"x":[1,)", "Truncated request", ""},
      {R"({"id":"ab)", "Unterminated string in request", ""},
      {R"({"id":"ab\)", "Unterminated string in request", ""},
      {R"({"id":"7","op":"a\x"})", "Invalid escape in request", "7"},
      {R"({"id":"a\'"})", "Invalid escape in request", ""},
      {R"({"id":"\u12)", "Truncated \\u escape in request", ""},
      {R"({"id":"\u12g4"})", "Invalid \\u escape in request", ""},
      {R"({"id":"\uD800"})", "Unpaired surrogate in request", ""},
      {R"({"id":"\uD800\n"})", "Unpaired surrogate in request", ""},
      {R"({"id":"\uD800\u0041"})", "Unpaired surrogate in request", ""},
      {R"({"id":"\uDC00"})", "Unpaired surrogate in request", ""},
      {R"({"id":"\uD800\uDC0)", "Unpaired surrogate in request", ""},
      {R"({"id":"\uD800\uDBFF"})", "Unpaired surrogate in request", ""},
      {R"({"version":"1"})", "Expected a number in request", ""},
      {R"({"version":+1})", "Expected a number in request", ""},
      {R"({"version":true})", "Expected a number in request", ""},
      {R"({"version":-})", "Expected a number in request", ""},
      {R"({"version":1.0})", "Expected an integer in request", ""},
      {R"({"version":1e3})", "Expected an integer in request", ""},
      {R"({"version":1E3})", "Expected an integer in request", ""},
      {R"({"version":10000000000000000})", "Number too large in request", ""},
      {R"({"id":"5","x":)" + Nested(32, "1") + "}", "Request nests too deeply", "5"},
      {R"({"x":)" + Nested(33, "") + "}", "Request nests too deeply", ""},
      {R"({"x":)" + std::string(33, '['), "Request nests too deeply", ""},
      {R"({"x":{"a":{"b":)" + Nested(30, "{}") + "}}}", "Request nests too deeply", ""},
  };
  for (const auto& c : cases) {
    ValidatorRequest r;
    EXPECT_EQ(ErrorOf(c.frame, &r), c.message) << c.frame;
    EXPECT_EQ(r.id, c.id) << c.frame;
  }
}

TEST(ReadRequest, SkipsWhatItNeedNotRead) {
  const std::string accepted[] = {
      R"({"x":)" + Nested(32, "") + "}",
      R"({"x":)" + Nested(31, "1") + "}",
      R"({"x":{"a":{"b":)" + Nested(29, "{}") + "}}}",
      R"({"x":"\u00e9\ud83d\ude00"})",
      R"({"x":+-1.e5E,"y":true,"z":null,"w":false})",  // numbers are skipped unchecked
      R"({ "x" : [ ] , "y" : { } , "z" : [ { "a" : [ "b" , 1 ] } ] })",
      "{\"x\":\"\x01\"}",
      R"({"version":1}garbage)",
  };
  for (const auto& frame : accepted) EXPECT_EQ(ErrorOf(frame), "") << frame;
  // Only the word's own bytes are compared; what follows is judged as after any value.
  EXPECT_EQ(ErrorOf(R"({"y":truex})"), "Malformed request");
  EXPECT_EQ(ErrorOf(R"({"y":nul})"), "Malformed request");
}

}  // namespace
}  // namespace tavrin_xsd
