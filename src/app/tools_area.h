// The tools area as the composer builds it: the device tools' services behind the area's
// narrow interfaces, and the PC's network cards as the IED search sees them.
#pragma once

#include <memory>
#include <vector>

#include "api/route.h"
#include "netcfg/adapters.h"
#include "tools/explorer/explorer.h"
#include "tools/memory/memory.h"
#include "tools/scan/address.h"
#include "tools/scan/service.h"
#include "toolsapi/area.h"

namespace app {

class Engine;
class Runtime;
class Gateway;
class Master;
class ProjectService;

// The adapters as search cards: guid, name, kind and status kept, every address with its prefix.
std::vector<tools::scan::Card> ScanCards(const std::vector<netcfg::Adapter>& adapters);

// The parts of the tools area the composer has; any may be null.
struct ToolsParts {
  std::shared_ptr<tools::explorer::Service> explorer;
  // The search service and what owns it.
  std::shared_ptr<void> scan_owner;
  tools::scan::Service* scan = nullptr;
  std::shared_ptr<tools::memory::Store> memory;
  // The station gateway; its status is read when it is the composer's Manager.
  std::shared_ptr<Gateway> gateway;
  // The SCADA master; its status is read when it is the composer's Master.
  std::shared_ptr<Master> master;
  std::shared_ptr<ProjectService> projects;
  std::shared_ptr<Runtime> runtime;
  toolsapi::Cards cards;
};

// The area's dependencies over the parts (absent parts stay null).
toolsapi::Deps ToolsDeps(const ToolsParts& parts);

}  // namespace app
