// The Modbus/TCP client of the master worker ("modbus"): one connection to one server, range
// polls, single writes and the register finding.
#pragma once

#include <memory>

#include "tavrin_master/protocol_client.h"

namespace tavrin_master {

std::unique_ptr<ProtocolClient> MakeModbusClient(const Events& events);

// The sentence for a Modbus exception code.
std::string ExceptionText(int code);

}  // namespace tavrin_master
