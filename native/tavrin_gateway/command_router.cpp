#include "tavrin_gateway/command_router.h"

#include <chrono>
#include <utility>

namespace tavrin_gateway {

using nlohmann::json;

namespace {
constexpr const char* kStopping = "the gateway is stopping";
constexpr const char* kNoAnswer = "no answer from Trevalinor within the command timeout";
}  // namespace

CommandRouter::CommandRouter(framechannel::FrameSink events, scadacommon::TrafficLimiter& limiter)
    : events_(std::move(events)), limiter_(limiter) {}

CommandResult CommandRouter::Forward(const GatewayPoint& point, bool value,
                                     const std::string& protocol, const std::string& peer,
                                     int timeout_ms) {
  return SendAndWait(
      json{{"point_id", point.id}, {"value", value}, {"protocol", protocol}, {"peer", peer}},
      timeout_ms);
}

CommandResult CommandRouter::Forward(const GatewayPoint& point, const json& value, const json& wire,
                                     const std::string& protocol, const std::string& peer,
                                     int timeout_ms) {
  return SendAndWait(json{{"point_id", point.id},
                          {"value", value},
                          {"protocol", protocol},
                          {"peer", peer},
                          {"wire", wire}},
                     timeout_ms);
}

CommandResult CommandRouter::SendAndWait(const json& payload, int timeout_ms) {
  std::unique_lock lock(mu_);
  if (stopping_) return {false, kStopping};
  const std::string token = "cmd-" + std::to_string(++counter_);
  json frame = payload;
  frame["event"] = "gw_command";
  frame["token"] = token;
  events_(frame);
  pending_.insert(token);
  cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
               [&] { return results_.count(token) != 0 || stopping_; });
  pending_.erase(token);
  if (auto it = results_.find(token); it != results_.end()) {
    CommandResult result = std::move(it->second);
    results_.erase(it);
    return result;
  }
  return {false, stopping_ ? kStopping : kNoAnswer};
}

void CommandRouter::DeliverResult(const json& request) {
  {
    std::lock_guard lock(mu_);
    const std::string token = request.at("token").get<std::string>();
    if (pending_.count(token) == 0) return;
    CommandResult result{request.value("ok", false), request.value("reason", std::string())};
    results_[token] = std::move(result);
  }
  cv_.notify_all();
}

void CommandRouter::StopCommands() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
}

void CommandRouter::Reset() {
  std::lock_guard lock(mu_);
  stopping_ = false;
  results_.clear();
}

void CommandRouter::EmitClient(const std::string& state, const std::string& peer) {
  events_(json{{"event", "gw_client"}, {"state", state}, {"peer", peer}});
}

void CommandRouter::EmitTraffic(const std::string& dir, const std::string& peer,
                                const std::string& text) {
  scadacommon::EmitTraffic(limiter_, events_, dir, peer, text);
}

}  // namespace tavrin_gateway
