// The tools side's factories of DefaultProviders: the shared control client and the MMS
// explorer with its own live worker and the tools' memory store.
#pragma once

#include <memory>
#include <string>

#include "app/providers.h"
#include "tools/control/control.h"
#include "tools/explorer/explorer.h"

namespace app {

class Engine;

// The one shared control client of the tools behind the shell's interface; its users reach
// the client itself through Client().
class ToolsControl final : public ControlClient {
 public:
  explicit ToolsControl(std::shared_ptr<tools::control::Client> client)
      : client_(std::move(client)) {}
  void Close() override { client_->Close(); }
  const std::shared_ptr<tools::control::Client>& Client() const { return client_; }

 private:
  std::shared_ptr<tools::control::Client> client_;
};

// The MMS explorer behind the shell's interface; the tools area reaches the service through
// Service().
class ToolsExplorer final : public Explorer {
 public:
  explicit ToolsExplorer(std::shared_ptr<tools::explorer::Service> service)
      : service_(std::move(service)) {}
  void OnChange(ChangeHook hook) override { service_->OnChange(std::move(hook)); }
  void Close() override { service_->Close(); }
  const std::shared_ptr<tools::explorer::Service>& Service() const { return service_; }

 private:
  std::shared_ptr<tools::explorer::Service> service_;
};

// The shared control client on tavrin_control at `executable`, started on first use.
std::shared_ptr<ControlClient> MakeControl(const std::string& executable);
// The memory store on the data folder's "tool-settings.json", the explorer on tavrin_live of
// the native folder with the engine's control client and its event publisher, and the IED
// search on the same store.
ToolsSide MakeTools(Engine& engine);

}  // namespace app
