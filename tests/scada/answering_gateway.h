// tavrin_gateway with the main program's side of command forwarding: every gw_command is
// answered with command_result, ok unless its point id is "blocked"; one for the point id
// "silent" waits until Release.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../support/ied_worker.h"
#include "netio/socket.h"

namespace scada_test {

using nlohmann::json;

inline const std::string kGateway = std::string(TRV_BIN_DIR) + "/native/tavrin_gateway";

class AnsweringGateway {
 public:
  AnsweringGateway()
      : gateway_(kGateway, [this](const json& e) {
          if (e.value("event", "") != "gw_command") return;
          std::lock_guard lock(mu_);
          commands_.push_back(e);
          if (e["point_id"] == "silent") {
            held_.push_back(e["token"]);
          } else {
            todo_.push_back(json{{"token", e["token"]}, {"ok", e["point_id"] != "blocked"}});
          }
        }) {
    answerer_ = std::thread([this] { Answer(); });
  }
  ~AnsweringGateway() {
    done_ = true;
    answerer_.join();
  }

  // Starts the Modbus server on a free loopback port with `points` and sets `values`.
  uint16_t StartModbus(const char* points, const char* values) {
    const uint16_t port =
        netio::TcpListener::Listen(netio::ParseEndpoint("127.0.0.1", 0)).local().port();
    gateway_.Ok("start", json{{"protocol", "modbus"},
                              {"points", json::parse(points)},
                              {"settings", {{"port", port}}}});
    gateway_.Ok("update", json{{"values", json::parse(values)}});
    return port;
  }
  // Answers the commands held for "silent".
  void Release() {
    std::vector<json> held;
    {
      std::lock_guard lock(mu_);
      held.swap(held_);
    }
    for (const json& token : held) {
      gateway_.Call("command_result", json{{"token", token}, {"ok", true}, {"reason", ""}});
    }
  }
  std::vector<json> Commands() {
    std::lock_guard lock(mu_);
    return commands_;
  }
  void ClearCommands() {
    std::lock_guard lock(mu_);
    commands_.clear();
  }
  ied_test::IedWorker& worker() { return gateway_; }

 private:
  void Answer() {
    while (!done_) {
      std::vector<json> todo;
      {
        std::lock_guard lock(mu_);
        todo.swap(todo_);
      }
      for (json answer : todo) {
        answer["reason"] = "interlocked";
        gateway_.Call("command_result", answer);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  std::mutex mu_;
  std::vector<json> commands_;
  std::vector<json> todo_;  // {"token", "ok"} to answer
  std::vector<json> held_;  // tokens of "silent"
  ied_test::IedWorker gateway_;
  std::atomic<bool> done_{false};
  std::thread answerer_;
};

// The points that the peer tests serve.
inline constexpr const char* kPeerPoints = R"([
  {"id":"flow","kind":"float","address":100},
  {"id":"tap","kind":"step_position","address":102},
  {"id":"alarm","kind":"single","address":3},
  {"id":"breaker","kind":"command_single","address":5},
  {"id":"blocked","kind":"command_single","address":6},
  {"id":"remote","kind":"command_single","address":7,"monitor_only":true},
  {"id":"limit","kind":"command_setpoint","address":200,"format":"int16"},
  {"id":"target","kind":"command_setpoint","address":202,"format":"float"}])";
inline constexpr const char* kPeerValues =
    R"([{"id":"flow","value":1.5},{"id":"tap","value":7},{"id":"alarm","value":1}])";

}  // namespace scada_test
