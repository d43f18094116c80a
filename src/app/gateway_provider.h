// The station gateway as the composer builds it: the Manager over the project store, the
// Coordinator's gateway ports and the shared control client, behind the shell's interface.
#pragma once

#include <memory>
#include <string>

#include "app/providers.h"
#include "gateway/service/manager.h"
#include "project/service/service.h"
#include "runtime/coordinator.h"

namespace app {

class Engine;

// The gateway's view of the project: the stored section and the IEDs with the runtime's
// per-IED state laid over (state when not empty, goose_state when the overlay has one).
class GatewayProjects final : public gateway::service::Projects {
 public:
  GatewayProjects(std::shared_ptr<project::service::Service> store, runtime::Coordinator* c)
      : store_(std::move(store)), c_(c) {}
  pyjson::ObjectPtr Gateway() override { return store_->Gateway(); }
  pyjson::ListPtr IEDs() override;
  void SaveGateway(const pyjson::ObjectPtr& section) override { store_->SaveGateway(section); }

 private:
  std::shared_ptr<project::service::Service> store_;
  runtime::Coordinator* c_;
};

// Whether an IPv4 address is on this PC. Every 127/8 address answers on lo while lo is up,
// so such an address counts as present exactly then; others are looked up in the address
// table. Throws when the table cannot be read.
bool GatewayHasAddress(const std::string& address,
                       const std::string& sys_class_net = "/sys/class/net");

// The Manager behind the shell's interface; the tools area reaches it through Service().
class ToolsGateway final : public Gateway {
 public:
  ToolsGateway(std::unique_ptr<gateway::service::Projects> projects,
               std::unique_ptr<gateway::service::Runtime> runtime,
               std::unique_ptr<gateway::service::TypedCommands> typed,
               tools::control::Operator* control, std::string executable);
  ~ToolsGateway() override;
  void OnChange(ChangeHook hook) override { manager_->OnChange(std::move(hook)); }
  void Autostart() override { manager_->Autostart(); }
  void ProjectChanged() override { manager_->ProjectChanged(); }
  void Stop(bool user) override { manager_->Stop(user); }
  std::map<std::string, std::string> OwnAddresses() override { return manager_->OwnAddresses(); }
  std::map<std::string, std::string> CardAddresses() override { return manager_->CardAddresses(); }
  void SetLab(std::shared_ptr<LabAddresses> lab) override;
  gateway::service::Manager& Service() { return *manager_; }

 private:
  std::unique_ptr<gateway::service::Projects> projects_;
  std::unique_ptr<gateway::service::Runtime> runtime_;
  std::unique_ptr<gateway::service::TypedCommands> typed_;
  std::unique_ptr<gateway::service::Manager> manager_;
};

// The lab service's own addresses as the gateway and the master place them (null for none).
std::shared_ptr<gateway::service::LabAddresses> OwnersLab(std::shared_ptr<LabAddresses> lab);
// The PC's adapters as the network settings read them.
std::vector<netcfg::Adapter> SystemAdapterList();

// The gateway on tavrin_gateway of the native folder; null without the project store or the
// Coordinator.
std::shared_ptr<Gateway> MakeGateway(Engine& engine,
                                     const std::shared_ptr<tools::control::Client>& control);

}  // namespace app
