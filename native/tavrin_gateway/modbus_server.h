// The Modbus/TCP server of the gateway ("modbus"): one IPv4 listener, an accept thread and one
// thread per master connection, MBAP framing and the unit check around the register map.
#pragma once

#include <chrono>
#include <memory>

#include "tavrin_gateway/protocol_server.h"

namespace tavrin_gateway {

struct ModbusServerOptions {
  // A connection whose master sends nothing for this long is closed to free its slot.
  std::chrono::milliseconds idle_timeout{60000};
  // A connection that has not completed a request keeps its slot for this long after taking it
  // against newcomers whose request has not arrived either, so that a master may take its time
  // over its first request.
  std::chrono::milliseconds slot_grace{3000};
  // ... and against every newcomer, also one whose request waits already, for this long (never
  // longer than the grace): a master that sends its first request within it is proven then and
  // keeps its slot, however often other peers arrive with a request.
  std::chrono::milliseconds slot_window{1000};
};

std::unique_ptr<ProtocolServer> MakeModbusServer(PointTable& table, CommandRouter& router,
                                                 ModbusServerOptions options = {});

}  // namespace tavrin_gateway
