// The live worker: its request loop over real frames, and its operations against a served model
// (the IED server in process) and against scripted MMS servers for the faults.
#include "tavrin_live/worker.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framechannel/frame_channel.h"
#include "iec61850/client/explorer.h"
#include "iec61850/client/testing/scripted_controls.h"
#include "iec61850/model_reader.h"
#include "iec61850/report_format.h"
#include "iec61850/server_test_util.h"
#include "mms/client/scripted_server.h"
#include "netio/socket.h"
#include "tavrin_live/values.h"
// The forked-child measure of memory growth that the engine's tests use: a header of its own,
// with nothing of the engine in it.
#include "../../src/base/test_peak.h"

namespace tavrin_live {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Every frame the worker writes, replies and events alike, in order.
class Frames {
 public:
  framechannel::FrameSink sink() {
    return [this](const json& frame) {
      std::lock_guard lock(mu_);
      frames_.push_back(frame);
      cv_.notify_all();
    };
  }
  std::vector<json> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(frames_, {});
  }
  // Waits for an event that `match` accepts and takes everything up to it. Every caller expects
  // the event, so the wait only bounds a failure: it leaves room for a slow machine, where the
  // largest report here takes over ten seconds to arrive under the sanitizers beside busy loops.
  std::vector<json> TakeUntil(const std::function<bool(const json&)>& match) {
    std::unique_lock lock(mu_);
    std::vector<json> taken;
    cv_.wait_for(lock, 120s, [&] {
      for (const json& f : frames_) {
        if (match(f)) return true;
      }
      return false;
    });
    while (!frames_.empty()) {
      taken.push_back(frames_.front());
      frames_.erase(frames_.begin());
      if (match(taken.back())) break;
    }
    return taken;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<json> frames_;
};

// ---- the request loop, over frames read from a pipe

struct LoopRun {
  int status = -1;
  std::vector<std::string> frames;
  std::string errors;
};

LoopRun RunOver(const std::string& input) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  if (write(fds[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
    throw std::runtime_error("write");
  }
  close(fds[1]);
  framechannel::FrameReader reader(fds[0]);
  LoopRun run;
  char* error_text = nullptr;
  size_t error_size = 0;
  std::FILE* errors = open_memstream(&error_text, &error_size);
  run.status = RunWorker([&](json& value) { return reader.ReadFrame(value); },
                         [&](const json& frame) { run.frames.push_back(frame.dump()); }, errors);
  std::fclose(errors);
  run.errors.assign(error_text, error_size);
  std::free(error_text);
  close(fds[0]);
  return run;
}

std::string Frame(const std::string& text) { return framechannel::EncodeFrame(json::parse(text)); }

TEST(LiveLoop, EnvelopeOperationsAndEnds) {
  const std::string hello =
      R"({"id":"7","ok":true,"result":{"capabilities":["live_discover","live_reports",)"
      R"("live_poll","goose_listen","goose_inbox","sv_listen","read_only_client","explore",)"
      R"("identify"]}})";
  const std::string stop = Frame(R"({"version":1,"id":"s","op":"stop"})");
  const std::string stopped = R"({"id":"s","ok":true})";
  const std::string body = Frame(R"({"version":1,"id":"x","op":"hello"})");
  struct Case {
    const char* what;
    std::string input;
    int status;
    std::vector<std::string> frames;
    std::string errors;
  };
  const Case cases[] = {
      {"no input", "", 0, {}, ""},
      {"hello", Frame(R"({"version":1,"id":"7","op":"hello","x":[1]})"), 0, {hello}, ""},
      {"no id, the boolean version",
       Frame(R"({"version":true,"op":"goose_stop"})"),
       0,
       {R"({"id":"","ok":true,"result":true})"},
       ""},
      {"device-free operations",
       Frame(R"({"version":1,"id":"a","op":"sv_stop"})") +
           Frame(R"({"version":1,"id":"b","op":"disconnect"})") +
           Frame(R"({"version":1,"id":"c","op":"disconnect"})") +
           Frame(R"({"version":1,"id":"d","op":"rcb_release","rcb":"X/LLN0.RP.a"})") +
           Frame(R"({"version":1,"id":"e","op":"sv_start","adapter_guid":"","streams":[]})"),
       0,
       {R"({"id":"a","ok":true,"result":true})", R"({"id":"b","ok":true,"result":true})",
        R"({"id":"c","ok":true,"result":true})",
        R"({"id":"d","ok":true,"result":{"released":false}})",
        R"({"error":"The selected network adapter is not visible to libpcap","id":"e","ok":false})"},
       ""},
      {"refusals keep the loop going",
       Frame(R"({"op":"stop","id":"9"})") + Frame(R"({"version":"1","id":"v","op":"hello"})") +
           Frame(R"({"version":1,"id":"u","op":"Stop"})") + Frame(R"({"version":1,"id":"o"})") +
           Frame(R"({"version":1,"id":"r","op":"read","refs":[]})") +
           Frame(R"({"version":1,"id":"q","op":"rcb_status","rcbs":[]})") +
           Frame(R"({"version":1,"id":"c","op":"connect"})") + stop,
       0,
       {R"({"error":"Protocol version must be 1","id":"9","ok":false})",
        R"({"error":"[json.exception.type_error.302] type must be number, but is string","id":"v","ok":false})",
        R"({"error":"Unknown operation Stop","id":"u","ok":false})",
        R"({"error":"[json.exception.out_of_range.403] key 'op' not found","id":"o","ok":false})",
        R"({"error":"Not connected","id":"r","ok":false})",
        R"({"error":"Not connected","id":"q","ok":false})",
        R"({"error":"[json.exception.out_of_range.403] key 'ip' not found","id":"c","ok":false})",
        stopped},
       ""},
      {"nothing after stop is read", stop + body + "garbage", 0, {stopped}, ""},
      {"input ends inside the length",
       body + std::string("\x05\x00", 2),
       0,
       {R"({"id":"x","ok":true,"result":{"capabilities":["live_discover","live_reports","live_poll","goose_listen","goose_inbox","sv_listen","read_only_client","explore","identify"]}})"},
       ""},
      {"input ends inside a body", body.substr(0, body.size() - 3), 1, {}, "Truncated frame\n"},
      {"zero length", std::string(4, '\0'), 1, {}, "Invalid frame length\n"},
      {"a numeric id",
       Frame(R"({"version":1,"id":7,"op":"hello"})"),
       1,
       {},
       "[json.exception.type_error.302] type must be string, but is number\n"},
      {"an array",
       Frame(R"([1,2])"),
       1,
       {},
       "[json.exception.type_error.306] cannot use value() with array\n"},
  };
  for (const Case& c : cases) {
    const LoopRun run = RunOver(c.input);
    EXPECT_EQ(run.status, c.status) << c.what;
    EXPECT_EQ(run.frames, c.frames) << c.what;
    EXPECT_EQ(run.errors, c.errors) << c.what;
  }
}

// ---- against the served model

class LiveDevice : public ::testing::Test {
 protected:
  LiveDevice()
      : ied(iec61850::ReadModel(iec61850::client::testing::ScriptedModelText()),
            iec61850::IedServerOptions{}) {}

  // The reply to one request (the events before it stay in `frames`).
  json Call(Worker& w, const std::string& op, json args = json::object()) {
    args["version"] = 1;
    args["id"] = op;
    args["op"] = op;
    w.Handle(args);
    std::vector<json> all = frames.Take();
    json reply;
    for (json& f : all) {
      if (f.contains("id")) {
        reply = std::move(f);
      } else {
        events.push_back(std::move(f));
      }
    }
    return reply;
  }
  json Connect(Worker& w, json extra = json::object()) {
    extra["ip"] = "127.0.0.1";
    extra["port"] = ied.port();
    return Call(w, "connect", extra);
  }
  std::vector<std::string> States() {
    std::vector<std::string> states;
    for (const json& e : std::exchange(events, {})) {
      if (e["event"] == "live_connection") states.push_back(e["state"]);
    }
    return states;
  }

  iec61850::testing::IedRunner ied;
  Frames frames;
  std::vector<json> events;
  Worker worker{frames.sink()};
};

using Strings = std::vector<std::string>;

TEST_F(LiveDevice, ConnectAndDisconnect) {
  EXPECT_EQ(Call(worker, "connect", {{"ip", "127.0.0.1"}, {"port", "102"}})["error"],
            "[json.exception.type_error.302] type must be number, but is string");
  EXPECT_EQ(Connect(worker)["result"],
            json::parse(R"({"connected": true, "ip": "127.0.0.1", "port": )" +
                        std::to_string(ied.port()) + "}"));
  EXPECT_EQ(States(), (Strings{"connecting", "connected"}));
  EXPECT_EQ(Call(worker, "connect", {{"ip", "127.0.0.9"}})["error"], "Already connected");
  EXPECT_EQ(Call(worker, "disconnect")["result"], true);
  EXPECT_EQ(States(), (Strings{"closing", "closed"}));
  EXPECT_EQ(Call(worker, "disconnect")["result"], true);
  EXPECT_EQ(States(), Strings{});
  EXPECT_EQ(Connect(worker)["ok"], true);
}

TEST_F(LiveDevice, ReadsByReference) {
  Connect(worker);
  const std::string long_device(65, 'L');
  json refs = json::array({
      {{"ref", "P1CTRL/GGIO1.SPCSO1.stVal"}, {"fc", "ST"}},
      {{"ref", "P1CTRL/MMXU1.TotW"}, {"fc", "MX"}},
      {{"ref", "P1CTRL/MMXU1.TotW.mag.f"}, {"fc", "MXextra"}},
      {{"ref", "P1CTRL/GGIO1.SPCSO1.stVal"}, {"fc", "st"}},
      {{"ref", "P1CTRL/GGIO1$ST$SPCSO1$stVal"}, {"fc", "none"}},
      {{"ref", "GGIO1.SPCSO1.stVal"}, {"fc", "ST"}},
      {{"ref", long_device + "/LLN0.Mod.stVal"}, {"fc", "ST"}},
      {{"ref", "P1CTRL/" + std::string(63, 'x')}, {"fc", "ST"}},
      {{"ref", "P1CTRL/GGIO1.Nothing.stVal"}, {"fc", "ST"}},
  });
  const json values = Call(worker, "read", {{"refs", refs}})["result"]["values"];
  ASSERT_EQ(values.size(), refs.size());
  EXPECT_EQ(values[0], json::parse(R"({"ref": "P1CTRL/GGIO1.SPCSO1.stVal", "value": false})"));
  EXPECT_EQ(values[1]["structure"]["P1CTRL/MMXU1.TotW#0#0"], 1.5);
  EXPECT_EQ(values[2]["value"], 1.5);
  // Without a constraint the text after "/" is the MMS name as it is.
  EXPECT_EQ(values[3]["error"], "access_error");
  EXPECT_EQ(values[4], json::parse(R"({"ref": "P1CTRL/GGIO1$ST$SPCSO1$stVal", "value": false})"));
  EXPECT_EQ(values[5]["error"], 12);
  EXPECT_EQ(values[6]["error"], 12);
  EXPECT_EQ(values[7]["error"], 12);
  EXPECT_EQ(values[8]["error"], "access_error");
  EXPECT_EQ(values[8]["access_error"], 10);

  struct Refusal {
    json refs;
    std::string error;
  };
  const Refusal refusals[] = {
      {json::array({{{"ref", "P1CTRL/LLN0.Mod.stVal"}, {"fc", "ST"}}, {{"ref", "X/Y"}}}),
       "[json.exception.out_of_range.403] key 'fc' not found"},
      {json::array({"P1CTRL/LLN0.Mod.stVal"}),
       "[json.exception.type_error.304] cannot use at() with string"},
      {json::array({{{"ref", 1}, {"fc", "ST"}}}),
       "[json.exception.type_error.302] type must be string, but is number"},
      {json(std::vector<json>(2001, json{{"ref", "P1CTRL/LLN0.Mod.stVal"}, {"fc", "ST"}})),
       "At most 2000 references per read"},
  };
  for (const Refusal& r : refusals) {
    EXPECT_EQ(Call(worker, "read", {{"refs", r.refs}})["error"], r.error) << r.refs.dump();
  }
  EXPECT_EQ(Call(worker, "read", {{"refs", nullptr}})["result"], json::parse(R"({"values":[]})"));
  const json object_refs = {{"b", {{"ref", "P1CTRL/MMXU1.TotW.mag.f"}, {"fc", "MX"}}},
                            {"a", {{"ref", "P1CTRL/LLN0.Mod.stVal"}, {"fc", "ST"}}}};
  const json by_key = Call(worker, "read", {{"refs", object_refs}})["result"]["values"];
  ASSERT_EQ(by_key.size(), 2u);
  EXPECT_EQ(by_key[0]["ref"], "P1CTRL/LLN0.Mod.stVal");
  const json many(std::vector<json>(2000, json{{"ref", "P1CTRL/LLN0.Mod.stVal"}, {"fc", "ST"}}));
  EXPECT_EQ(Call(worker, "read", {{"refs", many}})["result"]["values"].size(), 2000u);
}

TEST_F(LiveDevice, ExploreAndIdentify) {
  EXPECT_EQ(Call(worker, "discover")["error"], "Not connected");
  Connect(worker);
  EXPECT_EQ(Call(worker, "explore")["result"], json::parse(R"({"names": ["P1CTRL"]})"));
  EXPECT_EQ(Call(worker, "explore", {{"node", ""}, {"device", "P1CTRL"}})["result"]["names"],
            json({"GGIO1", "LLN0", "MMXU1"}));
  EXPECT_EQ(Call(worker, "explore", {{"node", "P1CTRL/MMXU1"}})["result"]["objects"],
            json({"TotW"}));
  const json model = Call(worker, "discover")["result"];
  EXPECT_EQ(model["ok"], true);
  EXPECT_EQ(model["devices"][0]["nodes"].size(), 3u);
  States();

  const json identity =
      Call(worker, "identify", {{"ip", "127.0.0.1"}, {"port", ied.port()}})["result"];
  EXPECT_EQ(identity["identified"], true);
  EXPECT_EQ(identity["devices"], json({"P1CTRL"}));
  EXPECT_TRUE(identity["vendor"].is_string());
  EXPECT_GE(identity["connect_ms"].get<int64_t>(), 0);
  EXPECT_EQ(States(), Strings{}) << "identify leaves the worker's association alone";
  EXPECT_EQ(Call(worker, "read",
                 {{"refs", json::array({{{"ref", "P1CTRL/LLN0.Mod.stVal"},
                                         {"fc", "ST"}}})}})["result"]["values"][0]["value"],
            1);

  auto unused = netio::TcpListener::Listen(netio::ParseEndpoint("127.0.0.1", 0));
  const uint16_t closed_port = unused.local().port();
  unused.Close();
  EXPECT_EQ(
      Call(worker, "identify", {{"ip", "127.0.0.1"}, {"port", closed_port}})["result"],
      json::parse(
          R"({"identified": false, "ip": "127.0.0.1", "port": )" + std::to_string(closed_port) +
          R"j(, "reason": "no IEC 61850 association (MMS error 5: connection-rejected (cannot connect to 127.0.0.1:)j" +
          std::to_string(closed_port) + R"j(: Connection refused))"})j"));
  EXPECT_EQ(Call(worker, "identify", {{"port", 1}})["error"],
            "[json.exception.out_of_range.403] key 'ip' not found");
}

TEST(LiveBlocks, FreeOrBusy) {
  using mms::Value;
  auto urcb = [](bool ena, bool resv, std::optional<std::vector<uint8_t>> owner) {
    std::vector<Value> c{Value::VisibleString("Ev"), Value::Boolean(ena),
                         Value::Boolean(resv),       Value::VisibleString("LD/LLN0$DS"),
                         Value::Unsigned(3, 32),     Value::BitString(10),
                         Value::Unsigned(0, 32),     Value::Unsigned(0, 8),
                         Value::BitString(6),        Value::Unsigned(0, 32),
                         Value::Boolean(false)};
    if (owner) c.push_back(Value::OctetString(*owner));
    return iec61850::client::RcbValues("LD/LLN0.RP.a", false, Value::Structure(c));
  };
  auto brcb = [](bool ena, int16_t resv_tms, std::optional<std::vector<uint8_t>> owner) {
    std::vector<Value> c{Value::VisibleString("Ev"),
                         Value::Boolean(ena),
                         Value::VisibleString("LD/LLN0$DS"),
                         Value::Unsigned(3, 32),
                         Value::BitString(10),
                         Value::Unsigned(0, 32),
                         Value::Unsigned(0, 8),
                         Value::BitString(6),
                         Value::Unsigned(0, 32),
                         Value::Boolean(false),
                         Value::Boolean(false),
                         Value::OctetString(std::vector<uint8_t>(8)),
                         Value::BinaryTime(true),
                         Value::Integer(resv_tms, 16)};
    if (owner) c.push_back(Value::OctetString(*owner));
    return iec61850::client::RcbValues("LD/LLN0.BR.b", true, Value::Structure(c));
  };
  const std::vector<uint8_t> zeros(4, 0);
  const std::vector<uint8_t> someone{127, 0, 0, 1};
  struct Case {
    const char* what;
    iec61850::client::RcbValues values;
    bool enabled, reserved, owned;
  };
  const Case cases[] = {
      {"unbuffered, all clear", urcb(false, false, std::nullopt), false, false, false},
      {"unbuffered, zero owner", urcb(false, false, zeros), false, false, false},
      {"unbuffered, enabled", urcb(true, false, zeros), true, false, false},
      {"unbuffered, reserved", urcb(false, true, std::nullopt), false, true, false},
      {"unbuffered, owned", urcb(false, false, someone), false, false, true},
      {"buffered, ResvTms 0", brcb(false, 0, zeros), false, false, false},
      {"buffered, reserved by configuration", brcb(false, -1, std::nullopt), false, true, false},
      {"buffered, reserved for a time", brcb(false, 30, std::nullopt), false, true, false},
      {"buffered, owned", brcb(false, 0, someone), false, false, true},
  };
  for (const Case& c : cases) {
    const json status = JudgeBlock(c.values.reference(), c.values);
    EXPECT_EQ(status["enabled"], c.enabled) << c.what;
    EXPECT_EQ(status["reserved"], c.reserved) << c.what;
    EXPECT_EQ(status["owned"], c.owned) << c.what;
    EXPECT_EQ(status["free"], !c.enabled && !c.reserved && !c.owned) << c.what;
    EXPECT_EQ(status["dataset"], "LD/LLN0$DS") << c.what;
    EXPECT_EQ(status["conf_rev"], 3) << c.what;
  }
}

TEST_F(LiveDevice, ReserveReportAndGiveBack) {
  Connect(worker);
  States();
  const json status =
      Call(worker, "rcb_status", {{"rcbs", {"P1CTRL/LLN0.RP.urcbEv01", "P1CTRL/LLN0.RP.nothing"}}});
  EXPECT_EQ(status["result"]["blocks"][0],
            json::parse(R"({"rcb": "P1CTRL/LLN0.RP.urcbEv01", "readable": true,
                "buffered": false, "enabled": false, "reserved": false, "owned": false,
                "dataset": "P1CTRL/LLN0$Events", "conf_rev": 1, "free": true})"));
  EXPECT_EQ(status["result"]["blocks"][1]["readable"], false);
  EXPECT_EQ(status["result"]["blocks"][1]["free"], false);
  EXPECT_TRUE(status["result"]["blocks"][1]["error"].is_number_integer());
  EXPECT_EQ(Call(worker, "rcb_status", {{"rcbs", nullptr}})["result"],
            json::parse(R"({"blocks": []})"));

  const json reserved = Call(worker, "rcb_reserve", {{"rcb", "P1CTRL/LLN0.RP.urcbEv01"}});
  EXPECT_EQ(reserved["result"], json::parse(R"({"reserved": true,
      "rcb": "P1CTRL/LLN0.RP.urcbEv01", "members": ["P1CTRL/GGIO1.SPCSO1.stVal",
      "P1CTRL/GGIO1.SPCSO4.stVal", "P1CTRL/MMXU1.TotW"]})"));
  auto is_report = [](const json& f) { return f.value("event", "") == "live_report"; };
  std::vector<json> reports;
  for (const json& e : events) {
    if (is_report(e)) reports.push_back(e);
  }
  if (reports.empty()) {
    for (json& f : frames.TakeUntil(is_report)) {
      if (is_report(f)) reports.push_back(f);
    }
  }
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["rcb"], "P1CTRL/LLN0.RP.urcbEv01");
  EXPECT_EQ(reports[0]["reasons"], json::parse(R"({"P1CTRL/GGIO1.SPCSO1.stVal": 16,
      "P1CTRL/GGIO1.SPCSO4.stVal": 16, "P1CTRL/MMXU1.TotW": 16})"));
  EXPECT_EQ(reports[0]["values"]["P1CTRL/MMXU1.TotW.mag.f"], 1.5);
  EXPECT_EQ(reports[0]["values"]["P1CTRL/GGIO1.SPCSO1.stVal"], false);
  EXPECT_EQ(reports[0]["has_timestamp"], true);
  EXPECT_GT(reports[0]["source_timestamp"].get<uint64_t>(), 0u);
  events.clear();

  EXPECT_EQ(Call(worker, "rcb_reserve", {{"rcb", "P1CTRL/LLN0.RP.urcbEv01"}})["error"],
            "Report block already in use by Tavrin");
  // Another client sees it taken.
  Worker other(frames.sink());
  Connect(other);
  const json busy = Call(other, "rcb_reserve", {{"rcb", "P1CTRL/LLN0.RP.urcbEv01"}})["result"];
  EXPECT_EQ(busy["reserved"], false);
  EXPECT_EQ(busy["status"]["enabled"], true);
  EXPECT_EQ(busy["status"]["reserved"], true);
  EXPECT_EQ(Call(worker, "rcb_reserve", {{"rcb", "P1CTRL/LLN0.RP.urcbRefused01"}})["error"],
            "Could not read report dataset ");

  EXPECT_EQ(Call(worker, "rcb_reserve", {{"rcb", "P1CTRL/LLN0.BR.brcbEv01"}})["result"]["reserved"],
            true);
  EXPECT_EQ(Call(worker, "rcb_release", {{"rcb", "P1CTRL/LLN0.RP.urcbEv01"}})["result"],
            json::parse(R"({"released": true, "rcb": "P1CTRL/LLN0.RP.urcbEv01"})"));
  EXPECT_EQ(Call(worker, "rcb_release", {{"rcb", "P1CTRL/LLN0.RP.urcbEv01"}})["result"],
            json::parse(R"({"released": false})"));
  EXPECT_EQ(Call(other, "rcb_status",
                 {{"rcbs", {"P1CTRL/LLN0.RP.urcbEv01"}}})["result"]["blocks"][0]["free"],
            true);
  // disconnect gives back what is still held before the association ends.
  EXPECT_EQ(Call(worker, "rcb_reserve", {{"rcb", "P1CTRL/LLN0.RP.urcbEv01"}})["result"]["reserved"],
            true);
  ied.ClearEvents();
  EXPECT_EQ(Call(worker, "disconnect")["result"], true);
  // Given back in byte order of the references, RptEna before Resv, before the association ends.
  Strings writes;
  for (const iec61850::testing::RecordedEvent& e : ied.Events()) {
    if (e.kind == iec61850::ReportEventKind::kParameterWritten) {
      writes.push_back(e.block + " " + e.parameter);
    }
  }
  EXPECT_EQ(writes, (Strings{"brcbEv01 RptEna", "urcbEv01 RptEna", "urcbEv01 Resv"}));
  const json after =
      Call(other, "rcb_status", {{"rcbs", {"P1CTRL/LLN0.BR.brcbEv01", "P1CTRL/LLN0.RP.urcbEv01"}}});
  EXPECT_EQ(after["result"]["blocks"][0]["free"], true);
  EXPECT_EQ(after["result"]["blocks"][1]["free"], true);
}

// ---- faults, against scripted servers

using mms::client::test::Peer;
using mms::client::test::ScriptedServer;
using mms::client::test::Table;

std::shared_ptr<Table> FloatTable() {
  auto table = std::make_shared<Table>();
  for (int i = 0; i < 5; ++i) {
    table->variables["LD"]["MMXU1$MX$A" + std::to_string(i)] = {
        mms::TypeSpec::Basic(mms::Type::kFloat, 32), mms::Value::Float(1.0f + i)};
  }
  return table;
}

// A text that starts with `prefix` (the number and the first of its words) and says more, its
// parentheses closed.
bool NumberWithWords(const json& text, const std::string& prefix) {
  if (!text.is_string()) return false;
  const std::string t = text.get<std::string>();
  return t.starts_with(prefix) && t.size() > prefix.size() + 3 && t.ends_with(")") &&
         std::count(t.begin(), t.end(), '(') == std::count(t.begin(), t.end(), ')');
}

json FiveReads() {
  json refs = json::array();
  for (int i = 0; i < 5; ++i)
    refs.push_back({{"ref", "LD/MMXU1.A" + std::to_string(i)}, {"fc", "MX"}});
  return refs;
}

class LiveFaults : public ::testing::Test {
 protected:
  json Call(Worker& w, const std::string& op, json args = json::object()) {
    args["version"] = 1;
    args["id"] = op;
    args["op"] = op;
    w.Handle(args);
    json reply;
    for (json& f : frames.Take()) {
      if (f.contains("id")) {
        reply = std::move(f);
      } else if (f["event"] == "live_connection") {
        states.push_back(f["state"]);
      }
    }
    return reply;
  }
  Frames frames;
  Strings states;
};

TEST_F(LiveFaults, AssociationsThatFail) {
  ScriptedServer refusing(ScriptedServer::TableScript(FloatTable()),
                          {ScriptedServer::DefaultInitiate(), std::nullopt, true});
  Worker worker(frames.sink());
  const std::string port = std::to_string(refusing.port());
  // Every number comes with its words.
  EXPECT_PRED2(NumberWithWords,
               Call(worker, "connect", {{"ip", "127.0.0.1"}, {"port", refusing.port()}})["error"],
               "Could not connect to 127.0.0.1:" + port + " (MMS error 5: connection-rejected (");
  EXPECT_EQ(states, (Strings{"connecting", "closed"}));
  states.clear();
  EXPECT_PRED2(
      NumberWithWords,
      Call(worker, "connect",
           {{"ip", "127.0.0.1"}, {"port", refusing.port()}, {"local", "192.0.2.1"}})["error"],
      "Could not connect to 127.0.0.1:" + port + " (MMS error 99: unknown-error (");
  EXPECT_EQ(states, Strings{}) << "an attempt that cannot start reports nothing";
  EXPECT_PRED2(NumberWithWords,
               Call(worker, "identify",
                    {{"ip", "127.0.0.1"}, {"port", refusing.port()}})["result"]["reason"],
               "no IEC 61850 association (MMS error 5: connection-rejected (");
}

TEST_F(LiveFaults, LossInTheMiddleOfARead) {
  auto table = FloatTable();
  int reads = 0;
  ScriptedServer server(
      [&, script = ScriptedServer::TableScript(table)](Peer& p, const mms::Pdu& pdu) {
        if (const auto* request = std::get_if<mms::ConfirmedRequest>(&pdu)) {
          if (std::holds_alternative<mms::ReadRequest>(request->service) && ++reads == 3) {
            p.Drop();
            return;
          }
        }
        script(p, pdu);
      });
  Worker worker(frames.sink());
  ASSERT_EQ(Call(worker, "connect", {{"ip", "127.0.0.1"}, {"port", server.port()}})["ok"], true);
  const json values = Call(worker, "read", {{"refs", FiveReads()}})["result"]["values"];
  ASSERT_EQ(values.size(), 3u) << values.dump();
  EXPECT_EQ(values[1]["value"], 2.0);
  EXPECT_TRUE(values[2]["error"] == 1 || values[2]["error"] == 3) << values[2];
  EXPECT_TRUE(values[2]["error_text"] == "read: not-connected (no association)" ||
              values[2]["error_text"] == "read: connection-lost (the connection was closed)")
      << values[2];
  const json again = Call(worker, "read", {{"refs", FiveReads()}})["result"]["values"];
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(Call(worker, "connect", {{"ip", "127.0.0.1"}, {"port", server.port()}})["error"],
            "Already connected");
  EXPECT_EQ(Call(worker, "disconnect")["result"], true);
}

TEST_F(LiveFaults, SilentDeviceEndsTheReadWithinItsBudget) {
  auto table = FloatTable();
  ScriptedServer server(
      [&, script = ScriptedServer::TableScript(table)](Peer& p, const mms::Pdu& pdu) {
        if (const auto* request = std::get_if<mms::ConfirmedRequest>(&pdu)) {
          if (std::holds_alternative<mms::ReadRequest>(request->service)) return;  // never answers
        }
        script(p, pdu);
      });
  // Request time-outs of 300 ms against a budget of 500 ms: the third reference is never
  // started, however slow the machine.
  Worker worker(frames.sink(), WorkerOptions{.read_budget = 500ms});
  ASSERT_EQ(Call(worker, "connect",
                 {{"ip", "127.0.0.1"}, {"port", server.port()}, {"request_timeout_ms", 300}})["ok"],
            true);
  const json values = Call(worker, "read", {{"refs", FiveReads()}})["result"]["values"];
  ASSERT_GE(values.size(), 1u);
  ASSERT_LE(values.size(), 2u);
  for (const json& v : values) {
    EXPECT_EQ(v["error"], 20);
    EXPECT_EQ(v["error_text"], "read: timeout (no answer within 300 ms)");
  }
}

// A device whose answers expand: each "Big" variable reads as 60,000 empty octet strings (two
// octets each on the wire, one JSON entry each in the reply), an array or a structure.
TEST_F(LiveFaults, ExpandingAnswersShareOneReplyBudget) {
  auto table = FloatTable();
  ScriptedServer server([&, script = ScriptedServer::TableScript(table)](Peer& p,
                                                                         const mms::Pdu& pdu) {
    const auto* request = std::get_if<mms::ConfirmedRequest>(&pdu);
    const auto* read = request ? std::get_if<mms::ReadRequest>(&request->service) : nullptr;
    if (read == nullptr || read->access.variables.empty() ||
        read->access.variables[0].name.item.find("Big") == std::string::npos) {
      script(p, pdu);
      return;
    }
    std::vector<mms::Value> parts(60000, mms::Value::OctetString({}));
    const bool structure = read->access.variables[0].name.item.find("BigS") != std::string::npos;
    mms::Value value =
        structure ? mms::Value::Structure(std::move(parts)) : mms::Value::Array(std::move(parts));
    p.Send(mms::ConfirmedResponse{request->invoke_id,
                                  mms::ReadResponse{std::nullopt, {std::move(value)}}});
  });
  // The read's time budget is not what this test is about: on a loaded machine under the
  // sanitizers the two large answers alone can outlast the default one, which would leave the
  // small references unread by design.
  Worker worker(frames.sink(), WorkerOptions{.read_budget = 600s});
  ASSERT_EQ(Call(worker, "connect", {{"ip", "127.0.0.1"}, {"port", server.port()}})["ok"], true);
  json refs = json::array();
  for (const char* name : {"BigA0", "BigS0", "A0", "A1"}) {
    refs.push_back({{"ref", std::string("LD/MMXU1.") + name}, {"fc", "MX"}});
  }
  const json reply = Call(worker, "read", {{"refs", refs}});
  const json& values = reply["result"]["values"];
  ASSERT_EQ(values.size(), 4u);
  // The first expanding answer fits; the second does not, and the small ones after it do.
  EXPECT_EQ(values[0]["structure"].size(), 60000u);
  EXPECT_EQ(values[0]["structure"]["LD/MMXU1.BigA0(59999)"], json({{"octets", ""}}));
  EXPECT_EQ(values[1], json({{"ref", refs[1]["ref"]}, {"error", kNotReadError}}));
  EXPECT_EQ(values[2]["value"], 1.0);
  EXPECT_EQ(values[3]["value"], 2.0);
  const std::optional<std::string> frame = framechannel::EncodeFrameWithinLimit(reply);
  ASSERT_TRUE(frame.has_value());
  EXPECT_LT(frame->size(), kReplyBudget);
  EXPECT_EQ(reply["ok"], true);
}

// A table that also serves the unbuffered block LD/LLN0.RP.urcbA (RptID "A") of the dataset
// LD/LLN0$DS of `items` (under LD), free to take.
std::shared_ptr<Table> ReportBlockTable(const std::vector<std::string>& items) {
  using mms::Value;
  auto table = FloatTable();
  auto& vars = table->variables["LD"];
  vars["LLN0$RP$urcbA"] = {
      mms::TypeSpec::Structure({}),
      Value::Structure({Value::VisibleString("A"), Value::Boolean(false), Value::Boolean(false),
                        Value::VisibleString("LD/LLN0$DS"), Value::Unsigned(1, 32),
                        Value::BitString(10), Value::Unsigned(0, 32), Value::Unsigned(0, 8),
                        Value::BitString(6), Value::Unsigned(0, 32), Value::Boolean(false)})};
  for (const char* element : {"RptEna", "Resv", "GI"}) {
    vars[std::string("LLN0$RP$urcbA$") + element] = {mms::TypeSpec::Basic(mms::Type::kBoolean),
                                                     Value::Boolean(false)};
  }
  for (const std::string& item : items) {
    table->lists["LD"]["LLN0$DS"].push_back(mms::ObjectName::Domain("LD", item));
  }
  return table;
}

// A report of urcbA with reason codes: `values` for the members from the first on.
mms::InformationReport ReportOfA(std::vector<mms::Value> values) {
  iec61850::Report report;
  report.rpt_id = "A";
  report.opt_flds = iec61850::kOptReasonCode;
  report.member_count = static_cast<uint32_t>(values.size());
  for (uint32_t i = 0; i < values.size(); ++i) {
    report.members.push_back(iec61850::ReportMember{i, "", std::move(values[i]), 1});
  }
  return iec61850::EncodeReport(report);
}

// A report whose values expand as a read answer's do: members of long names, two of them
// 25,000 empty octet strings each (about 100 KB on the wire together, over 12 MB as entries).
// The report gets a read reply's budget: the first big member fits, the second is not read, and
// the small one after it is.
TEST_F(LiveFaults, ExpandingReportKeepsAReplyBudget) {
  using mms::Value;
  const std::string tail(150, 'x');
  auto table = ReportBlockTable({"GGIO1$ST$Big0" + tail, "GGIO1$ST$Big1" + tail, "GGIO1$ST$Small"});
  ScriptedServer server(ScriptedServer::TableScript(table));
  Worker worker(frames.sink());
  ASSERT_EQ(Call(worker, "connect", {{"ip", "127.0.0.1"}, {"port", server.port()}})["ok"], true);
  ASSERT_EQ(Call(worker, "rcb_reserve", {{"rcb", "LD/LLN0.RP.urcbA"}})["result"]["reserved"], true);

  const Value big = Value::Array(std::vector<Value>(25000, Value::OctetString({})));
  const mms::InformationReport sent = ReportOfA({big, big, Value::Boolean(true)});
  server.Post([&](Peer& p) { p.Send(sent); });

  auto is_report = [](const json& f) { return f.value("event", "") == "live_report"; };
  std::vector<json> taken = frames.TakeUntil(is_report);
  ASSERT_FALSE(taken.empty());
  const json& event = taken.back();
  ASSERT_TRUE(is_report(event));
  const std::string big0 = "LD/GGIO1.Big0" + tail;
  const std::string big1 = "LD/GGIO1.Big1" + tail;
  EXPECT_EQ(event["values"].size(), 25001u);
  EXPECT_EQ(event["values"][big0 + "(24999)"], json({{"octets", ""}}));
  EXPECT_EQ(event["values"]["LD/GGIO1.Small"], true);
  EXPECT_EQ(event["not_read"], json::array({{{"ref", big1}, {"error", kNotReadError}}}));
  EXPECT_EQ(event["reasons"], json({{big0, 1}, {"LD/GGIO1.Small", 1}}));
  const std::optional<std::string> frame = framechannel::EncodeFrameWithinLimit(event);
  ASSERT_TRUE(frame.has_value());
  EXPECT_LT(frame->size(), kReplyBudget);
}

// Values are matched to the members of the dataset the block was reserved with by position: a
// report of another dataset, of another revision of it, or with another number of members would
// show them under other members' references, so it is passed over; the right one after them is
// shown.
TEST_F(LiveFaults, ReportsOfAnotherDatasetAreNotShown) {
  using mms::Value;
  auto table = ReportBlockTable({"GGIO1$ST$A", "GGIO1$ST$B"});
  ScriptedServer server(ScriptedServer::TableScript(table));
  Worker worker(frames.sink());
  ASSERT_EQ(Call(worker, "connect", {{"ip", "127.0.0.1"}, {"port", server.port()}})["ok"], true);
  ASSERT_EQ(Call(worker, "rcb_reserve", {{"rcb", "LD/LLN0.RP.urcbA"}})["result"]["reserved"], true);
  const auto report = [](size_t members, const char* data_set, uint32_t conf_rev, bool value) {
    iec61850::Report r;
    r.rpt_id = "A";
    r.opt_flds = iec61850::kOptReasonCode | iec61850::kOptDataSet | iec61850::kOptConfRev;
    r.data_set = data_set;
    r.conf_rev = conf_rev;
    r.member_count = static_cast<uint32_t>(members);
    for (uint32_t i = 0; i < members; ++i) {
      r.members.push_back(iec61850::ReportMember{i, "", Value::Boolean(value), 1});
    }
    return iec61850::EncodeReport(r);
  };
  const mms::InformationReport lies[] = {
      report(2, "LD/LLN0$Other", 1, true), report(2, "LD2/LLN0$DS", 1, true),
      report(2, "LD/LLN0$DS", 2, true),    report(3, "LD/LLN0$DS", 1, true),
      report(1, "LD/LLN0$DS", 1, true),    ReportOfA({Value::Boolean(true)}),
  };
  for (const mms::InformationReport& lie : lies) server.Post([&lie](Peer& p) { p.Send(lie); });
  // The dataset as the block names it, or with the dot some devices write.
  const mms::InformationReport right = report(2, "LD/LLN0.DS", 1, false);
  server.Post([&](Peer& p) { p.Send(right); });
  auto is_report = [](const json& f) { return f.value("event", "") == "live_report"; };
  const std::vector<json> taken = frames.TakeUntil(is_report);
  ASSERT_FALSE(taken.empty());
  ASSERT_TRUE(is_report(taken.back()));
  EXPECT_EQ(taken.back()["values"], json({{"LD/GGIO1.A", false}, {"LD/GGIO1.B", false}}));
}

// A "closed" event says why when the worker ended the association for what the device did, and
// nothing more when the device ended it.
TEST_F(LiveFaults, ClosedEventCarriesTheReasonTheWorkerEndedIt) {
  struct Row {
    const char* name;
    std::function<void(Peer&)> end;
    const char* error;  // in the event's "error"; nullptr: no "error"
  };
  const Row rows[] = {
      {"bytes that do not decode",
       [](Peer& p) {
         p.SendRaw({'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'});
       },
       "the server sent what the ISO layers cannot decode"},
      {"the device drops the connection", [](Peer& p) { p.Drop(); }, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedServer server(ScriptedServer::TableScript(FloatTable()));
    Worker worker(frames.sink());
    ASSERT_EQ(Call(worker, "connect", {{"ip", "127.0.0.1"}, {"port", server.port()}})["ok"], true);
    server.Post(row.end);
    auto closed = [](const json& f) {
      return f.value("event", "") == "live_connection" && f.value("state", "") == "closed";
    };
    const std::vector<json> taken = frames.TakeUntil(closed);
    ASSERT_FALSE(taken.empty());
    ASSERT_TRUE(closed(taken.back()));
    if (row.error == nullptr) {
      EXPECT_FALSE(taken.back().contains("error")) << taken.back();
    } else {
      EXPECT_NE(taken.back().value("error", "").find(row.error), std::string::npos) << taken.back();
    }
    Call(worker, "disconnect");
  }
}

// A device that floods reports of a held block faster than the worker can write them loses the
// association, and the "closed" event says so. The device learns it too: the worker stops
// reading when it ends the association, so it must close the connection rather than leave the
// device before a window that never opens again.
TEST_F(LiveFaults, ReportFloodThatOutrunsTheWorkerEndsWithItsReason) {
  ScriptedServer server(ScriptedServer::TableScript(ReportBlockTable({"GGIO1$ST$Ind"})));
  std::atomic<size_t> reports{0};
  // Each report takes the writer 200 us, as a busy pipe would.
  Worker worker(
      [&](const json& frame) {
        if (frame.value("event", "") == "live_report") {
          ++reports;
          std::this_thread::sleep_for(200us);
          return;
        }
        frames.sink()(frame);
      },
      WorkerOptions{.overrun_limit = 1000ms});
  ASSERT_EQ(Call(worker, "connect", {{"ip", "127.0.0.1"}, {"port", server.port()}})["ok"], true);
  ASSERT_EQ(Call(worker, "rcb_reserve", {{"rcb", "LD/LLN0.RP.urcbA"}})["result"]["reserved"], true);
  const std::vector<uint8_t> report = mms::Encode(ReportOfA({mms::Value::Boolean(true)}));
  // The flood ends when the worker gives up the association, or after a minute at most.
  bool cut_off = false;
  bool stalled = false;
  server.Post([&](Peer& p) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!p.gone() && std::chrono::steady_clock::now() < until) {
      for (int i = 0; i < 64 && !p.gone(); ++i) p.SendMms(report);
      pollfd readable{p.fd(), POLLIN, 0};
      if (!p.gone() && ::poll(&readable, 1, 0) > 0) (void)p.OnReadable();
    }
    cut_off = p.gone() && !p.stalled();
    stalled = p.stalled();
  });
  EXPECT_TRUE(cut_off) << (stalled ? "the worker neither read nor closed the connection"
                                   : "the flood outlasted its minute");
  auto closed = [](const json& f) {
    return f.value("event", "") == "live_connection" && f.value("state", "") == "closed";
  };
  const std::vector<json> taken = frames.TakeUntil(closed);
  ASSERT_FALSE(taken.empty());
  ASSERT_TRUE(closed(taken.back())) << taken.back();
  EXPECT_NE(taken.back().value("error", "").find("sent faster than it could be read"),
            std::string::npos)
      << taken.back();
  EXPECT_GT(reports.load(), 0u);
  Call(worker, "disconnect");
}

// A discovery walks each name list once and looks at each node's own names only: a device of
// 2,000 names at 400 a page, one node of 30,000 data objects, 30,000 nodes.
TEST_F(LiveFaults, DiscoveryWalksEachNameListOnce) {
  struct Row {
    const char* name;
    int nodes;
    int objects;  // per node, each a boolean under ST
    size_t last_leaves;
  };
  const std::vector<Row> rows = {
      {"40 nodes of 48 objects", 40, 48, 48},
      {"one node of 30,000 objects", 1, 29998, 48},
      {"30,000 nodes", 30000, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto table = std::make_shared<Table>();
    table->page_size = 400;
    // The type names at most 48 of them: the names, not the type, are what grows here.
    std::vector<mms::TypeSpec> members;
    for (int d = 0; d < std::min(row.objects, 48); ++d) {
      members.push_back(mms::TypeSpec::Basic(mms::Type::kBoolean, 0, "D" + std::to_string(d)));
    }
    const mms::TypeSpec st = mms::TypeSpec::Structure(members);
    const mms::TypeSpec one = mms::TypeSpec::Basic(mms::Type::kBoolean);
    auto& vars = table->variables["LD"];
    for (int n = 0; n < row.nodes; ++n) {
      const std::string node = fmt::format("GGIO{:05}", n);
      vars[node] = {mms::TypeSpec::Structure({st}), mms::Value::Structure({})};
      if (row.objects == 0) continue;
      vars[node + "$ST"] = {st, mms::Value::Structure({})};
      for (int d = 0; d < row.objects; ++d) {
        vars[fmt::format("{}$ST$D{}", node, d)] = {one, mms::Value::Boolean(false)};
      }
    }
    const int names = static_cast<int>(vars.size());
    std::atomic<int> pages{0};
    ScriptedServer server(
        [&, script = ScriptedServer::TableScript(table)](Peer& p, const mms::Pdu& pdu) {
          const auto* request = std::get_if<mms::ConfirmedRequest>(&pdu);
          if (request && std::holds_alternative<mms::GetNameListRequest>(request->service)) {
            ++pages;
          }
          script(p, pdu);
        });
    Worker worker(frames.sink());
    ASSERT_EQ(Call(worker, "connect", {{"ip", "127.0.0.1"}, {"port", server.port()}})["ok"], true);
    const auto started = std::chrono::steady_clock::now();
    const json result = Call(worker, "discover")["result"];
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_EQ(result["ok"], true) << result.dump().substr(0, 300);
    ASSERT_EQ(result["devices"].size(), 1u);
    const json& nodes = result["devices"][0]["nodes"];
    ASSERT_EQ(nodes.size(), static_cast<size_t>(row.nodes));
    EXPECT_EQ(nodes.back()["leaves"].size(), row.last_leaves);
    EXPECT_EQ(nodes.back()["objects"].size(), static_cast<size_t>(row.objects));
    // The domains (one page), the device's variables and its lists (one page).
    EXPECT_EQ(pages.load(), 1 + (names + 399) / 400 + 1);
    EXPECT_LT(seconds, 60.0);
  }
}

// A device whose name list never ends fails the discovery, the explorer and the identity's
// device list at the cap, with a reason that says so, well within the 120 s a discovery may
// take.
TEST_F(LiveFaults, EndlessNameListsEndWithTheirReason) {
  auto table = FloatTable();
  auto served = std::make_shared<size_t>(0);
  ScriptedServer server([&, script = ScriptedServer::TableScript(table)](Peer& p,
                                                                         const mms::Pdu& pdu) {
    const auto* request = std::get_if<mms::ConfirmedRequest>(&pdu);
    if (request == nullptr || !std::holds_alternative<mms::GetNameListRequest>(request->service)) {
      script(p, pdu);
      return;
    }
    mms::GetNameListResponse page;
    page.more_follows = true;
    for (int i = 0; i < 400; ++i) page.identifiers.push_back(fmt::format("{:0>110}", (*served)++));
    p.Send(mms::ConfirmedResponse{request->invoke_id, std::move(page)});
  });
  Worker worker(frames.sink());
  ASSERT_EQ(Call(worker, "connect", {{"ip", "127.0.0.1"}, {"port", server.port()}})["ok"], true);
  const auto started = std::chrono::steady_clock::now();
  const json discovered = Call(worker, "discover")["result"];
  EXPECT_EQ(discovered["ok"], false);
  EXPECT_EQ(discovered["error"],
            "GetServerDirectory: MMS client error 34 (the device's name list passed its cap (more "
            "than 100000 names))");
  const json explored = Call(worker, "explore", {{"device", "LD"}});
  EXPECT_NE(explored["error"].get<std::string>().find(
                "LD: MMS client error 34 (the device's name list passed its cap (more than "),
            std::string::npos)
      << explored;
  // The identity's walk has one request's time: the cap, or no end within that time.
  const json identity =
      Call(worker, "identify", {{"ip", "127.0.0.1"}, {"port", server.port()}})["result"];
  const std::string note = identity["devices_note"].get<std::string>();
  EXPECT_TRUE(note.find("passed its cap (more than 100000 names)") != std::string::npos ||
              note.find("lists names without end (no end after") != std::string::npos)
      << identity;
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
            90.0);
}

// A device of `nodes` nodes under LD, each with `type` under ST and `datasets` datasets of
// `members` members.
ScriptedServer::Script ExpandingDevice(int nodes, const mms::TypeSpec& type, int datasets = 0,
                                       int members = 0) {
  auto table = std::make_shared<Table>();
  table->page_size = 1000;
  std::vector<mms::ObjectName> listed;
  for (int m = 0; m < members; ++m) {
    listed.push_back(mms::ObjectName::Domain("LD", fmt::format("GGIO000$ST$D{}", m)));
  }
  for (int n = 0; n < nodes; ++n) {
    const std::string node = fmt::format("GGIO{:03}", n);
    table->variables["LD"][node] = {mms::TypeSpec::Structure({}), mms::Value::Structure({})};
    table->variables["LD"][node + "$ST"] = {type, mms::Value::Structure({})};
    for (int d = 0; d < datasets; ++d) {
      table->lists["LD"][fmt::format("{}$DS{:03}", node, d)] = listed;
    }
  }
  return ScriptedServer::TableScript(table);
}

// A device of `domains` domains, each listing `names` variables of one node N at 1,000 a page.
ScriptedServer::Script ManyNamedDomains(int domains, int names) {
  auto table = std::make_shared<Table>();
  const mms::TypeSpec st =
      mms::TypeSpec::Structure({mms::TypeSpec::Basic(mms::Type::kBoolean, 0, "V00000")});
  for (int d = 0; d < domains; ++d) {
    auto& vars = table->variables[fmt::format("LD{:02}", d)];
    vars["N"] = {mms::TypeSpec::Structure({}), mms::Value::Structure({})};
    vars["N$ST"] = {st, mms::Value::Structure({})};
  }
  return [=, script = ScriptedServer::TableScript(table)](Peer& p, const mms::Pdu& pdu) {
    const auto* request = std::get_if<mms::ConfirmedRequest>(&pdu);
    const auto* list = request ? std::get_if<mms::GetNameListRequest>(&request->service) : nullptr;
    if (list == nullptr || list->scope != mms::Scope::kDomain ||
        list->object_class != mms::ObjectClass::kNamedVariable) {
      script(p, pdu);
      return;
    }
    // "N", "N$ST", then "N$ST$V00000" ...
    const std::string after = list->continue_after.value_or("");
    int next = after.empty()     ? 0
               : after == "N"    ? 1
               : after == "N$ST" ? 2
                                 : 3 + std::stoi(after.substr(6));
    mms::GetNameListResponse page;
    for (; next < names && page.identifiers.size() < 1000; ++next) {
      page.identifiers.push_back(next == 0   ? "N"
                                 : next == 1 ? "N$ST"
                                             : fmt::format("N$ST$V{:05}", next - 2));
    }
    page.more_follows = next < names;
    p.Send(mms::ConfirmedResponse{request->invoke_id, std::move(page)});
  };
}

// Ten booleans D0..D9, or ten `element`s A0..A9.
mms::TypeSpec Ten(const std::optional<mms::TypeSpec>& element = std::nullopt) {
  std::vector<mms::TypeSpec> members;
  for (int i = 0; i < 10; ++i) {
    if (element) {
      mms::TypeSpec named = *element;
      named.name = fmt::format("A{}", i);
      members.push_back(std::move(named));
    } else {
      members.push_back(mms::TypeSpec::Basic(mms::Type::kBoolean, 0, fmt::format("D{}", i)));
    }
  }
  return mms::TypeSpec::Structure(std::move(members));
}

// Devices whose models expand far beyond what they send: a discovery ends at one budget for
// the whole model, with an error that says so, quickly and before the worker's memory is spent;
// a model just within the budget is discovered whole and its reply fits in a frame.
TEST_F(LiveFaults, ExpandingModelsEndAtOneDiscoveryBudget) {
  using iec61850::client::kDiscoveryMaxBytes;
  using iec61850::client::kDiscoveryMaxLeaves;
  using iec61850::client::kDiscoveryMaxNames;
  using mms::TypeSpec;
  const TypeSpec array_of_structures = TypeSpec::Array(9999, Ten());
  const TypeSpec structure_of_arrays =
      Ten(TypeSpec::Array(9999, TypeSpec::Basic(mms::Type::kBoolean)));
  // 20 levels of one component with a 30-character name around the array of structures.
  TypeSpec deep = array_of_structures;
  for (int i = 0; i < 20; ++i) {
    deep.name = std::string(30, static_cast<char>('a' + i));
    deep = TypeSpec::Structure({deep});
  }
  const std::string larger = "the device's model is larger than a discovery may hold (more than ";
  struct Row {
    const char* name;
    std::function<ScriptedServer::Script()> device;
    std::string error;  // empty: the discovery succeeds
    size_t leaves = 0;  // of a discovery that succeeds
  };
  const std::vector<Row> rows = {
      {"60 nodes of an array of 9,999 structures of 10",
       [&] { return ExpandingDevice(60, array_of_structures); },
       fmt::format("{}{} leaves)", larger, kDiscoveryMaxLeaves)},
      {"60 nodes of a structure of 10 arrays of 9,999",
       [&] { return ExpandingDevice(60, structure_of_arrays); },
       fmt::format("{}{} leaves)", larger, kDiscoveryMaxLeaves)},
      {"long names nested 20 deep around the array", [&] { return ExpandingDevice(3, deep); },
       fmt::format("{}{} octets)", larger, kDiscoveryMaxBytes)},
      {"40 nodes of 25 data sets of 500 members",
       [&] { return ExpandingDevice(40, Ten(), 25, 500); },
       fmt::format("{}{} names)", larger, kDiscoveryMaxNames)},
      {"40 domains of 60,000 names", [&] { return ManyNamedDomains(40, 60000); },
       fmt::format("{}{} names)", larger, kDiscoveryMaxNames)},
      {"2 nodes of an array of 9,999 structures of 10, just within",
       [&] { return ExpandingDevice(2, array_of_structures); }, "", 2 * 99990},
      {"6 domains of 60,000 names, just within", [&] { return ManyNamedDomains(6, 60000); }, "", 6},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The device's table is made here; its server and the worker run in a child, so that the
    // growth is theirs alone and no thread of this process is in the middle of anything when
    // the child is made. The child says how it ended: 'a' as the row expects, 'e' another
    // outcome, 't' not within 100 s.
    const ScriptedServer::Script device = row.device();
    const base::testing::Outcome run = base::testing::InChild([&]() -> char {
      ScriptedServer server(device);
      const uint16_t port = server.port();
      const auto started = std::chrono::steady_clock::now();
      // The reply is written as the worker's frame writer writes it, and only a summary of it
      // is kept.
      std::string outcome;
      Worker worker([&](const json& frame) {
        if (!frame.contains("id")) return;
        if (frame["id"] != "discover") {
          frames.sink()(frame);
          return;
        }
        const std::optional<std::string> encoded = framechannel::EncodeFrameWithinLimit(frame);
        const json& result = frame.contains("result") ? frame["result"] : frame;
        if (!result.contains("devices")) {
          outcome = "error: " + result.value("error", "");
          return;
        }
        size_t leaves = 0;
        for (const json& device : result["devices"]) {
          for (const json& node : device["nodes"]) leaves += node["leaves"].size();
        }
        outcome = fmt::format("ok {} leaves, a frame of {}", leaves, encoded ? encoded->size() : 0);
      });
      if (Call(worker, "connect", {{"ip", "127.0.0.1"}, {"port", port}})["ok"] != true) return 'e';
      Call(worker, "discover");
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      std::printf("[ %s ] %.1f s: %s\n", row.name, seconds, outcome.substr(0, 160).c_str());
      std::fflush(stdout);
      if (row.error.empty()) {
        if (outcome.rfind(fmt::format("ok {} leaves", row.leaves), 0) != 0) return 'e';
        if (outcome.find("a frame of 0") != std::string::npos) return 'e';
      } else if (outcome != "error: " + row.error) {
        return 'e';
      }
      // Well inside the engine's 120 s for a discovery however busy the machine (about 10 s
      // under the sanitizers on a quiet one).
      return seconds < 100.0 ? 'a' : 't';
    });
    EXPECT_EQ(run.how, 'a');
    EXPECT_GE(run.grown_mib, 0) << "the child could not measure its peak";
    EXPECT_LE(run.grown_mib, 300);
    std::printf("[ %s ] the worker grew %ld MiB\n", row.name, run.grown_mib);
    std::fflush(stdout);  // not written again by the next row's child
  }
}

// A read nested deeper than a worker may flatten is never shown as an empty structure: every
// depth the decoder lets through is flattened whole, and a deeper answer is an error of that
// reference.
TEST_F(LiveFaults, DeepReadsAreWholeOrAnError) {
  auto table = FloatTable();
  ScriptedServer server(
      [&, script = ScriptedServer::TableScript(table)](Peer& p, const mms::Pdu& pdu) {
        const auto* request = std::get_if<mms::ConfirmedRequest>(&pdu);
        const auto* read = request ? std::get_if<mms::ReadRequest>(&request->service) : nullptr;
        const std::string item =
            read && !read->access.variables.empty() ? read->access.variables[0].name.item : "";
        const size_t at = item.find("Deep");
        if (at == std::string::npos) {
          script(p, pdu);
          return;
        }
        mms::Value value = mms::Value::Integer(7);
        for (int i = std::stoi(item.substr(at + 4)); i > 0; --i)
          value = mms::Value::Structure({value});
        p.Send(mms::ConfirmedResponse{request->invoke_id,
                                      mms::ReadResponse{std::nullopt, {std::move(value)}}});
      });
  Worker worker(frames.sink());
  ASSERT_EQ(Call(worker, "connect", {{"ip", "127.0.0.1"}, {"port", server.port()}})["ok"], true);
  for (int depth : {1, 64, 65, 80, mms::kMaxNesting}) {
    SCOPED_TRACE(depth);
    const std::string ref = fmt::format("LD/MMXU1.Deep{}", depth);
    const json values =
        Call(worker, "read",
             {{"refs", json::array({{{"ref", ref}, {"fc", "MX"}}})}})["result"]["values"];
    ASSERT_EQ(values.size(), 1u);
    std::string path = ref;
    for (int i = 0; i < depth; ++i) path += "#0";
    EXPECT_EQ(values[0]["structure"], json({{path, 7}})) << values[0].dump().substr(0, 200);
  }
  const json deeper =
      Call(worker, "read",
           {{"refs", json::array({{{"ref", fmt::format("LD/MMXU1.Deep{}", mms::kMaxNesting + 1)},
                                   {"fc", "MX"}}})}})["result"]["values"];
  ASSERT_EQ(deeper.size(), 1u);
  EXPECT_FALSE(deeper[0].contains("structure")) << deeper[0];
  EXPECT_TRUE(deeper[0].contains("error")) << deeper[0];
}

// A device that sends reports as fast as its peer here can, on the explorer's association, an
// explore asked 4 s later and then again and again: every request is answered beside the flood,
// for small reports (the reader's work is per report) and large ones (per octet). The reader
// passes the reports over undecoded (no block is reserved), and the time it spends behind them
// is not the requests'. The overrun limit is out of the way: a reader that cannot keep up on a
// loaded machine would otherwise lose the association after 10 s, by design.
TEST_F(LiveFaults, ExploreIsAnsweredBesideAReportFlood) {
  for (const int members : {1, 1000}) {
    SCOPED_TRACE(fmt::format("reports of {} members", members));
    std::vector<mms::Value> values;
    for (int i = 0; i < members; ++i) values.push_back(mms::Value::Float(1.5f + i));
    ScriptedServer server(ScriptedServer::TableScript(ReportBlockTable({"GGIO1$ST$Ind"})));
    Worker worker(frames.sink(), WorkerOptions{.overrun_limit = 120s});
    ASSERT_EQ(Call(worker, "connect", {{"ip", "127.0.0.1"}, {"port", server.port()}})["ok"], true);
    server.Flood(mms::Encode(ReportOfA(values)));
    std::this_thread::sleep_for(4s);
    const uint64_t flooded = server.flooded_bytes();
    EXPECT_GT(flooded, 0u);
    for (int cycle = 0; cycle < 5; ++cycle) {
      const json reply = Call(worker, "explore");
      ASSERT_EQ(reply.value("result", json()), json::parse(R"({"names": ["LD"]})"))
          << "cycle " << cycle << ": " << reply;
    }
    const json nodes = Call(worker, "explore", {{"device", "LD"}});
    EXPECT_EQ(nodes["ok"], true) << nodes;
    EXPECT_GT(server.flooded_bytes(), flooded) << "the flood went on meanwhile";
    server.Flood({});
    EXPECT_EQ(Call(worker, "disconnect")["result"], true);
  }
}

// A flooding device that leaves a request unanswered: the failure says what the device did, as
// the number's words: the reports it sent meanwhile, or that it outran the reader.
TEST_F(LiveFaults, AFloodingDeviceThatDoesNotAnswerIsNamedInTheText) {
  ScriptedServer server(
      [script = ScriptedServer::TableScript(FloatTable())](Peer& p, const mms::Pdu& pdu) {
        const auto* request = std::get_if<mms::ConfirmedRequest>(&pdu);
        if (request && std::holds_alternative<mms::GetNameListRequest>(request->service)) return;
        script(p, pdu);
      });
  Worker worker(frames.sink(), WorkerOptions{.overrun_limit = 3000ms});
  ASSERT_EQ(
      Call(worker, "connect",
           {{"ip", "127.0.0.1"}, {"port", server.port()}, {"request_timeout_ms", 1000}})["ok"],
      true);
  std::vector<mms::Value> values(100, mms::Value::Float(2.5f));
  server.Flood(mms::Encode(ReportOfA(values)));
  const json reply = Call(worker, "explore");
  server.Flood({});
  const std::string error = reply.value("error", "");
  const bool reports = error.starts_with(
                           "GetServerDirectory: MMS client error 20 (getNameList: "
                           "timeout (no answer within 1000 ms; the device sent ") &&
                       error.find(" unsolicited reports (") != std::string::npos;
  const bool outran = error.starts_with(
                          "GetServerDirectory: MMS client error 3 (getNameList: "
                          "connection-lost (") &&
                      error.find("sent faster than it could be read") != std::string::npos;
  EXPECT_TRUE(reports || outran) << reply;
  EXPECT_PRED2(NumberWithWords, reply["error"], "GetServerDirectory: MMS client error ");
  Call(worker, "disconnect");
}

}  // namespace
}  // namespace tavrin_live
