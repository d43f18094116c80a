#include "framechannel/frame_stream.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "framechannel/frame_channel.h"

namespace framechannel {
namespace {

std::string Length(uint32_t n) {
  std::string h;
  for (int k = 0; k < 4; ++k) h.push_back(static_cast<char>((n >> (8 * k)) & 0xFF));
  return h;
}

// The read-end descriptor of a pipe that holds `bytes` and is closed for writing.
int PipeOf(const std::string& bytes) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  EXPECT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fds[1]);
  return fds[0];
}

TEST(ReadFrameBody, TellsEveryEndOfTheInput) {
  struct Case {
    std::string input;
    FrameRead first;
  };
  const Case cases[] = {
      {"", FrameRead::kEnd},
      {std::string("\x02\x00", 2), FrameRead::kCutLength},
      {Length(5), FrameRead::kEndAfterLength},
      {Length(5) + "ab", FrameRead::kCutBody},
      {Length(0) + "{}", FrameRead::kBadLength},
      {Length(kMaxFrameLength + 1), FrameRead::kBadLength},
      {Length(2) + "{}", FrameRead::kFrame},
  };
  for (const Case& c : cases) {
    const int fd = PipeOf(c.input);
    std::vector<uint8_t> body;
    EXPECT_EQ(ReadFrameBody(fd, body), c.first) << testing::PrintToString(c.input);
    ::close(fd);
  }
  // The announced length comes back, also when it is refused.
  uint32_t length = 0;
  const int bad = PipeOf(Length(kMaxFrameLength + 1));
  std::vector<uint8_t> ignored;
  EXPECT_EQ(ReadFrameBody(bad, ignored, &length), FrameRead::kBadLength);
  EXPECT_EQ(length, kMaxFrameLength + 1);
  ::close(bad);
  // Frames follow one another, and the end at a frame boundary is clean.
  const int fd = PipeOf(Length(2) + "{}" + Length(4) + "null");
  std::vector<uint8_t> body;
  EXPECT_EQ(ReadFrameBody(fd, body), FrameRead::kFrame);
  EXPECT_EQ(std::string(body.begin(), body.end()), "{}");
  EXPECT_EQ(ReadFrameBody(fd, body), FrameRead::kFrame);
  EXPECT_EQ(std::string(body.begin(), body.end()), "null");
  EXPECT_EQ(ReadFrameBody(fd, body), FrameRead::kEnd);
  ::close(fd);
}

TEST(FrameFdWriter, WritesWholeFramesAndReportsFailures) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  FrameFdWriter writer(fds[1]);
  EXPECT_EQ(writer.Write(nlohmann::json{{"b", 1}, {"a", "x"}}), "");
  std::vector<uint8_t> body;
  ASSERT_EQ(ReadFrameBody(fds[0], body), FrameRead::kFrame);
  EXPECT_EQ(std::string(body.begin(), body.end()), R"({"a":"x","b":1})");

  EXPECT_EQ(writer.Write(std::string(kMaxFrameLength, 'x')), "frame exceeds limit");
  // A reply above the limit is answered with its error reply, which the reader can take.
  const nlohmann::json big{
      {"id", "r1"}, {"ok", true}, {"result", std::string(kMaxFrameLength, 'x')}};
  std::string read_back;
  std::thread reader([&] {
    std::vector<uint8_t> got;
    if (ReadFrameBody(fds[0], got) == FrameRead::kFrame) read_back.assign(got.begin(), got.end());
  });
  EXPECT_EQ(writer.Write(big), "");
  reader.join();
  EXPECT_EQ(read_back,
            R"({"error":"Reply of )" + std::to_string(EncodeFrame(big).size() - 4) +
                R"( bytes exceeds the frame limit of 16777216 bytes","id":"r1","ok":false})");

  // Encoded text goes out as it is, keys in the order given.
  EXPECT_EQ(writer.WriteText(R"({"b":1,"a":2})"), "");
  ASSERT_EQ(ReadFrameBody(fds[0], body), FrameRead::kFrame);
  EXPECT_EQ(std::string(body.begin(), body.end()), R"({"b":1,"a":2})");
  EXPECT_EQ(writer.WriteText(std::string(kMaxFrameLength + 1, 'x')),
            "frame of 16777217 bytes is too large");

  std::signal(SIGPIPE, SIG_IGN);
  ::close(fds[0]);
  EXPECT_NE(writer.Write(nlohmann::json::object()), "");
  ::close(fds[1]);
}

}  // namespace
}  // namespace framechannel
