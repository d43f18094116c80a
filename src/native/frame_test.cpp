/*
 * Checks the frame protocol from both sides, using byte streams held in memory in place of a
 * worker. Header and BytesReader build the input for ReadFrame, including lengths and cuts that
 * EncodeFrame would not produce, while Reply decodes JSON straight into the object that
 * ReplyResult reads. Most tests are tables whose rows give an input and its exact expected text,
 * so a change of wording in the code under test fails here. The limits are tried on both sides:
 * the largest body that passes and one just beyond it.
 */
#include "native/frame.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "pyjson/value.h"

namespace native {
namespace {

// A stream of fixed bytes handed out in chunks of at most `chunk` bytes.
class BytesReader : public Reader {
 public:
  explicit BytesReader(std::string bytes, size_t chunk = 1 << 20)
      : bytes_(std::move(bytes)), chunk_(chunk) {}
  size_t Read(char* out, size_t n) override {
    // The smallest of three: what is asked for, the chunk, and what is left. At the end nothing is
    // left, so it returns 0, which ReadFrame takes as the end of the stream.
    const size_t take = std::min({n, chunk_, bytes_.size() - pos_});
    bytes_.copy(out, take, pos_);
    pos_ += take;
    return take;
  }

 private:
  std::string bytes_;
  size_t chunk_;
  size_t pos_ = 0;
};

// Takes any length, also 0 or one above the limit, and does not look at the body, so a test can
// announce a length that does not match what follows.
std::string Header(uint32_t n) {
  std::string h(4, '\0');
  for (int i = 0; i < 4; i++) h[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  return h;
}

// The error text ReadFrame throws for the bytes, or "" when it reads a value.
std::string ReadError(const std::string& bytes) {
  BytesReader r(bytes);
  try {
    ReadFrame(r);
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

// Lengths of 0 and above the limit fail on the header alone: "all ones" has no body, yet reports
// its length and not a closed pipe. A stream that ends in the header, in the body or before either
// gives one and the same text.
TEST(FrameTest, ReadFrameLengthsAndCutStreams) {
  const std::string max_body = "\"" + std::string(kMaxFrameBytes - 2, 'a') + "\"";
  const struct {
    std::string name;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"zero", Header(0) + "{}", "Invalid native frame length 0"},
      {"one", Header(1) + "7", ""},
      {"limit", Header(kMaxFrameBytes) + max_body, ""},
      {"above", Header(kMaxFrameBytes + 1) + max_body + "x",
       "Invalid native frame length 16777217"},
      {"all ones", "\xFF\xFF\xFF\xFF", "Invalid native frame length 4294967295"},
      {"empty stream", "", "Native worker pipe closed"},
      {"cut header", std::string("\x05\x00", 2), "Native worker pipe closed"},
      {"cut body", Header(5) + "{\"a\"", "Native worker pipe closed"},
      {"bad body", Header(2) + "{x",
       "pyjson: Expecting property name enclosed in double quotes at char 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadError(c.bytes), c.error) << c.name;
}

// A reply at the frame limit is decoded under the frame's budget: a list of zeros, which would
// build 40 bytes a byte, stops at 16 bytes for each byte of the limit, inside the list; a reply of
// records of the same length, and any short reply of the densest shape, is read.
TEST(FrameTest, RepliesAreDecodedUnderTheFrameBudget) {
  // Repeats the item up to about the given length. With these items both long lists come to
  // 16,777,215 octets, one below the limit, so that the decode budget is tested and not the length
  // check; the zeros make 8,388,607 items.
  const auto list_of = [](std::string_view item, size_t length) {
    std::string s = "[";
    while (s.size() + item.size() + 2 < length) (s += item) += ',';
    return (s += item) += "]";
  };
  const std::string zeros = list_of("0", kMaxFrameBytes);
  const std::string records =
      list_of(R"({"ref":"IED1LD0/MMXU1.TotW.mag.f","value":1.5})", kMaxFrameBytes);
  const std::string short_zeros = list_of("0", 1 << 16);
  // Only the start of the text is compared, as the place where decoding stops is not fixed here.
  const std::string error = ReadError(Header(static_cast<uint32_t>(zeros.size())) + zeros);
  EXPECT_TRUE(
      error.starts_with("pyjson: Decode budget exceeded: more than 268435456 bytes built at "))
      << error;
  EXPECT_EQ(ReadError(Header(static_cast<uint32_t>(records.size())) + records), "");
  EXPECT_EQ(ReadError(Header(static_cast<uint32_t>(short_zeros.size())) + short_zeros), "");
}

TEST(FrameTest, ReadFrameGathersSmallReadsAndLeavesTheNextFrame) {
  // Chunks of 3 split even the header, which arrives as 3 bytes and 1. "null" must still be whole
  // after the first frame, which shows that no read went past its frame; the third call meets the
  // end of the stream.
  BytesReader r(Header(9) + "{\"a\":[1]}" + Header(4) + "null", 3);
  pyjson::Value first = ReadFrame(r);
  ASSERT_TRUE(first.IsObject());
  EXPECT_EQ(pyjson::Compact(first), "{\"a\":[1]}");
  EXPECT_TRUE(ReadFrame(r).IsNull());
  EXPECT_THROW(ReadFrame(r), std::runtime_error);
}

TEST(FrameTest, RequestWithoutPayloadIsTheEnvelopeAlone) {
  EXPECT_EQ(EncodeFrame(NewRequest("abc", "hello", nullptr)),
            Header(37) + "{\"version\":1,\"id\":\"abc\",\"op\":\"hello\"}");
  auto payload = pyjson::NewObject();
  payload->Set("ref", "a/b").Set("op", "other").Set("text", "\xC3\xA9");
  EXPECT_EQ(pyjson::Compact(NewRequest("i", "read", payload.get())),
            "{\"version\":1,\"id\":\"i\",\"op\":\"other\",\"ref\":\"a/b\",\"text\":\"\\u00e9\"}");
}

TEST(FrameTest, NonFiniteFloatsAreRefusedFirstOneFirst) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Puts the float in a list within a list within an object, so that it is found only if the
  // search goes down through both kinds of container.
  auto nested = [](pyjson::Value v) {
    auto o = pyjson::NewObject();
    o->Set("a", 1).Set("b", pyjson::NewList({pyjson::Value("x"), pyjson::NewList({v})}));
    return pyjson::Value(o);
  };
  const struct {
    pyjson::Value value;
    std::string word;
  } cases[] = {
      {nested(nan), "nan"},
      {nested(inf), "inf"},
      {nested(-inf), "-inf"},
      {pyjson::NewList({pyjson::Value(-inf), pyjson::Value(nan)}), "-inf"},
  };
  for (const auto& c : cases) {
    try {
      EncodeFrame(c.value);
      ADD_FAILURE() << c.word;
    } catch (const FrameError& e) {
      EXPECT_EQ(std::string(e.what()),
                "Out of range float values are not JSON compliant: " + c.word);
    }
  }
}

TEST(FrameTest, BodyAboveTheLimitIsRefused) {
  // The quotes make it two bytes longer than the limit.
  const pyjson::Value big(std::string(kMaxFrameBytes - 1, 'a'));
  try {
    EncodeFrame(big);
    ADD_FAILURE();
  } catch (const FrameError& e) {
    EXPECT_STREQ(e.what(), "Native request exceeds frame limit");
  }
  // Two quotes and kMaxFrameBytes - 2 letters make a body exactly at the limit, which passes; the
  // 4 bytes of the header do not count towards it.
  EXPECT_EQ(EncodeFrame(pyjson::Value(std::string(kMaxFrameBytes - 2, 'a'))).size(),
            4 + kMaxFrameBytes);
}

pyjson::ObjectPtr Reply(std::string_view json) { return pyjson::Decode(json).AsObject(); }

// Truthiness follows Python's rules: zero of either sign, null and empty strings, lists and
// objects are false, and so is a missing key. The string "false", a list holding only 0 and NaN
// are true.
TEST(FrameTest, ReplyTruthiness) {
  const struct {
    std::string reply;
    bool ok;
  } cases[] = {
      {R"({"ok":true,"result":5})", true},
      {R"({"ok":1,"result":5})", true},
      {R"({"ok":"false","result":5})", true},
      {R"({"ok":[0],"result":5})", true},
      {R"({"ok":NaN,"result":5})", true},
      {R"({"ok":{"a":0},"result":5})", true},
      {R"({"result":5})", false},
      {R"({"ok":null,"result":5})", false},
      {R"({"ok":false,"result":5})", false},
      {R"({"ok":0,"result":5})", false},
      {R"({"ok":0.0,"result":5})", false},
      {R"({"ok":"","result":5})", false},
      {R"({"ok":[],"result":5})", false},
      {R"({"ok":{},"result":5})", false},
      {R"({"ok":-0.0,"result":5})", false},
  };
  for (const auto& c : cases) {
    if (c.ok) {
      // The decoded reply lives only until the end of this expression; that is enough because
      // ReplyResult returns a value and not a pointer into the reply.
      EXPECT_EQ(pyjson::Compact(*ReplyResult(*Reply(c.reply))), "5") << c.reply;
    } else {
      EXPECT_THROW(ReplyResult(*Reply(c.reply)), apperr::Error) << c.reply;
    }
  }
  // A big integer zero (read from digits beyond 64 bits it is kept big only when large).
  auto big_zero = pyjson::NewObject();
  big_zero->Set("ok", pyjson::Value::FromBigInt(pyjson::BigInt(0)));
  EXPECT_THROW(ReplyResult(*big_zero), apperr::Error);
  EXPECT_EQ(ReplyResult(*Reply(R"({"ok":true})")), std::nullopt);
  EXPECT_EQ(ReplyResult(*Reply(R"({"ok":true,"result":null})")), std::nullopt);
}

// Scalars read as Python prints them, so null becomes "None" and 1e100 becomes "1e+100". An
// integer beyond 64 bits keeps all its digits, and a string comes without quotes.
TEST(FrameTest, ErrorTextsOfFailedReplies) {
  const struct {
    std::string reply;
    std::string text;
  } cases[] = {
      {R"({"ok":false})", "Native request failed"},
      {R"({"ok":false,"error":null})", "None"},
      {R"({"ok":false,"error":true})", "True"},
      {R"({"ok":false,"error":false})", "False"},
      {R"({"ok":false,"error":12})", "12"},
      {R"({"ok":false,"error":123456789012345678901234567890})", "123456789012345678901234567890"},
      {R"({"ok":false,"error":1.5})", "1.5"},
      {R"({"ok":false,"error":1e100})", "1e+100"},
      {R"({"ok":false,"error":NaN})", "nan"},
      {R"({"ok":false,"error":"Unknown ref"})", "Unknown ref"},
      {R"({"ok":false,"error":{"a":1}})", "{\"a\": 1}"},
      {R"({"ok":false,"error":[1,"x"]})", "[1, \"x\"]"},
  };
  for (const auto& c : cases) {
    try {
      ReplyResult(*Reply(c.reply));
      ADD_FAILURE() << c.reply;
    } catch (const apperr::Error& e) {
      EXPECT_EQ(e.kind(), apperr::Kind::kUnavailable);
      EXPECT_EQ(e.message(), c.text) << c.reply;
    }
  }
}

TEST(FrameTest, RequestIDsAreRandomVersion4UUIDs) {
  std::set<std::string> seen;
  for (int i = 0; i < 2; i++) {
    const std::string id = NewRequestID();
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    // Without hyphens the version digit is at index 12 (8 + 4) and the variant at 16. The
    // variant's top two bits are 10, which leaves 8, 9, a or b.
    EXPECT_EQ(id[12], '4');
    EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 2u);
}

TEST(FrameTest, TimeoutErrorIsFoundThroughNesting) {
  const TimeoutError t("canvas_operate");
  EXPECT_STREQ(t.what(), "Native canvas_operate request timed out");
  EXPECT_EQ(t.kind(), apperr::Kind::kUnavailable);
  EXPECT_EQ(t.Op(), "canvas_operate");
  EXPECT_TRUE(IsTimeout(t));
  EXPECT_NE(apperr::Find(t), nullptr);

  apperr::Error wrapped = apperr::RuntimeError("start failed");
  // First the way through an apperr::Error's cause, then below the way through
  // std::throw_with_nested, whose outer exception is no apperr::Error at all.
  wrapped.WithCause(std::make_exception_ptr(t));
  EXPECT_TRUE(IsTimeout(wrapped));
  try {
    try {
      throw t;
    } catch (...) {
      std::throw_with_nested(std::runtime_error("outer"));
    }
  } catch (const std::exception& e) {
    EXPECT_TRUE(IsTimeout(e));
  }
  // The words of a time-out do not make one: this error has the text but not the type. An empty
  // pointer is no time-out either.
  EXPECT_FALSE(IsTimeout(apperr::RuntimeError("Native start request timed out")));
  EXPECT_FALSE(IsTimeout(std::exception_ptr()));
}

TEST(FrameTest, DiagnosticTextRules) {
  // Some literals are split because a hexadecimal escape takes in every hex digit after it:
  // "\xfeb" would be a single escape and not a byte followed by the letter b.
  const struct {
    std::string line;
    std::string message;
  } cases[] = {
      {"  hello\t\r\n", "hello"},
      {"\n", ""},
      {"", ""},
      {"\x1c\x1d x y \x1e\x1f\x0b\x0c", "x y"},
      {"\xC2\x85\xC2\xA0mid\xE3\x80\x80\xE2\x80\xAF", "mid"},
      {"a\xff\xfe"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"a\xff"
       "b\xfe",
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD"},
      {"\xE2\x82", "\xEF\xBF\xBD"},
      {"\xEF\xBF\xBD\xff", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // a real U+FFFD stays apart from a run
      {"\xED\xA0\x80x", "\xEF\xBF\xBDx"},                // a surrogate's bytes form one run
  };
  for (const auto& c : cases) {
    // Decoding comes first, since the white space to trim may be several bytes long, such as C2 85
    // for U+0085. The replacement mark is not white space, so one at the end of a line stays.
    EXPECT_EQ(TrimSpace(DecodeReplacing(c.line)), c.message) << ::testing::PrintToString(c.line);
  }
}

}  // namespace
}  // namespace native
