// The master's request loop with a fake client: the envelope, one link at a time, the probe
// thread and the ways the worker ends.
#include "tavrin_master/worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tavrin_master {
namespace {

using nlohmann::json;

class FakeClient : public ProtocolClient {
 public:
  explicit FakeClient(const Events& events) : events_(events) {}
  json Connect(const json& settings) override {
    events_.EmitLink("connecting", "Connecting to fake");
    if (settings.value("fail", false)) throw std::runtime_error("No answer from fake");
    return json{{"host", "fake"}};
  }
  json Interrogate(const json&) override { return "interrogated"; }
  json Command(const json& r) override { return r.at("value"); }
  json Probe(const json& r) override {
    if (r.value("forever", false)) {
      while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return json{{"stopped", true}};
    }
    return ProtocolClient::Probe(r);
  }
  void StopProbe() override { stop_ = true; }
  void Disconnect() override { events_.EmitLink("closed", "Disconnected by you"); }

 private:
  const Events& events_;
  std::atomic<bool> stop_{false};
};

class PlainClient : public FakeClient {
  using FakeClient::FakeClient;
  json Probe(const json& r) override { return ProtocolClient::Probe(r); }
};

ClientFactories Fakes() {
  return {{"modbus", [](const Events& e) { return std::make_unique<FakeClient>(e); }},
          {"iec104", [](const Events& e) { return std::make_unique<PlainClient>(e); }}};
}

struct Session {
  std::mutex mu;
  std::vector<json> frames;
  Worker worker{[this](const json& f) {
                  std::lock_guard lock(mu);
                  frames.push_back(f);
                },
                Fakes()};
  std::vector<std::string> Send(const std::string& text) {
    {
      std::lock_guard lock(mu);
      frames.clear();
    }
    worker.Handle(json::parse(text));
    return Dumps();
  }
  std::vector<std::string> Dumps() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const json& f : frames) out.push_back(f.dump());
    return out;
  }
};

using Lines = std::vector<std::string>;

TEST(MasterWorkerTest, EnvelopeAndOneLinkAtATime) {
  Session s;
  struct Case {
    const char* request;
    Lines frames;
  };
  const Case cases[] = {
      {R"({"version":1,"id":"h","op":"hello"})",
       {R"({"id":"h","ok":true,"result":{"capabilities":["master_iec104","master_modbus"]}})"}},
      {R"({"op":"hello"})", {R"({"error":"Protocol version must be 1","id":"","ok":false})"}},
      {R"({"version":1,"id":"a"})",
       {R"({"error":"[json.exception.out_of_range.403] key 'op' not found","id":"a","ok":false})"}},
      {R"({"version":1,"id":"a","op":"scan"})",
       {R"({"error":"Unknown operation scan","id":"a","ok":false})"}},
      {R"({"version":1,"id":"p","op":"poll"})",
       {R"({"error":"Not connected to the device; press Connect first","id":"p","ok":false})"}},
      {R"({"version":1,"id":"p","op":"probe"})",
       {R"({"error":"Not connected to the device; press Connect first","id":"p","ok":false})"}},
      {R"({"version":1,"id":"d","op":"disconnect"})", {R"({"id":"d","ok":true,"result":true})"}},
      {R"({"version":1,"id":"d","op":"probe_stop"})", {R"({"id":"d","ok":true,"result":true})"}},
      {R"({"version":1,"id":"c","op":"connect","protocol":"iec101","settings":{}})",
       {R"({"error":"This protocol is not available as master yet","id":"c","ok":false})"}},
      {R"({"version":1,"id":"c","op":"connect","protocol":"modbus","settings":{"fail":true}})",
       {R"({"event":"master_link","reason":"Connecting to fake","state":"connecting"})",
        R"({"error":"No answer from fake","id":"c","ok":false})"}},
      {R"({"version":1,"id":"c","op":"connect","protocol":"modbus"})",
       {R"({"error":"[json.exception.out_of_range.403] key 'settings' not found","id":"c","ok":false})"}},
      {R"({"version":1,"id":"c","op":"connect","protocol":"modbus","settings":{}})",
       {R"({"event":"master_link","reason":"Connecting to fake","state":"connecting"})",
        R"({"id":"c","ok":true,"result":{"host":"fake"}})"}},
      {R"({"version":1,"id":"c","op":"connect","protocol":"iec104","settings":{}})",
       {R"({"error":"Already connected; disconnect first","id":"c","ok":false})"}},
      {R"({"version":1,"id":"x","op":"command","value":5})",
       {R"({"id":"x","ok":true,"result":5})"}},
      {R"({"version":1,"id":"d","op":"disconnect"})",
       {R"({"event":"master_link","reason":"Disconnected by you","state":"closed"})",
        R"({"id":"d","ok":true,"result":true})"}},
      {R"({"version":1,"id":"c","op":"connect","protocol":"iec104","settings":{}})",
       {R"({"event":"master_link","reason":"Connecting to fake","state":"connecting"})",
        R"({"id":"c","ok":true,"result":{"host":"fake"}})"}},
  };
  for (const Case& c : cases) EXPECT_EQ(s.Send(c.request), c.frames) << c.request;
  // The default refusal of a client without a register finding arrives from the probe thread,
  // perhaps before the stop is handed over: the stop goes in without clearing what came since
  // the probe, and the stop joins the probe before it ends the link, so the order is fixed.
  s.Send(R"({"version":1,"id":"q","op":"probe"})");
  s.worker.Handle(json::parse(R"({"version":1,"id":"z","op":"stop"})"));
  EXPECT_EQ(s.Dumps(),
            (Lines{R"({"error":"Finding registers is for Modbus TCP only","id":"q","ok":false})",
                   R"({"event":"master_link","reason":"Disconnected by you","state":"closed"})",
                   R"({"id":"z","ok":true})"}));
}

TEST(MasterWorkerTest, StopEndsARunningProbeFirst) {
  Session s;
  s.Send(R"({"version":1,"id":"c","op":"connect","protocol":"modbus","settings":{}})");
  s.Send(R"({"version":1,"id":"p","op":"probe","forever":true})");
  EXPECT_EQ(s.Send(R"({"version":1,"id":"z","op":"stop"})"),
            (Lines{R"({"id":"p","ok":true,"result":{"stopped":true}})",
                   R"({"event":"master_link","reason":"Disconnected by you","state":"closed"})",
                   R"({"id":"z","ok":true})"}));
}

int RunLoop(std::deque<json> requests, bool fail_at_end, std::string* errors) {
  std::FILE* err = std::tmpfile();
  const int status = RunWorker(
      [&](json& out) {
        if (requests.empty()) {
          if (fail_at_end) throw std::runtime_error("Truncated frame");
          return false;
        }
        out = requests.front();
        requests.pop_front();
        return true;
      },
      [](const json&) {}, err, Fakes());
  std::rewind(err);
  char buffer[256] = {};
  *errors = std::fgets(buffer, sizeof buffer, err) ? buffer : "";
  std::fclose(err);
  return status;
}

TEST(MasterWorkerTest, WaysToEnd) {
  std::string errors;
  EXPECT_EQ(RunLoop({json{{"version", 1},
                          {"op", "connect"},
                          {"protocol", "modbus"},
                          {"settings", json::object()}}},
                    false, &errors),
            0);
  EXPECT_EQ(errors, "");
  EXPECT_EQ(RunLoop({}, true, &errors), 1);
  EXPECT_EQ(errors, "Truncated frame\n");
  EXPECT_EQ(RunLoop({json::array({1})}, false, &errors), 1);
  EXPECT_EQ(errors, "[json.exception.type_error.306] cannot use value() with array\n");
}

}  // namespace
}  // namespace tavrin_master
