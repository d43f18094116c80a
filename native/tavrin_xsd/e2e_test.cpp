// Starts the real tavrin_xsd with pipes and speaks frames to it. Its verdicts on the shared SCL
// fixtures are checked against xmllint's on the same files and schemas.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tavrin_xsd/reply.h"
#include "tavrin_xsd/test_child.h"

namespace tavrin_xsd {
namespace {

namespace fs = std::filesystem;

const std::string kWorker = std::string(TRV_BIN_DIR) + "/native/tavrin_xsd";
const std::string kShared = TRV_SHARED_DIR;

using test::Child;
using test::Frame;

std::string Request(const std::string& id, const std::string& op, const std::string& more = "") {
  return R"({"version":1,"id":")" + id + R"(","op":")" + op + "\"" + more + "}";
}

std::string ValidateRequest(const std::string& id, const std::string& source,
                            const std::string& schema) {
  std::string more = ",\"source_path\":";
  AppendJsonString(more, source);
  more += ",\"schema_path\":";
  AppendJsonString(more, schema);
  return Request(id, "validate", more);
}

class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kWorker)) GTEST_SKIP() << kWorker << " is not built";
  }
};

TEST_F(WorkerTest, HelloAndStop) {
  Child worker({kWorker});
  ASSERT_TRUE(worker.Send(Frame(Request("7", "hello"))));
  const auto hello = worker.ReadReply();
  ASSERT_TRUE(hello);
  EXPECT_EQ(
      hello->rfind(
          R"({"id":"7","ok":true,"result":{"protocol":1,"capabilities":["xsd_validate_v1"],"libxml2":")",
          0),
      0u)
      << *hello;
  EXPECT_NE(hello->find(R"(,"build":"trevalinor-0.1.38","parse_options":4278272}})"),
            std::string::npos);

  // A stop without version is refused and the worker goes on; a request after the real stop is
  // never read.
  ASSERT_TRUE(worker.Send(Frame(R"({"id":"s","op":"stop"})") + Frame("[]") +
                          Frame(Request("8", "stop")) + Frame(Request("9", "hello"))));
  EXPECT_EQ(worker.ReadReply(), R"({"id":"s","ok":false,"error":"Protocol version must be 1"})");
  EXPECT_EQ(worker.ReadReply(), R"({"id":"","ok":false,"error":"Request must be a JSON object"})");
  EXPECT_EQ(worker.ReadReply(), R"({"id":"8","ok":true})");
  EXPECT_EQ(worker.ReadAllOutput(), "");
  EXPECT_EQ(worker.Wait(), 0);
  EXPECT_EQ(worker.ReadAllErrors(), "");
}

TEST_F(WorkerTest, EndingsOfTheInput) {
  struct Case {
    const char* name;
    std::string input;
    size_t replies;
    int exit_code;
    const char* errors;
  };
  const std::string hello = Frame(Request("1", "hello"));
  const Case cases[] = {
      {"nothing", "", 0, 0, ""},
      {"between frames", hello + hello, 2, 0, ""},
      {"zero length", hello + Frame("", 0), 1, 1, "tavrin_xsd: Invalid frame length\n"},
      {"above 16 MiB", Frame("{}", kMaxFrameLength + 1), 0, 1,
       "tavrin_xsd: Invalid frame length\n"},
      {"two header bytes", hello + std::string("\x05\x00", 2), 1, 1,
       "tavrin_xsd: Truncated frame header\n"},
      {"short body", Frame("{\"id\"", 10), 0, 1, "tavrin_xsd: Truncated frame\n"},
  };
  for (const auto& c : cases) {
    Child worker({kWorker});
    ASSERT_TRUE(worker.Send(c.input));
    worker.CloseInput();
    size_t replies = 0;
    while (worker.ReadReply()) ++replies;
    EXPECT_EQ(replies, c.replies) << c.name;
    EXPECT_EQ(worker.Wait(), c.exit_code) << c.name;
    EXPECT_EQ(worker.ReadAllErrors(), c.errors) << c.name;
  }
}

TEST_F(WorkerTest, LargestFrameIsRead) {
  Child worker({kWorker});
  std::string body = Request("big", "hello");
  body.resize(kMaxFrameLength, ' ');  // bytes after the object are not looked at
  ASSERT_TRUE(worker.Send(Frame(body)));
  const auto reply = worker.ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->rfind(R"({"id":"big","ok":true,)", 0), 0u);
}

// xmllint's verdict: valid or not, and the line of each schema error or warning it printed.
struct LintVerdict {
  bool valid = false;
  std::vector<int64_t> lines;
};

LintVerdict Lint(const std::string& schema, const std::string& file) {
  Child lint({"/usr/bin/xmllint", "--noout", "--nonet", "--schema", schema, file});
  lint.CloseInput();
  const std::string errors = lint.ReadAllErrors();
  LintVerdict verdict;
  verdict.valid = lint.Wait() == 0;
  // "<file>:<line>: element X: Schemas validity error : ..."
  size_t start = 0;
  while (start < errors.size()) {
    size_t end = errors.find('\n', start);
    if (end == std::string::npos) end = errors.size();
    const std::string line = errors.substr(start, end - start);
    if (line.find("Schemas validity") != std::string::npos && line.rfind(file + ":", 0) == 0) {
      verdict.lines.push_back(std::stoll(line.substr(file.size() + 1)));
    }
    start = end + 1;
  }
  return verdict;
}

// The lines of the listed errors in a result text, and its status and count.
struct OurVerdict {
  std::string status;
  int64_t count = -1;
  std::vector<int64_t> lines;
};

OurVerdict Parse(const std::string& reply) {
  OurVerdict v;
  const std::string status_key = R"("status":")";
  size_t at = reply.find(status_key);
  if (at != std::string::npos) {
    at += status_key.size();
    v.status = reply.substr(at, reply.find('"', at) - at);
  }
  at = reply.find(R"("error_count":)");
  if (at != std::string::npos) v.count = std::stoll(reply.substr(at + 14));
  for (at = 0; (at = reply.find(R"({"line":)", at)) != std::string::npos; at += 8) {
    v.lines.push_back(std::stoll(reply.substr(at + 8)));
  }
  return v;
}

TEST_F(WorkerTest, VerdictsMatchXmllintOnEveryFixture) {
  if (!fs::exists("/usr/bin/xmllint")) GTEST_SKIP() << "xmllint is not installed";
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(kShared + "/fixtures/scl")) {
    const std::string ext = entry.path().extension().string();
    if (entry.is_regular_file() && ext != ".txt") files.push_back(entry.path().string());
  }
  std::sort(files.begin(), files.end());
  ASSERT_GE(files.size(), 10u);

  Child worker({kWorker});
  int id = 0;
  size_t valid = 0, invalid = 0;
  for (const char* edition : {"SCL2003", "SCL2007B", "SCL2007B4"}) {
    const std::string schema = kShared + "/schemas/" + edition + "/SCL.xsd";
    for (const auto& file : files) {
      ASSERT_TRUE(worker.Send(Frame(ValidateRequest(std::to_string(++id), file, schema))));
      const auto reply = worker.ReadReply();
      ASSERT_TRUE(reply) << file;
      ASSERT_EQ(reply->rfind(R"({"id":")" + std::to_string(id) +
                                 R"(","ok":true,"result":{"phase":"schema","doctype":false,)",
                             0),
                0u)
          << *reply;
      const OurVerdict ours = Parse(*reply);
      const LintVerdict theirs = Lint(schema, file);
      EXPECT_EQ(ours.status, theirs.valid ? "valid" : "invalid") << edition << " " << file;
      EXPECT_EQ(ours.count, static_cast<int64_t>(theirs.lines.size())) << edition << " " << file;
      std::vector<int64_t> listed = theirs.lines;
      if (listed.size() > 100) listed.resize(100);
      EXPECT_EQ(ours.lines, listed) << edition << " " << file;
      ++(theirs.valid ? valid : invalid);
    }
  }
  EXPECT_GT(valid, 0u);  // both verdicts occur among the fixtures
  EXPECT_GT(invalid, 0u);

  // Refusals of validate come back as errors and the worker keeps serving.
  ASSERT_TRUE(worker.Send(
      Frame(ValidateRequest("x", "/nonexistent/a.scd", kShared + "/schemas/SCL2007B4/SCL.xsd"))));
  EXPECT_EQ(
      worker.ReadReply(),
      R"({"id":"x","ok":false,"error":"The source file of the validate request could not be opened"})");
  ASSERT_TRUE(worker.Send(Frame(Request("y", "validate", R"(,"source_path":"a")"))));
  EXPECT_EQ(worker.ReadReply(),
            R"({"id":"y","ok":false,"error":"validate needs source_path and schema_path"})");
  ASSERT_TRUE(worker.Send(Frame(Request("z", "stop"))));
  EXPECT_EQ(worker.ReadReply(), R"({"id":"z","ok":true})");
  EXPECT_EQ(worker.Wait(), 0);
  EXPECT_EQ(worker.ReadAllErrors(), "");
}

}  // namespace
}  // namespace tavrin_xsd
