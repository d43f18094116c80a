// The gateway's request loop with a fake protocol server: the envelope, the operations and the
// ways the worker ends.
#include "tavrin_gateway/worker.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavrin_gateway {
namespace {

using nlohmann::json;

struct FakeLog {
  std::vector<std::string> calls;
};

class FakeServer : public ProtocolServer {
 public:
  FakeServer(FakeLog& log, std::string name) : log_(log), name_(std::move(name)) {}
  ~FakeServer() override { log_.calls.push_back(name_ + " destroyed"); }
  json Start(const json& settings) override {
    log_.calls.push_back(name_ + " start " + settings.dump());
    if (settings.value("fail", false)) throw std::runtime_error("Could not listen");
    return json{{"protocol", name_}};
  }
  void ValuesChanged(const std::vector<GatewayPoint>& points) override {
    std::string ids;
    for (const auto& p : points) ids += p.id + ",";
    log_.calls.push_back(name_ + " changed " + ids);
  }
  void Stop() override { log_.calls.push_back(name_ + " stop"); }

 private:
  FakeLog& log_;
  std::string name_;
};

ServerFactories Fakes(FakeLog& log) {
  ServerFactories f;
  for (const char* name : {"modbus", "dnp3"}) {
    f[name] = [&log, name](PointTable&, CommandRouter&) {
      return std::make_unique<FakeServer>(log, name);
    };
  }
  return f;
}

struct Session {
  FakeLog log;
  std::vector<json> frames;
  Worker worker{[this](const json& f) { frames.push_back(f); }, Fakes(log)};
  std::string Send(const std::string& text) {
    frames.clear();
    worker.Handle(json::parse(text));
    return frames.empty() ? "" : frames.back().dump();
  }
};

TEST(GatewayWorkerTest, EnvelopeAndOperations) {
  Session s;
  struct Case {
    const char* request;
    const char* reply;
  };
  const Case cases[] = {
      {R"({"version":1,"id":"h","op":"hello"})",
       R"({"id":"h","ok":true,"result":{"capabilities":["gateway_modbus","gateway_dnp3","commands_via_backend","typed_commands"]}})"},
      {R"({"version":2,"id":"v","op":"stop"})",
       R"({"error":"Protocol version must be 1","id":"v","ok":false})"},
      {R"({"version":1,"op":"halt"})", R"({"id":"","ok":true,"result":true})"},
      {R"({"version":1,"id":"o","op":"Start"})",
       R"({"error":"Unknown operation Start","id":"o","ok":false})"},
      {R"({"version":1,"id":"o"})",
       R"({"error":"[json.exception.out_of_range.403] key 'op' not found","id":"o","ok":false})"},
      {R"({"version":1,"id":"o","op":5})",
       R"({"error":"[json.exception.type_error.302] type must be string, but is number","id":"o","ok":false})"},
      {R"({"version":1,"id":"u","op":"update","values":[{"id":"x","value":1}]})",
       R"({"id":"u","ok":true,"result":{"changed":0}})"},
      {R"({"version":1,"id":"c","op":"command_result","token":"cmd-7"})",
       R"({"id":"c","ok":true,"result":true})"},
      {R"({"version":1,"id":"p","op":"start","protocol":"MODBUS","points":[]})",
       R"({"error":"Unknown gateway protocol","id":"p","ok":false})"},
      {R"({"version":1,"id":"p","op":"start","protocol":"iec104","points":[]})",
       R"({"error":"Unknown gateway protocol","id":"p","ok":false})"},
      {R"({"version":1,"id":"p","op":"start","protocol":"modbus"})",
       R"({"error":"[json.exception.out_of_range.403] key 'points' not found","id":"p","ok":false})"},
      {R"({"version":1,"id":"s","op":"start","protocol":"modbus","points":[],"settings":{"fail":true}})",
       R"({"error":"Could not listen","id":"s","ok":false})"},
      {R"({"version":1,"id":"s","op":"start","protocol":"modbus","points":[{"id":"a","kind":"single","address":1}]})",
       R"({"id":"s","ok":true,"result":{"protocol":"modbus"}})"},
      {R"({"version":1,"id":"s","op":"start","protocol":"dnp3","points":[]})",
       R"({"error":"The gateway is already running","id":"s","ok":false})"},
      {R"({"version":1,"id":"u","op":"update","values":[{"id":"a","value":1},{"id":"a","value":1}]})",
       R"({"id":"u","ok":true,"result":{"changed":1}})"},
      {R"({"version":1,"id":"x","op":"halt"})", R"({"id":"x","ok":true,"result":true})"},
      {R"({"version":1,"id":"s","op":"start","protocol":"dnp3","points":[]})",
       R"({"id":"s","ok":true,"result":{"protocol":"dnp3"}})"},
      {R"({"version":1,"id":"z","op":"stop"})", R"({"id":"z","ok":true})"},
  };
  for (const Case& c : cases) EXPECT_EQ(s.Send(c.request), c.reply) << c.request;
  EXPECT_EQ(s.log.calls,
            (std::vector<std::string>{"modbus start {\"fail\":true}", "modbus destroyed",
                                      "modbus start {}", "modbus changed a,", "modbus stop",
                                      "modbus destroyed", "dnp3 start {}", "dnp3 stop"}));
}

TEST(GatewayWorkerTest, FaultyPointsKeepTheTableAndNoServerStarts) {
  Session s;
  s.Send(
      R"({"version":1,"id":"1","op":"start","protocol":"modbus","points":[{"id":"a","kind":"single","address":1}]})");
  s.Send(R"({"version":1,"id":"2","op":"halt"})");
  EXPECT_EQ(
      s.Send(
          R"({"version":1,"id":"3","op":"start","protocol":"modbus","points":[{"id":"b","kind":"single","address":1},{"id":"c","kind":"single","address":1}]})"),
      R"j({"error":"Two points use address 1 (single)","id":"3","ok":false})j");
  EXPECT_EQ(s.Send(R"({"version":1,"id":"4","op":"update","values":[{"id":"a","value":1}]})"),
            R"({"id":"4","ok":true,"result":{"changed":1}})");
  EXPECT_EQ(
      s.Send(R"({"version":1,"id":"5","op":"start","protocol":"modbus","points":[5]})"),
      R"({"error":"[json.exception.type_error.304] cannot use at() with number","id":"5","ok":false})");
}

int RunLoop(std::deque<json> requests, bool fail_at_end, std::string* errors) {
  std::vector<json> frames;
  std::FILE* err = std::tmpfile();
  const int status = RunWorker(
      [&](json& out) {
        if (requests.empty()) {
          if (fail_at_end) throw std::runtime_error("Invalid frame length");
          return false;
        }
        out = requests.front();
        requests.pop_front();
        return true;
      },
      [&](const json& f) { frames.push_back(f); }, err, ServerFactories{});
  std::rewind(err);
  char buffer[256] = {};
  *errors = std::fgets(buffer, sizeof buffer, err) ? buffer : "";
  std::fclose(err);
  return status;
}

TEST(GatewayWorkerTest, WaysToEnd) {
  std::string errors;
  EXPECT_EQ(RunLoop({}, false, &errors), 0);
  EXPECT_EQ(errors, "");
  EXPECT_EQ(
      RunLoop({json{{"version", 1}, {"id", "a"}, {"op", "stop"}}, json::array()}, false, &errors),
      0);
  EXPECT_EQ(RunLoop({}, true, &errors), 1);
  EXPECT_EQ(errors, "Invalid frame length\n");
  EXPECT_EQ(RunLoop({json::array()}, false, &errors), 1);
  EXPECT_EQ(errors, "[json.exception.type_error.306] cannot use value() with array\n");
  EXPECT_EQ(RunLoop({json{{"version", 1}, {"id", 5}, {"op", "hello"}}}, false, &errors), 1);
  EXPECT_EQ(errors, "[json.exception.type_error.302] type must be string, but is number\n");
}

}  // namespace
}  // namespace tavrin_gateway
