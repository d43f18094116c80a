// The platform side of the engine: the update check, the network set-up service with the
// project's network section, the gateway firewall, the platform routes, the lab wiring and the
// address routes, built in that order once the project, the runtime and the tools exist.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/engine.h"
#include "app/lab_wiring.h"
#include "app/providers.h"
#include "netcfg/service.h"
#include "platformapi/area.h"

namespace app {

struct LabSide {
  std::shared_ptr<LabSetup> service;
  std::vector<api::Route> routes;  // the lab area's
};

// The factories the platform side is built from; an empty one means that piece is absent
// (its routes answer 501 kNotProvided, and without a lab service the lab functions do nothing).
struct PlatformFactories {
  // The network set-up service over the project's network section.
  std::function<std::unique_ptr<netcfg::NetworkService>(const Options&, netcfg::Projects*)> network;
  // The gateway worker's firewall rule; the network service may be null.
  std::function<std::shared_ptr<platformapi::Firewall>(Engine&, netcfg::NetworkService*)> firewall;
  // The lab network service with its routes.
  std::function<LabSide(Engine&, netcfg::NetworkService&, LabProjects&)> lab;
};

// The factories this build has: MakeNetworkService, the gateway firewall through the network
// service's elevated helper, and the lab set-up service over this PC's lab-network client.
PlatformFactories DefaultPlatformFactories();

// Builds the platform side for the engine (its project store, runtime, gateway, master and SNMP
// service as composed so far). Throws what a factory throws.
PlatformSide MakePlatformWith(Engine& engine, const PlatformFactories& factories);
PlatformSide MakePlatform(Engine& engine);

}  // namespace app
