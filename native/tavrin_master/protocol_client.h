// The device link of the master worker: one client per protocol behind one interface.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "tavrin_master/events.h"

namespace tavrin_master {

// Every operation throws a standard exception whose text is the reply's error.
class ProtocolClient {
 public:
  virtual ~ProtocolClient() = default;
  virtual nlohmann::json Connect(const nlohmann::json& settings) = 0;
  virtual nlohmann::json Interrogate(const nlohmann::json& request) = 0;
  virtual nlohmann::json Poll(const nlohmann::json&) {
    throw std::runtime_error("Polling ranges is for Modbus TCP only");
  }
  // Runs on the probe thread, beside the main thread's operations.
  virtual nlohmann::json Probe(const nlohmann::json&) {
    throw std::runtime_error("Finding registers is for Modbus TCP only");
  }
  // Called from the main thread while Probe runs; only raises a flag.
  virtual void StopProbe() {}
  virtual nlohmann::json Command(const nlohmann::json& request) = 0;
  virtual void Disconnect() = 0;
};

using ClientFactory = std::function<std::unique_ptr<ProtocolClient>(const Events& events)>;
// Protocol name ("dnp3", "iec104", "modbus") → factory.
using ClientFactories = std::map<std::string, ClientFactory>;

}  // namespace tavrin_master
