#include "app/snmp_provider.h"

#include "app/engine.h"

namespace app {

std::vector<SNMPService::LabDevice> SNMPTool::LabDevices() {
  std::vector<LabDevice> out;
  for (const snmp::service::LabDevice& d : service_->LabDevices()) {
    out.push_back({d.id, d.name, d.lab_ip, d.port});
  }
  return out;
}

void SNMPTool::SetLabCard(LabCard card) {
  service_->SetLabCard({std::move(card.ensure), std::move(card.release)});
}

std::shared_ptr<SNMPService> MakeSNMP(Engine& engine) {
  std::shared_ptr<project::service::Service> store =
      engine.projects ? engine.projects->Store() : nullptr;
  if (!store) return nullptr;
  const Options& options = engine.options();
  Engine* e = &engine;
  auto service = std::make_shared<snmp::service::Service>(
      std::make_shared<SNMPProjects>(std::move(store)), options.Native("tavrin_snmp"),
      options.data_dir, nullptr, [e](const std::string& line) { e->Log(line); });
  return std::make_shared<SNMPTool>(std::move(service));
}

}  // namespace app
