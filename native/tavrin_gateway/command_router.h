// Forwards the commands that SCADA masters send to the main program as `gw_command` events and
// blocks the protocol thread that received one until `command_result` answers it, the timeout
// passes or the gateway stops. Also writes the `gw_client` and `gw_traffic` events of the
// protocol servers.
//
// Lock order: the router's mutex, then the frame writer's; the traffic limiter's lock is never
// held with another.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "framechannel/request_envelope.h"
#include "scadacommon/traffic.h"
#include "tavrin_gateway/point_table.h"

namespace tavrin_gateway {

// Every protocol server waits this long for the main program's answer.
inline constexpr int kCommandTimeoutMs = 15000;

struct CommandResult {
  bool ok = false;
  std::string reason;
};

class CommandRouter {
 public:
  // `events` writes frames from any thread; `limiter` bounds the traffic lines.
  explicit CommandRouter(framechannel::FrameSink events, scadacommon::TrafficLimiter& limiter =
                                                             scadacommon::ProcessTrafficLimiter());

  // The simple form: `value` leaves as a JSON Boolean and no "wire" is sent.
  CommandResult Forward(const GatewayPoint& point, bool value, const std::string& protocol,
                        const std::string& peer, int timeout_ms);
  // The general form, with the protocol's description of the command as "wire".
  CommandResult Forward(const GatewayPoint& point, const nlohmann::json& value,
                        const nlohmann::json& wire, const std::string& protocol,
                        const std::string& peer, int timeout_ms);
  CommandResult SendAndWait(const nlohmann::json& payload, int timeout_ms);

  // The `command_result` request. Throws the JSON library's errors for a bad token, or for a
  // bad "ok"/"reason" of a waited token (which then goes on waiting).
  void DeliverResult(const nlohmann::json& request);
  // Ends every waiting command with "the gateway is stopping" and refuses new ones until Reset.
  void StopCommands();
  void Reset();

  void set_typed(bool typed) { typed_ = typed; }
  bool typed() const { return typed_; }

  void EmitClient(const std::string& state, const std::string& peer);
  void EmitTraffic(const std::string& dir, const std::string& peer, const std::string& text);

 private:
  framechannel::FrameSink events_;
  scadacommon::TrafficLimiter& limiter_;
  bool typed_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, CommandResult> results_;
  std::set<std::string> pending_;
  bool stopping_ = false;
  uint32_t counter_ = 0;
};

}  // namespace tavrin_gateway
