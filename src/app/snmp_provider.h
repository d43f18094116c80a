// The SNMP tool of the shell: the SNMP service on the project's snmp section and tavrin_snmp of
// the native folder, behind the shell's interface.
#pragma once

#include <memory>

#include "app/services.h"
#include "project/service/service.h"
#include "snmp/service/service.h"

namespace app {

class Engine;

// The project store as the SNMP service's access to its section.
class SNMPProjects final : public snmp::service::Projects {
 public:
  explicit SNMPProjects(std::shared_ptr<project::service::Service> store)
      : store_(std::move(store)) {}
  pyjson::ObjectPtr SNMP() override { return store_->SNMP(); }
  void SaveSNMP(pyjson::ObjectPtr section) override { store_->SaveSNMP(std::move(section)); }

 private:
  std::shared_ptr<project::service::Service> store_;
};

// The SNMP service behind the shell's interface; the SNMP area reaches it through Service().
class SNMPTool final : public SNMPService {
 public:
  explicit SNMPTool(std::shared_ptr<snmp::service::Service> service)
      : service_(std::move(service)) {}
  void OnChange(ChangeHook hook) override { service_->OnChange(std::move(hook)); }
  void Autostart() override { service_->Autostart(); }
  void AutoListen() override { service_->AutoListen(); }
  void NetworkChanged() override { service_->NetworkChanged(); }
  void Close() override { service_->Close(); }
  // The lab side: the devices and their card addresses as the network set-up and the lab
  // service see them.
  std::vector<LabDevice> LabDevices() override;
  void SetLabIPs(const std::map<std::string, std::string>& addresses) override {
    service_->SetLabIPs(addresses);
  }
  std::map<std::string, std::string> CardAddresses() override { return service_->CardAddresses(); }
  void SetNetwork(std::function<bool()> on_card) override {
    service_->SetNetwork(std::move(on_card));
  }
  void SetLabCard(LabCard card) override;
  const std::shared_ptr<snmp::service::Service>& Service() const { return service_; }

 private:
  std::shared_ptr<snmp::service::Service> service_;
};

// The service on the engine's project store, tavrin_snmp in the native folder, the data folder
// and the engine's log; null without a project store.
std::shared_ptr<SNMPService> MakeSNMP(Engine& engine);

}  // namespace app
