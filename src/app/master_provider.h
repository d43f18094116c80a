// The SCADA master tool as the composer builds it: the Master over the project store with the
// Coordinator's event publisher, behind the shell's interface.
#pragma once

#include <memory>
#include <string>

#include "app/providers.h"
#include "gateway/service/bridge.h"
#include "gateway/service/master.h"

namespace app {

class Engine;

// The Master behind the shell's interface; the tools area reaches it through Service().
class ToolsMaster final : public Master {
 public:
  ToolsMaster(std::unique_ptr<gateway::service::Projects> projects,
              gateway::service::Master::EmitFn emit, std::string executable,
              gateway::service::MasterOptions options = {});
  ~ToolsMaster() override;
  void OnChange(ChangeHook hook) override { master_->OnChange(std::move(hook)); }
  void Autoconnect() override { master_->Autoconnect(); }
  void Disconnect(bool user) override { master_->Disconnect(user); }
  std::map<std::string, std::string> OwnAddresses() override { return master_->OwnAddresses(); }
  std::map<std::string, std::string> CardAddresses() override { return master_->CardAddresses(); }
  void SetLab(std::shared_ptr<LabAddresses> lab) override;
  gateway::service::Master& Service() { return *master_; }
  // Serves the master's received values through the gateway in its converter role, and marks
  // the gateway's converted points after every batch; undone when the master goes.
  void BridgeTo(const std::shared_ptr<Gateway>& gateway);

 private:
  std::unique_ptr<gateway::service::Projects> projects_;
  std::unique_ptr<gateway::service::Master> master_;
  std::unique_ptr<gateway::service::Converter> converter_;
  std::weak_ptr<Gateway> gateway_;
};

// The master on tavrin_master of the native folder, publishing through the Coordinator; its
// received values mark the gateway's converted points (when the gateway is the composer's).
// Null without the project store or the Coordinator.
std::shared_ptr<Master> MakeMaster(Engine& engine, const std::shared_ptr<Gateway>& gateway);

}  // namespace app
