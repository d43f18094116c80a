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

ToolsMaster::~ToolsMaster() {
  if (auto g = gateway_.lock()) {
    if (auto* tg = dynamic_cast<ToolsGateway*>(g.get())) tg->Service().SetConverter(nullptr);
  }
  master_.reset();
}

void ToolsMaster::SetLab(std::shared_ptr<LabAddresses> lab) {
  master_->SetLab(OwnersLab(std::move(lab)));
}

void ToolsMaster::BridgeTo(const std::shared_ptr<Gateway>& gateway) {
  auto* tg = dynamic_cast<ToolsGateway*>(gateway.get());
  if (!tg) return;
  gateway_ = gateway;
  converter_ = std::make_unique<gateway::service::MasterConverter>(
      std::make_unique<gateway::service::RemoteOf<gateway::service::Master>>(*master_));
  tg->Service().SetConverter(converter_.get());
  std::weak_ptr<Gateway> weak = gateway;
  master_->SetOnValues([weak] {
    auto held = weak.lock();
    if (auto* g = dynamic_cast<ToolsGateway*>(held.get())) g->Service().MarkRemote();
  });
}

std::shared_ptr<Master> MakeMaster(Engine& engine, const std::shared_ptr<Gateway>& gateway) {
  auto* coordinator = dynamic_cast<CoordinatorRuntime*>(engine.runtime.get());
  auto store = engine.projects ? engine.projects->Store() : nullptr;
  if (!coordinator || !store) return nullptr;
  runtime::Coordinator& c = coordinator->coordinator();
  auto master = std::make_shared<ToolsMaster>(
      std::make_unique<GatewayProjects>(store, &c),
      [&c](const std::string& name, const pyjson::ObjectPtr& payload) { c.Emit(name, payload); },
      engine.options().Native("tavrin_master"));
  master->Service().SetAdapters(SystemAdapterList);
  master->BridgeTo(gateway);
  return master;
}

}  // namespace app
