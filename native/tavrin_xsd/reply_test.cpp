#include "tavrin_xsd/reply.h"

#include <gtest/gtest.h>
#include <libxml/xmlversion.h>

#include <string>
#include <vector>

#include "tavrin_xsd/dispatcher.h"
#include "tavrin_xsd/validation.h"

namespace tavrin_xsd {
namespace {

TEST(AppendJsonString, EscapesControlsQuotesAndBackslashesOnly) {
  struct Case {
    std::string bytes;
    std::string literal;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"\"\\/", R"("\"\\/")"},
      {std::string("\x00\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
      {"\x7f\x80\xff\xc3\xa9", "\"\x7f\x80\xff\xc3\xa9\""},  // bytes from 0x7F up unchanged
  };
  for (const auto& c : cases) {
    std::string out = "x";
    AppendJsonString(out, c.bytes);
    EXPECT_EQ(out, "x" + c.literal);
  }
}

TEST(AppendInteger, Decimal) {
  std::string out;
  AppendInteger(out, 0);
  out += ' ';
  AppendInteger(out, -9223372036854775807 - 1);
  out += ' ';
  AppendInteger(out, 4278272);
  EXPECT_EQ(out, "0 -9223372036854775808 4278272");
}

TEST(BuildReply, Forms) {
  EXPECT_EQ(BuildReply("8", std::nullopt, std::nullopt), R"({"id":"8","ok":true})");
  EXPECT_EQ(BuildReply("1", std::string(R"({"a":1})"), std::nullopt),
            R"({"id":"1","ok":true,"result":{"a":1}})");
  EXPECT_EQ(BuildReply("a\nb\x01", std::nullopt, std::string("bad \"x\"")),
            R"({"id":"a\nb\u0001","ok":false,"error":"bad \"x\""})");
}

TEST(BuildReply, OversizedReplies) {
  // A result that just fits, and one byte more.
  const std::string frame_prefix = R"({"id":"3","ok":true,"result":)";
  std::string result(kMaxFrameLength - frame_prefix.size() - 1, ' ');
  EXPECT_EQ(BuildReply("3", result, std::nullopt).size(), kMaxFrameLength);
  result += ' ';
  EXPECT_EQ(
      BuildReply("3", result, std::nullopt),
      R"({"id":"3","ok":false,"error":"The validation result is larger than the 16 MiB frame limit"})");
  // An id that alone overflows the frame once escaped: answered with the empty id.
  const std::string id(kMaxFrameLength / 6 + 1, '\x01');
  EXPECT_EQ(
      BuildReply(id, std::nullopt, std::string("Missing operation")),
      R"({"id":"","ok":false,"error":"The validation result is larger than the 16 MiB frame limit"})");
}

class DispatcherTest : public ::testing::Test {
 protected:
  Dispatcher dispatcher_{[this](std::string_view body) {
                           if (fail_writes_) return false;
                           written_.emplace_back(body);
                           return true;
                         },
                         [this](const std::string& source, const std::string& schema) {
                           calls_.push_back(source + "|" + schema);
                           if (source == "refuse") throw ValidationError("refused " + schema);
                           if (source == "huge") return std::string(kMaxFrameLength, ' ');
                           return std::string(R"({"phase":"schema"})");
                         }};
  std::vector<std::string> written_;
  std::vector<std::string> calls_;
  bool fail_writes_ = false;

  // The one reply written for the frame, with the loop's next step.
  std::string Answer(std::string_view frame, Next expect = Next::kContinue) {
    written_.clear();
    EXPECT_EQ(dispatcher_.HandleFrame(frame), expect) << frame;
    EXPECT_EQ(written_.size(), 1u) << frame;
    return written_.empty() ? "" : written_.back();
  }
};

TEST_F(DispatcherTest, Hello) {
  const std::string reply = Answer(R"({"version":1,"id":"7","op":"hello"})");
  const std::string expected = std::string(R"({"id":"7","ok":true,"result":{"protocol":1,)") +
                               R"("capabilities":["xsd_validate_v1"],"libxml2":")" +
                               LIBXML_DOTTED_VERSION + R"(","libxml2_compiled":")" +
                               LIBXML_DOTTED_VERSION +
                               R"(","build":"trevalinor-0.1.38","parse_options":4278272}})";
  EXPECT_EQ(reply, expected);  // the run-time library here is the one built against
}

TEST_F(DispatcherTest, RepliesInOrder) {
  struct Case {
    std::string frame;
    std::string reply;
  };
  const Case cases[] = {
      {R"({"op":"stop","id":"8"})",
       R"({"id":"8","ok":false,"error":"Protocol version must be 1"})"},
      {"{}", R"({"id":"","ok":false,"error":"Protocol version must be 1"})"},
      {R"({"version":2,"op":"hello"})",
       R"({"id":"","ok":false,"error":"Protocol version must be 1"})"},
      {R"({"version":1,"id":"2"})", R"({"id":"2","ok":false,"error":"Missing operation"})"},
      {R"({"version":1,"id":"3","op":"VALIDATE"})",
       R"({"id":"3","ok":false,"error":"Unknown operation VALIDATE"})"},
      {R"({"version":1,"id":"3","op":""})",
       R"({"id":"3","ok":false,"error":"Unknown operation "})"},
      {R"({"version":1,"id":"4","op":"validate","source_path":"a"})",
       R"({"id":"4","ok":false,"error":"validate needs source_path and schema_path"})"},
      {R"({"version":1,"id":"4","op":"validate","schema_path":"b"})",
       R"({"id":"4","ok":false,"error":"validate needs source_path and schema_path"})"},
      {R"({"version":1,"id":"5","op":"validate","source_path":"","schema_path":""})",
       R"({"id":"5","ok":true,"result":{"phase":"schema"}})"},
      {R"({"version":1,"id":"6","op":"validate","source_path":"refuse","schema_path":"s"})",
       R"({"id":"6","ok":false,"error":"refused s"})"},
      {R"({"version":1,"id":"9","op":"validate","source_path":"huge","schema_path":"s"})",
       R"({"id":"9","ok":false,"error":"The validation result is larger than the 16 MiB frame limit"})"},
      // Malformed requests: the reader's message with the id read so far.
      {R"({"id":"1","op":5})", R"({"id":"1","ok":false,"error":"Expected a string in request"})"},
      {R"({"op":5,"id":"1"})", R"({"id":"","ok":false,"error":"Expected a string in request"})"},
      {R"({"version":1.0,"op":"hello"})",
       R"({"id":"","ok":false,"error":"Expected an integer in request"})"},
      {"{\"id\":\"a\\nb\x01\"}",
       R"({"id":"a\nb\u0001","ok":false,"error":"Protocol version must be 1"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Answer(c.frame), c.reply);
  EXPECT_EQ(calls_, (std::vector<std::string>{"|", "refuse|s", "huge|s"}));
}

TEST_F(DispatcherTest, StopAndFailedWrites) {
  EXPECT_EQ(Answer(R"({"version":1,"id":"8","op":"stop"})", Next::kStop),
            R"({"id":"8","ok":true})");
  fail_writes_ = true;
  EXPECT_EQ(dispatcher_.HandleFrame(R"({"version":1,"id":"8","op":"stop"})"), Next::kWriteFailed);
  EXPECT_EQ(dispatcher_.HandleFrame(R"({"version":1,"op":"hello"})"), Next::kWriteFailed);
  EXPECT_EQ(dispatcher_.HandleFrame("[]"), Next::kWriteFailed);
}

}  // namespace
}  // namespace tavrin_xsd
