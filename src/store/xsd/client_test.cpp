#include "store/xsd/client.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "store/xsd/test_util.h"

namespace store::xsd::detail {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::testing::ReadFile;
using platform::testing::TempFolder;
using testing::FakeSwitches;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::Thrown;
using testing::WriteFile;

const std::string kEndedStart = "The tavrin_xsd helper stopped during SCL schema validation (";
const std::string kEndedEnd = "). Try again; the helper restarts by itself.";

std::optional<pyjson::Value> Json(std::string_view text) { return pyjson::Decode(text); }

// A pipe holding the bytes, its write end closed.
int PipeWith(std::string_view bytes) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  EXPECT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fds[1]);
  return fds[0];
}

TEST(FrameTest, ReadFrameTable) {
  const struct {
    std::string bytes;
    std::optional<std::string> body;  // nullopt: the end of the stream
    const char* error;                // when not null: the FrameError
  } cases[] = {
      {"", std::nullopt, nullptr},
      {EncodeFrame("{}") + "rest", "{}", nullptr},
      {std::string("\x02\x00", 2), std::nullopt, "truncated frame header"},
      {std::string(4, '\0'), std::nullopt, "invalid frame length 0"},
      {std::string("\x01\x00\x00\x01", 4), std::nullopt, "invalid frame length 16777217"},
      {std::string("\x05\x00\x00\x00", 4) + "abc", std::nullopt, "truncated frame: unexpected EOF"},
  };
  for (const auto& c : cases) {
    const int fd = PipeWith(c.bytes);
    try {
      EXPECT_EQ(ReadFrame(fd), c.body);
      EXPECT_EQ(c.error, nullptr);
    } catch (const FrameError& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
    ::close(fd);
  }
  EXPECT_EQ(EncodeFrame(std::string(kMaxFrame, 'x')).size(), kMaxFrame + 4);
  for (size_t size : {size_t{0}, kMaxFrame + 1}) {
    try {
      EncodeFrame(std::string(size, 'x'));
      ADD_FAILURE() << size;
    } catch (const FrameError& e) {
      EXPECT_EQ(e.what(), fmt::format("frame of {} bytes is outside the 16 MiB limit", size));
    }
  }
}

TEST(TailTest, KeepsTheLastBytesAndFindsTheLastLine) {
  Tail tail(8);
  tail.Write("0123");
  tail.Write("456789");
  EXPECT_EQ(tail.Data(), "23456789");
  tail.Write(std::string(20, 'z'));
  EXPECT_EQ(tail.Data(), std::string(8, 'z'));
  Tail standard;
  standard.Write(std::string(3000, 'x') + "\nlast\n");
  EXPECT_EQ(standard.Data().size(), 2048u);
  EXPECT_EQ(standard.LastLine(), "last");
  const struct {
    const char* data;
    const char* last;
  } cases[] = {{"", ""}, {"one", "one"}, {"one\ntwo\r\n\n", "two"}, {"a\n\r\n", "a"}, {"\n\n", ""}};
  for (const auto& c : cases) {
    Tail t;
    t.Write(c.data);
    EXPECT_EQ(t.LastLine(), c.last) << c.data;
  }
}

TEST(HelloTest, CheckHelloTable) {
  const std::string v(RequiredLibxml2());
  auto hello = [&](std::string libxml2, std::string compiled, std::string more = "") {
    return R"({"protocol": 1, "capabilities": ["other", "xsd_validate_v1"], "libxml2": ")" +
           libxml2 + R"(", "libxml2_compiled": ")" + compiled +
           R"(", "build": "trevalinor-0.1.38", "parse_options": 4278272)" + more + "}";
  };
  const std::string unexpected =
      "SCL schema validation is not available: the tavrin_xsd helper answered unexpectedly (";
  const std::string version =
      "SCL schema validation is not available: the tavrin_xsd helper "
      "uses libxml2 ";
  const std::string needs =
      ", but Trevalinor needs libxml2 " + v + " for identical results. Reinstall Trevalinor.";
  const struct {
    std::optional<std::string> result;
    std::string build;
    std::string message;  // empty: accepted
  } cases[] = {
      {hello(v, v), "", ""},
      {hello(v, v), "trevalinor-0.1.38", ""},
      {std::nullopt, "", unexpected + "hello: the reply has no result). Reinstall Trevalinor."},
      {"[1]", "", unexpected + "hello: not a JSON object). Reinstall Trevalinor."},
      {R"({"protocol": "1"})", "",
       unexpected + "hello: protocol is not a 64-bit integer). Reinstall Trevalinor."},
      {R"({"capabilities": ["xsd_validate_v1"]})", "",
       unexpected + "protocol 0 without xsd_validate_v1). Reinstall Trevalinor."},
      {R"({"protocol": 2, "capabilities": ["xsd_validate_v1"]})", "",
       unexpected + "protocol 2 without xsd_validate_v1). Reinstall Trevalinor."},
      {R"({"protocol": 1, "capabilities": []})", "",
       unexpected + "protocol 1 without xsd_validate_v1). Reinstall Trevalinor."},
      {hello("2.11.8", v), "", version + "\"2.11.8\"" + needs},
      {hello("2.11.8", "2.11.7"), "", version + "\"2.11.8\"" + needs},
      {hello(v, "2.11.9\\t"), "", version + "\"2.11.9\\t\"" + needs},
      {hello(v, v), "trevalinor-9",
       "SCL schema validation is not available: the tavrin_xsd helper belongs to another "
       "Trevalinor build (\"trevalinor-0.1.38\", expected \"trevalinor-9\"). Reinstall "
       "Trevalinor."},
  };
  for (const auto& c : cases) {
    const auto result = c.result ? Json(*c.result) : std::nullopt;
    if (c.message.empty()) {
      EXPECT_NO_THROW(CheckHello(result, c.build)) << *c.result;
      continue;
    }
    const apperr::Error e = Thrown([&] { CheckHello(result, c.build); });
    EXPECT_EQ(e.kind(), apperr::Kind::kUnavailable);
    EXPECT_EQ(e.message(), c.message) << c.result.value_or("(none)");
  }
}

TEST(OutcomeTest, DecodeOutcomeTable) {
  const std::string unexpected =
      "SCL schema validation is not available: the tavrin_xsd helper answered unexpectedly (";
  std::string many = R"({"status": "invalid", "errors": [)";
  for (int i = 0; i < 101; ++i) many += std::string(i ? "," : "") + R"({"line":1,"message":"m"})";
  many += "]}";
  const struct {
    std::string result;
    std::string inner;  // empty: accepted
  } cases[] = {
      {R"({"phase": "schema", "doctype": false, "status": "valid", "error_count": 1,
           "errors": [{"line": 0, "message": "kept as it is"}]})",
       ""},
      {R"({"phase": "parse", "doctype": true})", ""},
      {R"({"doctype": false, "status": "maybe", "errors": []})", "validate status \"maybe\""},
      {R"({"status": "invalid", "errors": [{"line": 3}]})",
       "validate error without line or message"},
      {R"({"status": "invalid", "errors": [{"message": "m", "line": null}]})",
       "validate error without line or message"},
      {R"({"status": "invalid", "errors": [{"line": "3", "message": "m"}]})",
       "validate: line is not a 64-bit integer"},
      {many, "101 errors, more than 100"},
      {"7", "validate: not a JSON object"},
  };
  for (const auto& c : cases) {
    if (c.inner.empty()) {
      EXPECT_NO_THROW(DecodeOutcome(Json(c.result))) << c.result;
      continue;
    }
    const apperr::Error e = Thrown([&] { DecodeOutcome(Json(c.result)); });
    EXPECT_EQ(e.message(), unexpected + c.inner + "). Reinstall Trevalinor.") << c.result;
  }
  const Outcome valid = DecodeOutcome(Json(cases[0].result));
  EXPECT_EQ(valid.status, "valid");
  ASSERT_EQ(valid.errors.size(), 1u);
  EXPECT_EQ(valid.errors[0].message, "kept as it is");
  EXPECT_TRUE(DecodeOutcome(Json(cases[1].result)).doctype);
  EXPECT_EQ(ErrTimeout(120s).message(),
            "SCL schema validation took longer than 120 seconds and was stopped. Try again; if it "
            "repeats, restart Trevalinor.");
}

// The client in front of the fake worker.
class ClientTest : public ::testing::Test {
 protected:
  ClientConfig MakeConfig(Duration timeout = 20s) {
    ClientConfig config;
    config.path = TRV_FAKE_XSD;
    config.timeout = timeout;
    config.work = &work_;
    return config;
  }
  std::string Log() const { return "log=" + (tmp_ / "requests"); }
  std::string Requests() const { return ReadFile(tmp_ / "requests"); }

  TempFolder tmp_;
  WorkFiles work_{tmp_ / "work"};
  const std::string schema_ = "/schemas/SCL2003/SCL.xsd";
};

TEST_F(ClientTest, OneWorkerServesInOrderAndStopsOnClose) {
  FakeSwitches("errors=2," + Log());
  Client client(MakeConfig());
  for (int i = 0; i < 2; ++i) {
    const Outcome out = client.Validate("<SCL/>", schema_);
    EXPECT_EQ(out.status, "invalid");
    ASSERT_EQ(out.errors.size(), 2u);
    EXPECT_EQ(out.errors[1].line, 2);
    EXPECT_EQ(out.errors[1].message, "error 2");
  }
  EXPECT_EQ(client.StartCount(), 1);
  EXPECT_TRUE(fs::is_empty(tmp_ / "work"));
  client.Close();
  EXPECT_EQ(Requests(), "1 hello\n2 validate\n3 validate\n4 stop\n");
  const apperr::Error e = Thrown([&] { client.Validate("<SCL/>", schema_); });
  EXPECT_EQ(e.message(), "SCL schema validation is not available because Trevalinor is closing.");
  EXPECT_EQ(client.StartCount(), 1);
}

TEST_F(ClientTest, RefusedHelloKillsTheWorkerAndTheNextValidationStartsAnother) {
  const struct {
    std::string switches;
    std::string expected_build;
    std::string message;
  } cases[] = {
      {"libxml2=2.11.8", "",
       "the tavrin_xsd helper uses libxml2 \"2.11.8\", but Trevalinor needs libxml2 " +
           std::string(RequiredLibxml2())},
      {"compiled=2.11.8", "", "the tavrin_xsd helper uses libxml2 \"2.11.8\""},
      {"protocol=2", "", "answered unexpectedly (protocol 2 without xsd_validate_v1)"},
      {"", "trevalinor-0.1.38",
       "belongs to another Trevalinor build (\"trevalinor-test\", expected \"trevalinor-0.1.38\")"},
  };
  for (const auto& c : cases) {
    FakeSwitches(c.switches);
    ClientConfig config = MakeConfig();
    config.expected_build = c.expected_build;
    Client client(config);
    for (int start = 1; start <= 2; ++start) {
      const apperr::Error e = Thrown([&] { client.Validate("<SCL/>", schema_); });
      EXPECT_EQ(e.kind(), apperr::Kind::kUnavailable);
      EXPECT_THAT(e.message(), HasSubstr(c.message)) << c.switches;
      EXPECT_EQ(client.StartCount(), start);
    }
  }
}

TEST_F(ClientTest, WorkerSilentOnHelloIsKilledAfterTheHelloTimeout) {
  FakeSwitches("hang_hello");
  ClientConfig config = MakeConfig();
  config.hello_timeout = 300ms;
  Client client(config);
  for (int start = 1; start <= 2; ++start) {
    const apperr::Error e = Thrown([&] { client.Validate("<SCL/>", schema_); });
    EXPECT_EQ(e.message(),
              "SCL schema validation is not available: the tavrin_xsd helper answered "
              "unexpectedly (no answer to hello). Reinstall Trevalinor.");
    EXPECT_EQ(client.StartCount(), start);
  }
}

TEST_F(ClientTest, WorkerThatBreaksTheProtocolEndsWithTheEndedText) {
  const struct {
    const char* switches;
    std::string reason;
  } cases[] = {
      {"zero_frame", "invalid frame length 0; signal: Killed"},
      {"garbage", "unreadable reply: pyjson:"},
      {"crash", "the helper closed its output; exit status 3; fake: crashed on purpose"},
  };
  for (const auto& c : cases) {
    FakeSwitches(c.switches);
    Client client(MakeConfig());
    const apperr::Error e = Thrown([&] { client.Validate("<SCL/>", schema_); });
    EXPECT_EQ(e.kind(), apperr::Kind::kUnavailable);
    EXPECT_THAT(e.message(), StartsWith(kEndedStart + c.reason)) << c.switches;
    EXPECT_THAT(e.message(), HasSubstr(kEndedEnd));
    // The next validation starts a new worker.
    Thrown([&] { client.Validate("<SCL/>", schema_); });
    EXPECT_EQ(client.StartCount(), 2);
  }
}

TEST_F(ClientTest, TooManyErrorsIsRefusedButTheWorkerStays) {
  FakeSwitches("errors=101");
  Client client(MakeConfig());
  for (int i = 0; i < 2; ++i) {
    const apperr::Error e = Thrown([&] { client.Validate("<SCL/>", schema_); });
    EXPECT_THAT(e.message(), HasSubstr("(101 errors, more than 100)"));
  }
  EXPECT_EQ(client.StartCount(), 1);
}

TEST_F(ClientTest, SlowValidationIsKilledAtTheTimeout) {
  FakeSwitches("slow=20000");
  Client client(MakeConfig(1s));
  const auto start = std::chrono::steady_clock::now();
  const apperr::Error e = Thrown([&] { client.Validate("<SCL/>", schema_); });
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(e.message(), ErrTimeout(1s).message());
  EXPECT_TRUE(fs::is_empty(tmp_ / "work"));
  FakeSwitches("");
  EXPECT_EQ(client.Validate("<SCL/>", schema_).status, "valid");
  EXPECT_EQ(client.StartCount(), 2);
}

TEST_F(ClientTest, MissingOrBrokenProgram) {
  WriteFile(tmp_ / "not-executable", "#!/bin/sh\n");
  ::chmod((tmp_ / "not-executable").c_str(), 0644);
  const std::string missing =
      "SCL schema validation is not available: the tavrin_xsd helper is missing. Reinstall "
      "Trevalinor.";
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {tmp_ / "absent", missing},
      {tmp_.path(), missing},
      {tmp_ / "not-executable",
       "SCL schema validation is not available: the tavrin_xsd helper could not start ("},
  };
  for (const auto& c : cases) {
    ClientConfig config = MakeConfig();
    config.path = c.path;
    Client client(config);
    const apperr::Error e = Thrown([&] { client.Validate("<SCL/>", schema_); });
    EXPECT_THAT(e.message(), StartsWith(c.message)) << c.path;
  }
}

TEST_F(ClientTest, CloseLetsARunningValidationFinish) {
  FakeSwitches("slow=700," + Log());
  Client client(MakeConfig());
  std::optional<Outcome> out;
  std::thread validation([&] { out = client.Validate("<SCL/>", schema_); });
  while (Requests().find("validate") == std::string::npos) std::this_thread::sleep_for(10ms);
  client.Close();
  validation.join();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, "valid");
  EXPECT_EQ(Requests(), "1 hello\n2 validate\n3 stop\n");
}

TEST_F(ClientTest, CloseWithoutWorkerReturnsAtOnce) {
  Client client(MakeConfig());
  client.Close();
  EXPECT_EQ(client.StartCount(), 0);
}

TEST_F(ClientTest, ReplyToAnAbandonedRequestIsDropped) {
  FakeSwitches("slow=500");
  const auto proc = Process::Start(TRV_FAKE_XSD);
  WriteFile(tmp_ / "source.scl", "<SCL/>");
  EXPECT_TRUE(proc->Request(5s, "hello"));
  EXPECT_THROW(proc->Request(50ms, "validate", schema_, tmp_ / "source.scl"), RequestTimeout);
  // The late reply for id 2 finds nobody; id 3 gets its own.
  const auto hello = proc->Request(5s, "hello");
  ASSERT_TRUE(hello);
  EXPECT_TRUE(hello->GetObject()->Has("libxml2"));
  // The worker's refusals reach the caller as they are.
  const apperr::Error e = Thrown([&] { proc->Request(5s, "validate"); });
  EXPECT_EQ(e.message(),
            "SCL schema validation failed in the tavrin_xsd helper: validate needs source_path "
            "and schema_path");
  proc->Stop(3s);
  EXPECT_TRUE(proc->Done());
  EXPECT_EQ(proc->Ended().message(), kEndedStart + "the helper closed its output" + kEndedEnd);
  EXPECT_THAT(Thrown([&] { proc->Request(5s, "hello"); }).message(), StartsWith(kEndedStart));
}

}  // namespace
}  // namespace store::xsd::detail
