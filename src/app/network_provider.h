// The network set-up service of the engine, for the platform routes' network-service factory.
#pragma once

#include <memory>

#include "app/engine.h"
#include "netcfg/service.h"

namespace app {

// The engine's network set-up service over the project (which must outlive it): the IED worker
// in the native folder (the other workers beside it), the main program's own path (the
// application-executable option, else the running program), the data folder, the system
// elevator (direct when the engine runs as root, else pkexec), the change journal in the data
// folder telling the engine's log of a torn record. Throws std::system_error when
// the running program's path cannot be read.
std::unique_ptr<netcfg::NetworkService> MakeNetworkService(const Options& options,
                                                           netcfg::Projects* projects);

}  // namespace app
