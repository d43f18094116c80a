#include "app/master_provider.h"

#include "app/engine.h"
#include "app/gateway_provider.h"
#include "app/runtime_provider.h"

namespace app {

ToolsMaster::ToolsMaster(std::unique_ptr<gateway::service::Projects> projects,
                         gateway::service::Master::EmitFn emit, std::string executable,
                         gateway::service::MasterOptions options)
    : projects_(std::move(projects)) {
  master_ = std::make_unique<gateway::service::Master>(*projects_, std::move(emit),
                                                       std::move(executable), std::move(options));
}

ToolsMaster::~ToolsMaster() { master_.reset(); }

std::shared_ptr<Master> MakeMaster(Engine& engine, const std::shared_ptr<Gateway>& gateway) {
  auto* coordinator = dynamic_cast<CoordinatorRuntime*>(engine.runtime.get());
  auto store = engine.projects ? engine.projects->Store() : nullptr;
  if (!coordinator || !store) return nullptr;
  runtime::Coordinator& c = coordinator->coordinator();
  auto master = std::make_shared<ToolsMaster>(
      std::make_unique<GatewayProjects>(store, &c),
      [&c](const std::string& name, const pyjson::ObjectPtr& payload) { c.Emit(name, payload); },
      engine.options().Native("tavrin_master"));
  if (auto* g = dynamic_cast<ToolsGateway*>(gateway.get())) {
    // The gateway outlives no master call: the engine closes the gateway first and both
    // services live as long as the engine holds them.
    std::weak_ptr<Gateway> weak = gateway;
    master->Service().SetOnValues([weak, g] {
      if (auto held = weak.lock()) g->Service().MarkRemote();
    });
  }
  return master;
}

}  // namespace app
