// A point table and router whose main program answers every command at once: refused for the
// point ids in `refuse`, accepted otherwise.
#pragma once

#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tavrin_gateway/command_router.h"
#include "tavrin_gateway/point_table.h"

namespace tavrin_gateway {

class AnsweringGateway {
 public:
  explicit AnsweringGateway(const char* points) { table.Replace(nlohmann::json::parse(points)); }
  ~AnsweringGateway() {
    std::vector<std::thread> all;
    {
      std::lock_guard lock(mu_);
      all.swap(answerers_);
    }
    for (std::thread& t : all) t.join();
  }

  std::vector<nlohmann::json> Commands() {
    std::lock_guard lock(mu_);
    return commands_;
  }
  std::vector<nlohmann::json> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }

  std::set<std::string> refuse;
  PointTable table;
  CommandRouter router{[this](const nlohmann::json& frame) { OnFrame(frame); }};

 private:
  void OnFrame(const nlohmann::json& frame) {
    std::lock_guard lock(mu_);
    if (frame.value("event", "") != "gw_command") {
      events_.push_back(frame);
      return;
    }
    commands_.push_back(frame);
    const bool ok = refuse.count(frame.value("point_id", "")) == 0;
    // Answered from another thread: the router holds its lock while it writes the event.
    answerers_.emplace_back([this, token = frame["token"], ok] {
      router.DeliverResult(nlohmann::json{{"token", token}, {"ok", ok}, {"reason", "blocked"}});
    });
  }

  std::mutex mu_;
  std::vector<std::thread> answerers_;
  std::vector<nlohmann::json> commands_;
  std::vector<nlohmann::json> events_;
};

}  // namespace tavrin_gateway
