// For tests and benchmarks: a service manager that names this process as the service, so a
// server in the same process passes the client's check.
#pragma once

#include <unistd.h>

#include "labnet/manager.h"

namespace labnet::testing {

class SelfManager final : public ServiceManager {
 public:
  State Query() override { return {true, true}; }
  uint32_t MainPID() override { return static_cast<uint32_t>(getpid()); }
  void Install(const std::string&) override {}
  void Start() override {}
  void Stop(std::chrono::milliseconds) override {}
  void Remove() override {}
};

}  // namespace labnet::testing
