/*
 * Tests the request envelope without pipes or processes. Worker supplies a small set of operations
 * to HandleRequest and records what comes back, so that a table can compare exact reply texts.
 * RunLoop puts the same worker behind RunRequestLoop with a queue of texts as its input, and shows
 * when the loop goes on, stops normally or ends with an error.
 */
#include "framechannel/request_envelope.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <deque>
#include <limits>
#include <string>
#include <vector>

#include "framechannel/frame_channel.h"

namespace framechannel {
namespace {

using nlohmann::json;

// A worker with "hello" (result), "quiet" (answered elsewhere), "fail" (throws) and "stop".
struct Worker {
  EnvelopeRules rules;
  // Takes the replies written by the operations as well as the error replies from HandleRequest,
  // so its size is the total sent for the request.
  std::vector<json> replies;
  // Names that reached the dispatch function, unknown ones included. It stays empty when a request
  // fails before that point.
  std::vector<std::string> ops;

  Next Handle(const json& request) {
    return HandleRequest(
        request, rules,
        [this](const json&, const std::string& id, const std::string& op) -> std::optional<Next> {
          ops.push_back(op);
          if (op == "hello") {
            replies.push_back(ResultReply(id, json{{"ready", true}}));
            return Next::kContinue;
          }
          // Goes on without a reply, which HandleRequest must accept without adding one of its
          // own.
          if (op == "quiet") return Next::kContinue;
          if (op == "fail") throw std::runtime_error("It failed");
          if (op == "stop") {
            replies.push_back(DoneReply(id));
            return Next::kStop;
          }
          return std::nullopt;
        },
        [this](const json& frame) { replies.push_back(frame); });
  }
};

TEST(RequestEnvelopeTest, RepliesTable) {
  // The table keeps only a pointer to this text, so the string has to live as long as the table.
  const std::string version_number =
      R"({"error":"[json.exception.type_error.302] type must be number, but is boolean","id":"b","ok":false})";
  struct Case {
    bool boolean_version;
    const char* request;
    const char* reply;  // "" for none
  };
  // The same Boolean version is a type error under one rule and counts as 1 under the other. A
  // version of null is not treated as missing: it gives a type error, while a missing one gives
  // the version message. Operation names are case-sensitive, so "Hello" is unknown.
  const Case cases[] = {
      {false, R"({"version":1,"id":"a","op":"hello","x":[1]})",
       R"({"id":"a","ok":true,"result":{"ready":true}})"},
      {false, R"({"version":1,"op":"hello"})", R"({"id":"","ok":true,"result":{"ready":true}})"},
      {false, R"({"version":1.7,"id":"f","op":"hello"})",
       R"({"id":"f","ok":true,"result":{"ready":true}})"},
      {false, R"({"version":true,"id":"b","op":"hello"})", version_number.c_str()},
      {true, R"({"version":true,"id":"b","op":"hello"})",
       R"({"id":"b","ok":true,"result":{"ready":true}})"},
      {true, R"({"version":false,"id":"b","op":"hello"})",
       R"({"error":"Protocol version must be 1","id":"b","ok":false})"},
      {true, R"({"version":0.99,"id":"a","op":"hello"})",
       R"({"error":"Protocol version must be 1","id":"a","ok":false})"},
      {true, R"({"id":"a","op":"hello"})",
       R"({"error":"Protocol version must be 1","id":"a","ok":false})"},
      {true, R"({"version":null,"id":"a","op":"hello"})",
       R"({"error":"[json.exception.type_error.302] type must be number, but is null","id":"a","ok":false})"},
      {true, R"({"version":"1","id":"a","op":"hello"})",
       R"({"error":"[json.exception.type_error.302] type must be number, but is string","id":"a","ok":false})"},
      {true, R"({"version":1,"id":"a","op":"Hello"})",
       R"({"error":"Unknown operation Hello","id":"a","ok":false})"},
      {true, R"({"version":1,"id":"a","op":5})",
       R"({"error":"[json.exception.type_error.302] type must be string, but is number","id":"a","ok":false})"},
      {true, R"({"version":1,"id":"a"})",
       R"({"error":"[json.exception.out_of_range.403] key 'op' not found","id":"a","ok":false})"},
      {true, R"({"version":1,"id":"a","op":"fail"})",
       R"({"error":"It failed","id":"a","ok":false})"},
      {true, R"({"version":1,"id":"q","op":"quiet"})", ""},
      {true, R"({"version":1,"id":"s","op":"stop"})", R"({"id":"s","ok":true})"},
  };
  for (const Case& c : cases) {
    // A new worker for each case keeps replies from an earlier request out of the count.
    Worker worker;
    worker.rules.boolean_version = c.boolean_version;
    worker.rules.unknown_operation = [](const std::string& op) {
      return "Unknown operation " + op;
    };
    const Next next = worker.Handle(json::parse(c.request));
    // The expected result comes from the request's text: "stop" appears in just one request of the
    // table, the one whose operation ends the loop.
    EXPECT_EQ(next, std::string(c.request).find("stop") != std::string::npos ? Next::kStop
                                                                             : Next::kContinue);
    if (*c.reply == '\0') {
      EXPECT_TRUE(worker.replies.empty()) << c.request;
    } else {
      // Ends the test when the count is wrong, because the next line reads the first element.
      ASSERT_EQ(worker.replies.size(), 1u) << c.request;
      EXPECT_EQ(worker.replies[0].dump(), c.reply) << c.request;
    }
  }
  // Without a text of its own the loop answers an unknown operation without naming it.
  Worker plain;
  plain.Handle(json::parse(R"({"version":1,"id":"a","op":"nope"})"));
  EXPECT_EQ(plain.replies.at(0).dump(), R"({"error":"Unknown operation","id":"a","ok":false})");
}

TEST(RequestEnvelopeTest, FramesThatCannotBeAnsweredThrowWithoutReply) {
  // The first two are not objects, so no id can be looked up in them. The other two have an id
  // that is not a text; null counts as present and does not fall back to "".
  for (const char* fatal : {R"([1,2])", R"("hello")", R"({"version":1,"id":7,"op":"hello"})",
                            R"({"version":1,"id":null,"op":"hello"})"}) {
    Worker worker;
    EXPECT_THROW(worker.Handle(json::parse(fatal)), json::type_error) << fatal;
    EXPECT_TRUE(worker.replies.empty()) << fatal;
    // Shows that the id is checked before the operation runs, so a request that cannot be answered
    // has no effect.
    EXPECT_TRUE(worker.ops.empty()) << fatal;
  }
}

TEST(RequestEnvelopeTest, TruncatedNumbers) {
  // Truncation goes towards zero, so -2.9 gives -2 where rounding down would give -3.
  EXPECT_EQ(TruncatedInt64(json(-2.9)), -2);
  EXPECT_EQ(TruncatedInt64(json(std::nan(""))), 0);
  // Far above 2^63, so the result stops at the largest value.
  EXPECT_EQ(TruncatedInt64(json(1e300)), std::numeric_limits<int64_t>::max());
  EXPECT_THROW(TruncatedInt64(json(true)), json::type_error);
  EXPECT_EQ(TruncatedInt64OrBoolean(json(true)), 1);
  EXPECT_EQ(TruncatedInt64OrBoolean(json(false)), 0);
  EXPECT_EQ(TruncatedInt64OrBoolean(json(7.5)), 7);
  EXPECT_THROW(TruncatedInt64OrBoolean(json("1")), json::type_error);
}

struct LoopRun {
  int status;
  std::vector<json> replies;
  std::string errors;
};

// Runs the loop over `frames`; the text "!bad" makes the reader throw.
LoopRun RunLoop(std::deque<std::string> frames) {
  Worker worker;
  // The loop writes its message to a C stream, and a temporary file lets the test read it back.
  std::FILE* errors = std::tmpfile();
  auto read = [&frames](json& value) {
    // An empty queue stands for the end of input, which the loop takes as a normal finish.
    if (frames.empty()) return false;
    const std::string next = frames.front();
    frames.pop_front();
    if (next == "!bad") throw FrameError("Invalid frame length");
    // Text that is not JSON would throw here too and end the loop like a frame that cannot be
    // read.
    value = json::parse(next);
    return true;
  };
  LoopRun run;
  run.status = RunRequestLoop(
      read, [&](const json& r) { return worker.Handle(r); }, errors);
  run.replies = worker.replies;
  // The stream was just written to, and C requires repositioning before it is read. This also
  // returns to the start of the message.
  std::rewind(errors);
  char buffer[4096];
  run.errors.assign(buffer, std::fread(buffer, 1, sizeof buffer, errors));
  std::fclose(errors);
  return run;
}

TEST(RequestEnvelopeTest, LoopEndsAsTheFramesSay) {
  const std::string hello = R"({"version":1,"id":"h","op":"hello"})";
  const std::string stop = R"({"version":1,"id":"s","op":"stop"})";
  struct Case {
    std::deque<std::string> frames;
    int status;
    size_t replies;
    const char* errors;
  };
  // In the second case the hello after "stop" is never read, so the two replies belong to the
  // first hello and to "stop". In the third, the reply sent before the bad frame remains, and the
  // hello behind it gets none.
  const Case cases[] = {
      {{hello, hello}, 0, 2, ""},
      {{hello, stop, hello}, 0, 2, ""},
      {{hello, "[1]", hello},
       1,
       1,
       "[json.exception.type_error.306] cannot use value() with array\n"},
      {{R"({"version":1,"id":3,"op":"hello"})", hello},
       1,
       0,
       "[json.exception.type_error.302] type must be string, but is number\n"},
      {{"!bad", hello}, 1, 0, "Invalid frame length\n"},
  };
  for (const Case& c : cases) {
    const LoopRun run = RunLoop(c.frames);
    EXPECT_EQ(run.status, c.status) << c.frames.front();
    EXPECT_EQ(run.replies.size(), c.replies) << c.frames.front();
    // Compares the whole error text, so a second line or a missing line break would fail as well.
    EXPECT_EQ(run.errors, c.errors) << c.frames.front();
  }
}

}  // namespace
}  // namespace framechannel
