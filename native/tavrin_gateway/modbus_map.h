// The Modbus register map of the gateway: the point table laid over the four Modbus tables.
// Reads are answered from the table's current values; writes become commands that the router
// forwards, answered only after the main program's result. The coils and holding registers a
// master wrote successfully are kept so that it reads them back.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "tavrin_gateway/command_router.h"
#include "tavrin_gateway/point_table.h"

namespace tavrin_gateway {

struct ModbusAnswer {
  std::vector<uint8_t> pdu;  // a normal response or an exception (function | 0x80, code)
  std::string text;          // the request's traffic line
};

class ModbusHandler {
 public:
  ModbusHandler(PointTable& table, CommandRouter& router) : table_(table), router_(router) {}

  // Throws std::runtime_error when two points claim one register.
  void CheckRegisters() const;
  // One request PDU (function code first) from the master `peer`. Thread-safe; a write blocks
  // this thread until the main program answers (or the command timeout).
  ModbusAnswer HandlePdu(std::span<const uint8_t> pdu, const std::string& peer);
  // Whether HandlePdu serves this PDU's function, rather than answering that the function is
  // not supported or the PDU too short for it.
  static bool Serves(std::span<const uint8_t> pdu);

 private:
  ModbusAnswer ReadBits(uint8_t fc, uint16_t start, uint16_t quantity);
  ModbusAnswer ReadRegisters(uint8_t fc, uint16_t start, uint16_t quantity);
  ModbusAnswer WriteCoils(std::span<const uint8_t> pdu, uint16_t start,
                          const std::vector<bool>& states, const std::string& peer);
  ModbusAnswer WriteRegisters(std::span<const uint8_t> pdu, uint16_t start,
                              const std::vector<uint16_t>& words, const std::string& peer);

  PointTable& table_;
  CommandRouter& router_;
  std::mutex store_mu_;
  std::map<int32_t, bool> coils_;
  std::map<int32_t, uint16_t> written_;
};

// How many registers a point occupies (0 for bit points).
int RegisterWidth(const GatewayPoint& point);

}  // namespace tavrin_gateway
