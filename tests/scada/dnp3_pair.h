// tavrin_gateway's DNP3 outstation with the main program's side of command forwarding, and
// tavrin_master connected to it on loopback.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../support/ied_worker.h"
#include "answering_gateway.h"
#include "netio/address.h"
#include "netio/socket.h"

namespace dnp3_pair {

using ied_test::IedWorker;
using nlohmann::json;
using namespace std::chrono_literals;

using scada_test::AnsweringGateway;
using scada_test::kGateway;
// TRV_BIN_DIR comes from the build. As an inline variable in a header, the string has one
// definition however many tests include it.
inline const std::string kMaster = std::string(TRV_BIN_DIR) + "/native/tavrin_master";

// Port 0 lets the system pick a port. The listener is a temporary that closes when the statement
// ends, so the worker can then bind the number returned.
inline uint16_t FreePort() {
  return netio::TcpListener::Listen(netio::ParseEndpoint("127.0.0.1", 0)).local().port();
}

// Ids as the main program makes them (device:reference:kind), so that command points pair with
// the status points they operate.
constexpr const char* kPoints = R"([
  {"id":"D1:L/C1.Pos.stVal:double","kind":"double","address":0},
  {"id":"D1:L/C1.Pos:command_double","kind":"command_double","address":0},
  {"id":"D1:L/MMXU1.W.mag.f:float","kind":"float","address":1,"scale":0.1},
  {"id":"D1:L/MMXU1.W:command_setpoint","kind":"command_setpoint","address":1,"format":"float"},
  {"id":"D1:L/ATCC1.TapPos.valWTr:step_position","kind":"step_position","address":2},
  {"id":"D1:L/ATCC1.TapChg:command_step","kind":"command_step","address":2},
  {"id":"count:integer","kind":"integer","address":3},
  {"id":"alarm:single","kind":"single","address":4},
  {"id":"blocked","kind":"command_single","address":5},
  {"id":"remote","kind":"command_single","address":6,"monitor_only":true},
  {"id":"silent","kind":"command_single","address":7},
  {"id":"sp16","kind":"command_setpoint","address":10,"format":"int16"},
  {"id":"sp32","kind":"command_setpoint","address":11,"format":"int32"},
  {"id":"spf","kind":"command_setpoint","address":12},
  {"id":"sp_remote","kind":"command_setpoint","address":13,"monitor_only":true},
  {"id":"dbl_a","kind":"double","address":20},
  {"id":"dbl_b","kind":"double","address":21},
  {"id":"dbl_c","kind":"double","address":22},
  {"id":"q_invalid","kind":"float","address":30},
  {"id":"q_forced","kind":"float","address":31},
  {"id":"q_over","kind":"float","address":32},
  {"id":"q_over_step","kind":"step_position","address":33},
  {"id":"unfed","kind":"float","address":34}])";

// Each id must match one in kPoints. The point "unfed" has no entry, so it stays without a value
// from the project side. The double points get 2.7, 5 and -1 to cover a fraction, a number above
// the two-bit range 0 to 3 and a negative one.
constexpr const char* kValues = R"([
  {"id":"D1:L/C1.Pos.stVal:double","value":2,"time_ms":1700000000123},
  {"id":"D1:L/MMXU1.W.mag.f:float","value":10},
  {"id":"D1:L/ATCC1.TapPos.valWTr:step_position","value":7},
  {"id":"D1:L/ATCC1.TapChg:command_step","value":1},
  {"id":"count:integer","value":-123456},
  {"id":"alarm:single","value":true},
  {"id":"dbl_a","value":2.7},
  {"id":"dbl_b","value":5},
  {"id":"dbl_c","value":-1},
  {"id":"q_invalid","value":1,"quality":2},
  {"id":"q_forced","value":1,"quality":1024},
  {"id":"q_over","value":1,"quality":4},
  {"id":"q_over_step","value":1,"quality":4}])";

// The gateway's DNP3 outstation on `port` with `points`.
inline json StartDnp3(scada_test::AnsweringGateway& gateway, uint16_t port, bool typed,
                      const json& points = json::parse(kPoints), json settings = json::object()) {
  // `settings` is a copy, so the caller's object stays unchanged, and `port` replaces any port it
  // already holds.
  settings["port"] = port;
  return gateway.worker().Ok("start", json{{"protocol", "dnp3"},
                                           {"points", points},
                                           {"typed_commands", typed},
                                           {"settings", settings}});
}

// The gateway is started and filled before the master connects. With `capture_first` the
// constructor stops there and the test must call Connect() itself, for example once a capture is
// running.
struct Pair {
  explicit Pair(bool typed, bool capture_first = false) : typed(typed) {
    EXPECT_EQ(StartDnp3(gateway, port, typed)["protocol"], "dnp3");
    gateway.worker().Ok("update", json{{"values", json::parse(kValues)}});
    if (!capture_first) Connect();
  }
  void Connect() {
    const json reply = master.Ok(
        "connect",
        json{{"protocol", "dnp3"},
             {"settings", {{"host", "127.0.0.1"}, {"port", port}, {"event_seconds", 0}}}});
    // The request names no outstation address, so the 10 in the reply is the master's own default.
    EXPECT_EQ(reply, (json{{"host", "127.0.0.1"}, {"port", port}, {"outstation_address", 10}}));
    // The start-up exchange (enabling unsolicited reporting, the buffered events) settles.
    WaitQuiet();
  }
  // Waits until no frame has arrived from the master for 300 ms, then forgets its events.
  void WaitQuiet() {
    // Two equal totals in a row end the wait: 3, 5, 5 stops after the third sleep. Because `seen`
    // starts at 0, a first interval without frames ends it too. After 50 rounds, about 15 s, it
    // goes on without failing.
    size_t seen = 0;
    for (int i = 0; i < 50; ++i) {
      std::this_thread::sleep_for(300ms);
      const size_t now = master.Frames().size();
      if (now == seen) break;
      seen = now;
    }
    master.ClearEvents();
    gateway.worker().ClearEvents();
  }
  // The records of every master_values event so far.
  std::vector<json> Records(const std::string& cause = "") {
    // One event can carry several records, so they are flattened into one list in order of
    // arrival. An empty `cause` keeps every record.
    std::vector<json> out;
    for (const json& e : master.Events()) {
      if (e.value("event", "") != "master_values") continue;
      for (const json& r : e["values"]) {
        if (cause.empty() || r["cause"] == cause) out.push_back(r);
      }
    }
    return out;
  }
  // An integrity poll; the static records once it has finished.
  std::vector<json> Poll() {
    // Clearing first ties both the finished event and the records returned below to this poll, not
    // to an earlier one.
    master.ClearEvents();
    EXPECT_EQ(master.Ok("interrogate"),
              (json{{"confirmed", true}, {"text", "sent (integrity poll)"}}));
    const auto done = master.WaitEvent("master_interrogation", 10s);
    EXPECT_TRUE(done);
    // EXPECT_TRUE does not stop the function, so the optional is tested again before it is read.
    if (done) {
      EXPECT_EQ((*done)["state"], "finished");
    }
    return Records("integrity poll");
  }
  json Command(const json& request) { return master.Ok("command", request); }
  std::vector<std::string> GatewayLines() {
    std::vector<std::string> out;
    for (const json& e : gateway.worker().Events()) {
      // A comparison of rfind from position 0 with 0 is a prefix test. CROB lines count only when
      // received from the peer "master", while the analog output lines below are taken from any
      // peer and direction.
      if (e.value("event", "") == "gw_traffic" && e["peer"] == "master" && e["dir"] == "rx" &&
          e["text"].get<std::string>().rfind("CROB", 0) == 0) {
        out.push_back(e["text"]);
      }
      if (e.value("event", "") == "gw_traffic" &&
          e["text"].get<std::string>().rfind("Analog output", 0) == 0) {
        out.push_back(e["text"]);
      }
    }
    return out;
  }
  std::vector<std::string> MasterLines() {
    std::vector<std::string> out;
    for (const json& e : master.Events()) {
      // Each entry is the direction, a space and the text, so a test can tell sent lines from
      // received ones.
      if (e.value("event", "") == "gw_traffic")
        out.push_back(e["dir"].get<std::string>() + " " + e["text"].get<std::string>());
    }
    return out;
  }

  bool typed;
  uint16_t port = FreePort();
  AnsweringGateway gateway;
  // Declared after the gateway, so it is destroyed first and the master goes away while its
  // outstation still runs.
  IedWorker master{kMaster};
};

// Returns the first match or null. The pointer leads into `records`, so the vector must be kept in
// a variable for as long as the result is used; passing Poll() directly would leave it dangling.
inline const json* Find(const std::vector<json>& records, const std::string& group, int address) {
  for (const json& r : records) {
    if (r["group"] == group && r["address"] == address) return &r;
  }
  return nullptr;
}

}  // namespace dnp3_pair
