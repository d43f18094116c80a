#include "app/tools_providers.h"

#include <filesystem>
#include <utility>

#include "app/engine.h"
#include "app/gateway_provider.h"
#include "app/master_provider.h"
#include "app/scan_provider.h"
#include "app/snmp_provider.h"
#include "app/tools_area.h"
#include "snmpapi/area.h"
#include "tools/memory/memory.h"

namespace app {

std::shared_ptr<ControlClient> MakeControl(const std::string& executable) {
  return std::make_shared<ToolsControl>(std::make_shared<tools::control::Client>(executable));
}

ToolsSide MakeTools(Engine& engine) {
  const Options& options = engine.options();
  auto memory = std::make_shared<tools::memory::Store>(
      (std::filesystem::path(options.data_dir) / "tool-settings.json").string());
  std::shared_ptr<tools::control::Client> control;
  if (auto* shared = dynamic_cast<ToolsControl*>(engine.control.get())) control = shared->Client();
  Engine* e = &engine;
  auto explorer =
      tools::explorer::Service::New(options.Native("tavrin_live"), memory, control,
                                    [e](const std::string& name, pyjson::ObjectPtr payload) {
                                      e->Emit(name, std::move(payload));
                                    });
  ToolsSide side;
  side.explorer = std::make_shared<ToolsExplorer>(explorer);
  side.scanner = MakeScanner(options, memory);
  side.gateway = MakeGateway(engine, control);
  side.master = MakeMaster(engine, side.gateway);
  side.snmp = MakeSNMP(engine);

  ToolsParts parts;
  parts.explorer = std::move(explorer);
  parts.scan_owner = side.scanner;
  parts.scan = ScanService(*side.scanner);
  parts.memory = memory;
  parts.gateway = side.gateway;
  parts.master = side.master;
  parts.projects = engine.projects;
  parts.runtime = engine.runtime;
  // The PC's adapters as the system lists them, read afresh on every call.
  parts.cards = [](bool) { return ScanCards(netcfg::SystemAdapters().List()); };
  side.routes = toolsapi::Area(ToolsDeps(parts)).Routes();
  if (auto* snmp = dynamic_cast<SNMPTool*>(side.snmp.get())) {
    for (auto& r : snmpapi::Area(snmp->Service()).Routes()) side.routes.push_back(std::move(r));
  }
  return side;
}

}  // namespace app
