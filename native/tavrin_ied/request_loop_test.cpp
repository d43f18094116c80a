#include "tavrin_ied/request_loop.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <string>

#include "framechannel/frame_channel.h"
#include "tavrin_ied/test_util.h"

namespace tavrin_ied {
namespace {

using nlohmann::json;

class RequestLoopTest : public ::testing::Test {
 protected:
  // The one reply to `request`.
  json Reply(const json& request) {
    replies_.Clear();
    HandleRequest(context_, request, replies_.sink());
    const auto frames = replies_.frames();
    EXPECT_EQ(frames.size(), 1u) << request.dump();
    return frames.empty() ? json() : frames[0];
  }

  test::RecordingSink events_;
  test::RecordingSink replies_;
  IedContext context_{events_.sink()};
};

TEST_F(RequestLoopTest, EnvelopeTable) {
  struct Case {
    const char* request;
    const char* reply;
  };
  const Case cases[] = {
      {R"({"version":1,"id":"a","op":"hello"})", R"({"id":"a","ok":true,"result":{"ready":true}})"},
      {R"({"version":1,"op":"hello"})", R"({"id":"","ok":true,"result":{"ready":true}})"},
      {R"({"version":1.7,"id":"f","op":"hello"})",
       R"({"id":"f","ok":true,"result":{"ready":true}})"},
      {R"({"version":2,"id":"a","op":"hello"})",
       R"({"error":"Protocol version must be 1","id":"a","ok":false})"},
      {R"({"id":"a","op":"hello"})",
       R"({"error":"Protocol version must be 1","id":"a","ok":false})"},
      {R"({"version":"1","id":"a","op":"hello"})",
       R"({"error":"[json.exception.type_error.302] type must be number, but is string","id":"a","ok":false})"},
      {R"({"version":1,"id":"a","op":"Hello"})",
       R"({"error":"Unknown operation","id":"a","ok":false})"},
      {R"({"version":1,"id":"a","op":"hello "})",
       R"({"error":"Unknown operation","id":"a","ok":false})"},
      {R"({"version":1,"id":"a","op":5})",
       R"({"error":"[json.exception.type_error.302] type must be string, but is number","id":"a","ok":false})"},
      {R"({"version":1,"id":"a"})",
       R"({"error":"[json.exception.out_of_range.403] key 'op' not found","id":"a","ok":false})"},
      {R"({"version":1,"id":"r","op":"read","ref":"LD/LLN0.Mod.stVal"})",
       R"({"error":"IED is not running","id":"r","ok":false})"},
      {R"({"version":1,"id":"u","op":"update_batch","updates":[{"ref":"x","value":1}]})",
       R"({"error":"IED is not running","id":"u","ok":false})"},
      {R"({"version":1,"id":"b","op":"block"})",
       R"({"error":"Unknown control binding","id":"b","ok":false})"},
      {R"({"version":1,"id":"c","op":"control_checks","ref":"LD/GGIO1.SPCSO1"})",
       R"({"error":"Unknown typed control LD/GGIO1.SPCSO1","id":"c","ok":false})"},
      {R"({"version":1,"id":"s","op":"start"})",
       R"({"error":"[json.exception.out_of_range.403] key 'cfg' not found","id":"s","ok":false})"},
      {R"({"version":1,"id":"s","op":"start","cfg":7})",
       R"({"error":"[json.exception.type_error.302] type must be string, but is number","id":"s","ok":false})"},
      {R"({"version":1,"id":"s","op":"start","cfg":"/nonexistent/model.cfg","ip":"127.0.0.1"})",
       R"({"error":"Native model parser rejected configuration","id":"s","ok":false})"},
      {R"({"version":1,"id":"s","op":"start","cfg":"/dev/zero","ip":"127.0.0.1"})",
       R"({"error":"Native model parser rejected configuration","id":"s","ok":false})"},
  };
  for (const Case& c : cases) EXPECT_EQ(Reply(json::parse(c.request)).dump(), c.reply) << c.request;
  EXPECT_TRUE(events_.frames().empty());
}

TEST_F(RequestLoopTest, StopBeforeStartAnswersWithoutResultAndEnds) {
  replies_.Clear();
  EXPECT_EQ(HandleRequest(context_, json::parse(R"({"version":1,"id":"z","op":"stop"})"),
                          replies_.sink()),
            Next::kStop);
  EXPECT_EQ(replies_.frames(), std::vector<json>{json::parse(R"({"id":"z","ok":true})")});
}

TEST_F(RequestLoopTest, FramesThatEndTheWorker) {
  for (const char* fatal : {R"([1,2])", R"("hello")", R"({"version":1,"id":7,"op":"hello"})",
                            R"({"version":1,"id":null,"op":"hello"})"}) {
    replies_.Clear();
    EXPECT_THROW(HandleRequest(context_, json::parse(fatal), replies_.sink()), json::exception)
        << fatal;
    EXPECT_TRUE(replies_.frames().empty()) << fatal;
  }
}

// Runs the loop over `frames` (a throw from the reader when the text is "!bad") and gives the
// status, the replies and what went to the error stream.
struct LoopRun {
  int status;
  std::vector<json> replies;
  std::string errors;
};

LoopRun RunLoop(std::deque<std::string> frames) {
  test::RecordingSink events, replies;
  IedContext context(events.sink());
  std::FILE* errors = std::tmpfile();
  auto read = [&frames](json& value) {
    if (frames.empty()) return false;
    const std::string next = frames.front();
    frames.pop_front();
    if (next == "!bad") throw framechannel::FrameError("Invalid frame length");
    value = json::parse(next);
    return true;
  };
  LoopRun run;
  run.status = RunRequestLoop(context, read, replies.sink(), errors);
  run.replies = replies.frames();
  std::rewind(errors);
  char buffer[4096];
  const size_t n = std::fread(buffer, 1, sizeof buffer, errors);
  run.errors.assign(buffer, n);
  std::fclose(errors);
  return run;
}

TEST(RunRequestLoopTest, EndsAsTheFramesSay) {
  const std::string hello = R"({"version":1,"id":"h","op":"hello"})";
  const std::string stop = R"({"version":1,"id":"s","op":"stop"})";

  LoopRun end = RunLoop({hello, hello});
  EXPECT_EQ(end.status, 0);
  EXPECT_EQ(end.replies.size(), 2u);
  EXPECT_EQ(end.errors, "");

  LoopRun stopped = RunLoop({hello, stop, hello});
  EXPECT_EQ(stopped.status, 0);
  ASSERT_EQ(stopped.replies.size(), 2u) << "a frame queued after stop is never answered";
  EXPECT_EQ(stopped.replies[1], json::parse(R"({"id":"s","ok":true})"));

  LoopRun array = RunLoop({hello, "[1]", hello});
  EXPECT_EQ(array.status, 1);
  EXPECT_EQ(array.replies.size(), 1u);
  EXPECT_EQ(array.errors, "[json.exception.type_error.306] cannot use value() with array\n");

  LoopRun bad = RunLoop({"!bad", hello});
  EXPECT_EQ(bad.status, 1);
  EXPECT_TRUE(bad.replies.empty());
  EXPECT_EQ(bad.errors, "Invalid frame length\n");
}

}  // namespace
}  // namespace tavrin_ied
