// The protocol servers behind `start`: each serves the point table to SCADA masters and forwards
// their commands through the router. Every call comes from the main thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tavrin_gateway/command_router.h"
#include "tavrin_gateway/point_table.h"

namespace tavrin_gateway {

class ProtocolServer {
 public:
  // Releases everything the server holds; ends whatever it still runs.
  virtual ~ProtocolServer() = default;
  // Brings the server up with its settings; the value is the `result` of `start`. Throws a
  // standard exception whose text becomes the error reply.
  virtual nlohmann::json Start(const nlohmann::json& settings) = 0;
  // Copies of the points an `update` changed, in request order.
  virtual void ValuesChanged(const std::vector<GatewayPoint>& points) = 0;
  // No new connections, no further commands.
  virtual void Stop() = 0;
};

// Makes a server over the table and router, which outlive it.
using ServerFactory =
    std::function<std::unique_ptr<ProtocolServer>(PointTable& table, CommandRouter& router)>;
// Protocol name ("iec104", "modbus", "dnp3") → factory.
using ServerFactories = std::map<std::string, ServerFactory>;

}  // namespace tavrin_gateway
