#include "tavrin_goose/ipc.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "framechannel/frame_channel.h"

namespace tavrin_goose {
namespace {

using nlohmann::json;

TEST(Arguments, KeysIgnoreCaseAndTheExactKeyWins) {
  const json r = json::parse(R"({"PORT": 5, "Share": true, "port": 7, "Choice": "stop",
                                 "adapter_GUID": "{x}", "n": null})");
  EXPECT_EQ(IntArg(r, "port"), 7);
  EXPECT_TRUE(BoolArg(r, "share"));
  EXPECT_EQ(TextArg(r, "choice"), "stop");
  EXPECT_EQ(TextArg(r, "adapter_guid"), "{x}");
  EXPECT_EQ(IntArg(r, "n", 9), 9) << "null keeps the default";
  EXPECT_EQ(IntArg(r, "missing", 3), 3);
  EXPECT_FALSE(BoolArg(r, "confirm_real"));
  EXPECT_EQ(FindKey(json::parse(R"({"params": {"port": 1}})"), "port"), nullptr);
}

TEST(Arguments, TypesAreStrict) {
  struct Case {
    std::string body;
    std::function<void(const json&)> read;
  };
  const Case cases[] = {
      {R"({"port": 1.0})", [](const json& r) { IntArg(r, "port"); }},
      {R"({"port": "1"})", [](const json& r) { IntArg(r, "port"); }},
      {R"({"port": 18446744073709551615})", [](const json& r) { IntArg(r, "port"); }},
      {R"({"share": 1})", [](const json& r) { BoolArg(r, "share"); }},
      {R"({"choice": 1})", [](const json& r) { TextArg(r, "choice"); }},
      {R"({"refs": "a"})", [](const json& r) { TextListArg(r, "refs"); }},
      {R"({"refs": ["a", 2]})", [](const json& r) { TextListArg(r, "refs"); }},
  };
  for (const Case& c : cases) {
    EXPECT_THROW(c.read(json::parse(c.body)), std::runtime_error) << c.body;
  }
  EXPECT_EQ(TextListArg(json::parse(R"({"refs": ["a", null]})"), "refs"),
            (std::vector<std::string>{"a", ""}));
  try {
    IntArg(json::parse(R"({"port": 1.5})"), "port");
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "\"port\" must be an integer, not a fraction");
  }
}

TEST(DecodeRequest, RefusesWhatCannotBeARequest) {
  const auto decode = [](const std::string& text) {
    return DecodeRequest(std::vector<uint8_t>(text.begin(), text.end()));
  };
  EXPECT_EQ(decode("null").op, "");
  const Request r = decode(R"({"Version": 1, "ID": "ab", "op": "hello", "x": 2})");
  EXPECT_EQ(r.version, 1);
  EXPECT_EQ(r.id, "ab");
  EXPECT_EQ(r.op, "hello");
  for (const char* bad : {"[]", "\"x\"", "{", R"({"id": 5})", R"({"op": true})",
                          R"({"version": 1.0})", R"({"version": "1"})", "{} {}"}) {
    EXPECT_THROW(decode(bad), std::runtime_error) << bad;
  }
}

TEST(Dispatch, ErrorTextsOfTheEnvelope) {
  Handlers handlers;
  handlers["ok"] = [](const json&) { return json(1); };
  handlers["fails"] = [](const json&) -> json { throw std::runtime_error("plain failure"); };
  handlers["breaks"] = [](const json&) -> json { return json::parse("{").at("x"); };
  const auto run = [&](int64_t version, const std::string& op) {
    try {
      return Dispatch({version, "1", op, json::object()}, handlers).dump();
    } catch (const std::runtime_error& e) {
      return std::string("error: ") + e.what();
    }
  };
  EXPECT_EQ(run(1, "ok"), "1");
  EXPECT_EQ(run(2, "ok"), "error: protocol version must be 1");
  EXPECT_EQ(run(0, "ok"), "error: protocol version must be 1");
  EXPECT_EQ(run(1, "Ok"), "error: unknown operation Ok");
  EXPECT_EQ(run(1, ""), "error: unknown operation ");
  EXPECT_EQ(run(1, "fails"), "error: plain failure");
  EXPECT_EQ(run(1, "breaks").rfind("error: internal error in breaks: ", 0), 0u);
}

// Serve over pipes: what it returns and writes for each input.
TEST(Serve, EndsAsTheInputTellsIt) {
  std::signal(SIGPIPE, SIG_IGN);
  const auto frame = [](const std::string& body) {
    return framechannel::EncodeFrame(json::parse(body));
  };
  const std::string length5("\x05\x00\x00\x00", 4);
  struct Case {
    std::string name;
    std::string input;
    std::string result;
    size_t replies;
  };
  const Case cases[] = {
      {"end of input", frame(R"({"version":1,"id":"a","op":"ping"})"), "", 1},
      {"end after a length", length5, "", 0},
      {"cut length", std::string("\x05\x00", 2), "unexpected EOF", 0},
      {"cut body", length5 + "{}", "unexpected EOF", 0},
      {"length 0", std::string(4, '\0'), "invalid frame length", 0},
      {"numeric id", frame(R"({"version":1,"id":7,"op":"ping"})"), "*", 0},
      {"stop without version", frame(R"({"id":"s","op":"stop"})") + frame(R"({"op":"ping"})"), "",
       1},
      {"errors go on",
       frame(R"({"id":"v","op":"ping","version":2})") + frame(R"({"op":"x","version":1})"), "", 2},
  };
  for (const Case& c : cases) {
    int in[2], out[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    ASSERT_EQ(::write(in[1], c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
    ::close(in[1]);
    framechannel::FrameFdWriter writer(out[1]);
    Handlers handlers;
    handlers["ping"] = [](const json&) { return json("pong"); };
    int stops = 0;
    const std::string result = Serve(in[0], writer, handlers, [&] { ++stops; });
    ::close(out[1]);
    if (c.result == "*") {
      EXPECT_FALSE(result.empty()) << c.name;
    } else {
      EXPECT_EQ(result, c.result) << c.name;
    }
    EXPECT_EQ(stops, 1) << c.name;
    std::vector<uint8_t> body;
    size_t replies = 0;
    while (framechannel::ReadFrameBody(out[0], body) == framechannel::FrameRead::kFrame) ++replies;
    EXPECT_EQ(replies, c.replies) << c.name;
    ::close(in[0]);
    ::close(out[0]);
  }
}

}  // namespace
}  // namespace tavrin_goose
