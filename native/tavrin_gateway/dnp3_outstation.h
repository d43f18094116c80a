// The DNP3 outstation of the gateway ("dnp3"): the point table as a DNP3 database on one TCP
// server channel, values with flags and times as events, command points that mirror the status
// points they operate, and the library's channel states and header lines as events.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tavrin_gateway/protocol_server.h"

namespace tavrin_gateway {

std::unique_ptr<ProtocolServer> MakeDnp3Outstation(PointTable& table, CommandRouter& router);

// The DNP3 flag octet of a point's quality: ONLINE unless invalid, COMM_LOST when the source is
// gone, LOCAL_FORCED for quality bit 0x400, OVER_RANGE for bit 0x4 on "float" and "integer".
uint8_t Dnp3Flags(const GatewayPoint& point);

// The id up to its last ":" (the whole id without one).
std::string IdPrefix(const std::string& id);
// Whether a command kind can operate a status kind: the two binary commands with "single" and
// "double", "command_setpoint" with "float" and "integer".
bool PairsWith(const std::string& command_kind, const std::string& status_kind);

// Status point id → the command points that report its state as their output status.
using CommandPairs = std::map<std::string, std::vector<GatewayPoint>>;
// Each command point joins the first status point (in id order) that it pairs with and whose
// id prefix begins with the command's id prefix and ".". `points` are in id order.
CommandPairs BuildCommandPairs(const std::vector<GatewayPoint>& points);

}  // namespace tavrin_gateway
