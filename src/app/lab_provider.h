// The engine's lab set-up service: one labsetup::Service over the project, gateway, master and
// SNMP services, the runtime, the lab-network client and the network set-up's adapters and own
// addresses, with its lab journal and the lab routes.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/platform_providers.h"
#include "labsetup/service.h"
#include "platform/executor.h"

namespace app {

// What the service reaches outside the engine: the lab-network service's operations, the ARP
// question and the elevator of the lab helper.
struct LabSystem {
  std::function<std::pair<bool, bool>()> state;
  std::function<std::string()> card;
  std::function<labsetup::Reply(const labsetup::Request&)> call;
  std::function<labsetup::Pinged(const std::string&, uint32_t)> ping;
  std::function<labsetup::Approved()> approved;
  std::function<bool(const std::string& address, const std::string& source)> ask;
  std::shared_ptr<platform::Elevator> elevator;
};

// The lab-network client of this PC, the ARP probe and the system's elevator.
LabSystem SystemLab();

// The lab side (PlatformFactories::lab) over the given system.
LabSide MakeLabSide(Engine& engine, netcfg::NetworkService& network, LabProjects& projects,
                    LabSystem system);

}  // namespace app
