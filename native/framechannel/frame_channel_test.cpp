/*
 * Checks the frame format over real pipes: a 4-byte length, least significant byte first, then
 * that many bytes of JSON. Reader cases send raw bytes through FedPipe and collect the result with
 * ReadEverything; encoder cases compare EncodeFrame with lengths that Header builds separately.
 * The functions that work on the process's own standard descriptors run in a forked child through
 * RunInChild, and the parent judges them by what arrives on the child's pipes and by its exit
 * status.
 */
#include "framechannel/frame_channel.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framechannel/request_envelope.h"
namespace framechannel {
namespace {

using nlohmann::json;

// Spells out the length byte by byte, so the expected bytes do not depend on EncodeFrame.
// Header(10) gives 0A 00 00 00.
std::string Header(uint32_t n) {
  std::string h;
  for (int k = 0; k < 4; ++k) h.push_back(static_cast<char>((n >> (8 * k)) & 0xFF));
  return h;
}

// A pipe whose write end is fed `bytes` by a thread (so that large inputs do not block the
// test) and then closed; the read end is read by the test.
class FedPipe {
 public:
  explicit FedPipe(std::string bytes) {
    EXPECT_EQ(::pipe(fds_), 0);
    // The thread gets its own copy of the descriptor and takes over the bytes, so it uses no
    // member of the object while it runs.
    feeder_ = std::thread([fd = fds_[1], bytes = std::move(bytes)] {
      size_t done = 0;
      // A pipe may accept only part of a large write, so each round goes on from the first byte
      // not yet taken.
      while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      ::close(fd);
    });
  }
  ~FedPipe() {
    ::close(fds_[0]);  // a feeder still writing then fails and ends
    // A thread that is still joinable when destroyed ends the program, so the join cannot be left
    // out.
    feeder_.join();
  }
  int fd() const { return fds_[0]; }

 private:
  int fds_[2] = {-1, -1};
  std::thread feeder_;
};

// Everything readable from `fd` until its end.
std::string ReadAll(int fd) {
  // A pipe reports its end only once every copy of its write end is closed. A caller that still
  // holds one would wait here forever.
  std::string out;
  char buffer[65536];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  return out;
}

// What ReadFrame makes of an input: the frames read, then "end" or the error text.
struct ReadOutcome {
  std::vector<json> frames;
  std::string end;
};

// One reader serves the whole input, and frames read before a failure stay in the outcome. A case
// can therefore expect one good frame and also the way the input ended after it.
ReadOutcome ReadEverything(const std::string& input) {
  FedPipe pipe(input);
  FrameReader reader(pipe.fd());
  ReadOutcome outcome;
  try {
    json value;
    while (reader.ReadFrame(value)) outcome.frames.push_back(value);
    outcome.end = "end";
  } catch (const FrameError& e) {
    outcome.end = e.what();
  } catch (const json::parse_error&) {
    outcome.end = "parse error";
  }
  return outcome;
}

TEST(FrameReaderTest, HeaderAndBodyTable) {
  // Two quotes and kMaxFrameLength - 2 letters make a body of exactly kMaxFrameLength bytes, the
  // largest that is accepted.
  const std::string max_body = "\"" + std::string(kMaxFrameLength - 2, 'a') + "\"";
  struct Case {
    const char* name;
    std::string input;
    size_t frames;
    std::string end;
  };
  // An input that stops inside the length counts as a normal end, while one that stops after a
  // complete length is a truncated frame. The length must cover exactly one JSON value, with white
  // space allowed around it: "{} \n" passes as 4 bytes, "{}{}" does not.
  const Case cases[] = {
      {"empty input", "", 0, "end"},
      {"length 0", Header(0), 0, "Invalid frame length"},
      {"length 1", Header(1) + "7", 1, "end"},
      {"largest length", Header(kMaxFrameLength) + max_body, 1, "end"},
      {"one past the largest", Header(kMaxFrameLength + 1) + "{}", 0, "Invalid frame length"},
      {"huge length", Header(0xFFFFFFFF), 0, "Invalid frame length"},
      {"two header bytes", Header(2).substr(0, 2), 0, "end"},
      {"three header bytes after a frame", Header(2) + "{}" + Header(2).substr(0, 3), 1, "end"},
      {"body cut short", Header(10) + "{\"a\":", 0, "Truncated frame"},
      {"header without body", Header(5), 0, "Truncated frame"},
      {"an array is a value", Header(5) + "[1,2]", 1, "end"},
      {"white space after the value", Header(4) + "{} \n", 1, "end"},
      {"text after the value", Header(4) + "{} x", 0, "parse error"},
      {"two values", Header(4) + "{}{}", 0, "parse error"},
      {"comment", Header(9) + "/*c*/ {} ", 0, "parse error"},
      {"no resynchronisation after an error", Header(0) + Header(2) + "{}", 0,
       "Invalid frame length"},
  };
  for (const Case& c : cases) {
    ReadOutcome outcome = ReadEverything(c.input);
    EXPECT_EQ(outcome.frames.size(), c.frames) << c.name;
    EXPECT_EQ(outcome.end, c.end) << c.name;
  }
}

// The bodies shrink from 5008 bytes to 1 byte and then grow again, so bytes left over from a
// longer frame would show up in a shorter one.
TEST(FrameReaderTest, ReadsFramesOfChangingSizesInOrder) {
  std::string input;
  std::vector<json> sent = {json::object({{"n", std::string(5000, 'x')}}), json(1), json("small"),
                            json::array({1, json::object({{"k", nullptr}})})};
  for (const json& v : sent) input += EncodeFrame(v);
  ReadOutcome outcome = ReadEverything(input);
  EXPECT_EQ(outcome.end, "end");
  EXPECT_EQ(outcome.frames, sent);
}

TEST(EncodeFrameTest, TextForm) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    json value;
    std::string text;
  };
  // In C3 28 the first byte announces a two-byte character that 28 cannot complete. Only C3
  // becomes the replacement character EF BF BD, and 28 stays as "(".
  const Case cases[] = {
      {"keys ascending, compact", json{{"ok", true}, {"id", "a"}, {"error", "x"}},
       R"({"error":"x","id":"a","ok":true})"},
      {"nested", json{{"b", json::array({1, 2.5, nullptr})}, {"a", json::object()}},
       R"({"a":{},"b":[1,2.5,null]})"},
      {"invalid UTF-8 replaced, next byte kept", json(std::string("\xC3\x28")),
       "\"\xEF\xBF\xBD(\""},
      {"cut sequence at the end", json(std::string("a\xE2\x82")), "\"a\xEF\xBF\xBD\""},
      {"non-ASCII unescaped", json("\xC3\xA9\xE2\x82\xAC"), "\"\xC3\xA9\xE2\x82\xAC\""},
      {"escapes", json(std::string("q\"b\\c\n\x01", 7)), R"("q\"b\\c\n\u0001")"},
      {"NaN and infinity are null",
       json{{"a", nan}, {"b", -std::numeric_limits<double>::infinity()}}, R"({"a":null,"b":null})"},
      {"unsigned 64-bit", json(uint64_t{18446744073709551615u}), "18446744073709551615"},
  };
  for (const Case& c : cases) {
    const std::string frame = EncodeFrame(c.value);
    // Stops the test here for a frame without a full length, because substr(4) would throw on it.
    ASSERT_GE(frame.size(), 4u) << c.name;
    // The length counts encoded bytes, not characters: the two non-ASCII characters take 2 and 3
    // bytes and the quotes 2 more, so the length is 7.
    EXPECT_EQ(frame.substr(0, 4), Header(static_cast<uint32_t>(c.text.size()))) << c.name;
    EXPECT_EQ(frame.substr(4), c.text) << c.name;
  }
}

TEST(FrameWriterTest, ConcurrentWritersProduceWholeFrames) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  FILE* stream = ::fdopen(fds[1], "wb");
  ASSERT_NE(stream, nullptr);
  // Frames larger than the pipe buffer, so that the writers really overlap in time.
  constexpr int kWriters = 4;
  constexpr int kFramesEach = 10;
  std::string collected;
  // The reader must run before the writers start. Forty frames of over 70000 bytes do not fit in
  // the pipe, and the writers would block with nobody reading.
  std::thread reader([&] { collected = ReadAll(fds[0]); });
  {
    FrameWriter writer(stream);
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
      // The loop variable changes while the threads run, so each thread takes its own copy of w.
      threads.emplace_back([&writer, w] {
        for (int i = 0; i < kFramesEach; ++i) {
          // Each writer pads with its own letter, from 'a' for 0 to 'd' for 3, so bytes mixed
          // between frames would be noticed.
          writer.Write(json{{"w", w}, {"i", i}, {"pad", std::string(70000, 'a' + w)}});
        }
      });
    }
    for (auto& t : threads) t.join();
  }
  // Closing the stream flushes it and closes the pipe's only write end. Without that ReadAll would
  // not return and the join below would hang.
  std::fclose(stream);
  reader.join();
  ::close(fds[0]);

  ReadOutcome outcome = ReadEverything(collected);
  EXPECT_EQ(outcome.end, "end");
  ASSERT_EQ(outcome.frames.size(), size_t{kWriters * kFramesEach});
  // Holds the next "i" expected from each writer. Frames of different writers may arrive in any
  // order among themselves.
  std::vector<int> next(kWriters, 0);
  for (const json& f : outcome.frames) {
    const int w = f.at("w");
    EXPECT_EQ(f.at("i"), next[w]++) << "frames of one writer stay in order";
    EXPECT_EQ(f.at("pad"), std::string(70000, 'a' + w));
  }
}

// Runs `body` in a child process whose standard output and standard error are pipes, and gives
// back what arrived on each.
struct ChildOutput {
  std::string out;
  std::string err;
  // The exit code, or -1 when the child did not exit normally, for instance because a signal ended
  // it.
  int status = -1;
};

// The body works on the child's copy of memory, so variables it changes and test failures it
// records do not reach the parent. It has to report through its output.
template <typename Body>
ChildOutput RunInChild(Body body) {
  int out[2], err[2];
  EXPECT_EQ(::pipe(out), 0);
  EXPECT_EQ(::pipe(err), 0);
  // Text still buffered at the fork would exist in both processes, and the child would flush its
  // copy into the pipe under test.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
    body();
    // _exit does not flush the C streams, so buffered output would be lost without this.
    std::fflush(nullptr);
    ::_exit(0);
  }
  ::close(out[1]);
  ::close(err[1]);
  ChildOutput result;
  // Both pipes are drained at the same time. Reading one to its end first could hang once the
  // child fills the other and blocks.
  std::thread err_reader([&] { result.err = ReadAll(err[0]); });
  result.out = ReadAll(out[0]);
  err_reader.join();
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

TEST(ProcessChannelTest, ReservedOutputCarriesOnlyFrames) {
  ChildOutput child = RunInChild([] {
    WriteFrame(json{{"before", true}});  // not reserved yet: standard output in frame form
    OpenFrameOutput();
    std::printf("library noise\n");
    // Standard output is buffered when it is a pipe, so without the flush the direct write of
    // "raw" below could overtake this text.
    std::fflush(stdout);
    std::puts("more noise");
    std::fflush(stdout);
    WriteFrame(json{{"after", 1}});
    ::write(STDOUT_FILENO, "raw\n", 4);
    WriteFrame(json::array({"x"}));
  });
  EXPECT_EQ(child.status, 0);
  EXPECT_EQ(child.out, EncodeFrame(json{{"before", true}}) + EncodeFrame(json{{"after", 1}}) +
                           EncodeFrame(json::array({"x"})));
  EXPECT_EQ(child.err, "library noise\nmore noise\nraw\n");
}

TEST(ProcessChannelTest, FramesAboveTheLimitNeverLeave) {
  // The text alone has the limit's size, and the rest of the object adds 33 bytes: the reply
  // encodes to 16777249 bytes against a limit of 16777216.
  const json reply{{"id", "r1"}, {"ok", true}, {"result", std::string(kMaxFrameLength, 'x')}};
  const json event{{"event", "live_report"}, {"values", std::string(kMaxFrameLength, 'x')}};
  ChildOutput child = RunInChild([&] {
    OpenFrameOutput();
    WriteFrame(reply);
    WriteFrame(event);
    WriteFrame(json{{"after", 1}});
  });
  EXPECT_EQ(child.status, 0);
  // The reply's request is answered with an error; the event is left out.
  EXPECT_EQ(child.out, EncodeFrame(ErrorReply(
                           "r1", "Reply of " + std::to_string(EncodeFrame(reply).size() - 4) +
                                     " bytes exceeds the frame limit of "
                                     "16777216 bytes")) +
                           EncodeFrame(json{{"after", 1}}));
  EXPECT_EQ(child.err, "A frame above the frame limit of 16777216 bytes was left out\n");
}

TEST(ProcessChannelTest, StandardInputFrames) {
  // ReadFrame and ReadStdin work on descriptor 0; feed it from a pipe in a child.
  const std::string input = EncodeFrame(json{{"op", "hello"}}) + "abc" + Header(0);
  ChildOutput child = RunInChild([&input] {
    FedPipe pipe(input);
    ::dup2(pipe.fd(), STDIN_FILENO);
    OpenFrameOutput();
    json value;
    const bool first = ReadFrame(value);
    char raw[3];
    // This gets "abc" only if ReadFrame took exactly its own frame from the descriptor and read
    // nothing ahead.
    const bool got_raw = ReadStdin(raw, sizeof raw);
    std::string end;
    try {
      ReadFrame(value);
    } catch (const FrameError& e) {
      end = e.what();
    }
    // Sends the findings to the parent as a frame, since checks made in the child would not count
    // there.
    WriteFrame(json{{"first", first}, {"raw", got_raw ? std::string(raw, 3) : ""}, {"end", end}});
    ::close(STDIN_FILENO);
  });
  EXPECT_EQ(child.status, 0);
  EXPECT_EQ(child.out,
            EncodeFrame(json{{"first", true}, {"raw", "abc"}, {"end", "Invalid frame length"}}));
}

}  // namespace
}  // namespace framechannel
