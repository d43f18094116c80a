#include "app/tools_area.h"

#include <utility>

#include "app/gateway_provider.h"
#include "app/master_provider.h"
#include "app/runtime_provider.h"
#include "app/services.h"

namespace app {

namespace {

using pyjson::List;
using pyjson::ObjectPtr;
using pyjson::Value;

class ExplorerPart final : public toolsapi::Explorer {
 public:
  explicit ExplorerPart(std::shared_ptr<tools::explorer::Service> s) : s_(std::move(s)) {}
  ObjectPtr Warm() override { return s_->Warm(); }
  ObjectPtr ConnectThrough(const Value& host, const Value& port,
                           const std::string& local) override {
    return s_->ConnectThrough(host, port, local);
  }
  ObjectPtr Disconnect() override { return s_->Disconnect(); }
  ObjectPtr Status() override { return s_->Status(); }
  ObjectPtr Activity() override { return s_->Activity(); }
  Value Devices() override { return s_->Devices(); }
  Value Nodes(const std::string& device) override { return s_->Nodes(device); }
  ObjectPtr Node(const std::string& ref) override { return s_->Node(ref); }
  ObjectPtr Read(const List& items) override { return s_->Read(items); }
  ObjectPtr SetWatch(const List& items, const Value& interval) override {
    return s_->SetWatch(items, interval);
  }
  ObjectPtr StartPolling() override { return s_->StartPolling(); }
  ObjectPtr StopPolling() override { return s_->StopPolling(); }
  ObjectPtr Operate(const std::string& ref, const Value& value, const Value& options,
                    bool confirmed) override {
    return s_->Operate(ref, value, options, confirmed);
  }
  ObjectPtr Command(const std::string& action, const std::string& ref, const std::string& kind,
                    const Value& value, const Value& options, bool confirmed) override {
    return s_->Command(action, ref, kind, value, options, confirmed);
  }

 private:
  std::shared_ptr<tools::explorer::Service> s_;
};

class ScannerPart final : public toolsapi::Scanner {
 public:
  ScannerPart(std::shared_ptr<void> owner, tools::scan::Service* s)
      : owner_(std::move(owner)), s_(s) {}
  ObjectPtr Preview(const Value& range, const Value& port) override {
    return s_->Preview(range, port);
  }
  ObjectPtr Start(const Value& range, const Value& port) override { return s_->Start(range, port); }
  void StartGroups(const std::string& mode, const std::string& range,
                   const std::vector<tools::scan::Group>& groups, const Value& port) override {
    s_->StartGroups(mode, range, groups, port);
  }
  ObjectPtr Stop() override { return s_->Stop(); }
  ObjectPtr Status() override { return s_->Status(); }
  Snap Snapshot() override {
    auto snap = s_->Snapshot();
    return {snap.state, snap.probed, snap.total};
  }

 private:
  std::shared_ptr<void> owner_;  // keeps the service alive
  tools::scan::Service* s_;
};

class GatewayPart final : public toolsapi::Gateway, public toolsapi::GatewayNetwork {
 public:
  GatewayPart(std::shared_ptr<app::Gateway> owner, gateway::service::Manager* m)
      : owner_(std::move(owner)), m_(m) {}
  ObjectPtr Status() override { return m_->Status(); }
  ObjectPtr Config() override { return m_->Config(); }
  std::string State() override { return m_->State(); }
  ObjectPtr Start() override { return m_->Start(); }
  ObjectPtr Stop(bool user) override { return m_->Stop(user); }
  ObjectPtr Point(const Value& id) override { return m_->Point(id); }
  ObjectPtr Send(const std::string& point_id, const Value& value) override {
    return m_->Send(point_id, value);
  }
  const tools::numlog::Log& Traffic() override { return m_->Traffic(); }
  const tools::numlog::Log& Commands() override { return m_->Commands(); }
  ObjectPtr SetOwnValue(const std::string& point_id, const Value& value) override {
    return m_->SetOwnValue(point_id, value);
  }
  pyjson::ListPtr Table(const std::string& protocol) override { return m_->Table(protocol); }
  gateway::masterpoints::Mapped Mapped(const std::string& protocol, int64_t address,
                                       const std::string& kind) override {
    return m_->Mapped(protocol, address, kind);
  }
  ObjectPtr Network() override { return m_->Network(); }
  void SaveNetwork(const std::string& choice, const std::string& allowed) override {
    m_->SaveNetwork(choice, allowed);
  }
  void AddOwnAddress(const std::string& address) override { m_->AddOwnAddress(address); }

 private:
  std::shared_ptr<app::Gateway> owner_;  // keeps the manager alive
  gateway::service::Manager* m_;
};

class MasterPart final : public toolsapi::Master, public toolsapi::MasterNetwork {
 public:
  MasterPart(std::shared_ptr<app::Master> owner, gateway::service::Master* m)
      : owner_(std::move(owner)), m_(m) {}
  ObjectPtr Status() override { return m_->Status(); }
  bool Busy() override { return m_->Busy(); }
  ObjectPtr Config() override { return m_->Config(); }
  void Save(const ObjectPtr& section) override { m_->Save(section); }
  ObjectPtr Connect() override { return m_->Connect(); }
  ObjectPtr Disconnect(bool user) override { return m_->Disconnect(user); }
  Value Interrogate() override { return m_->Interrogate(); }
  ObjectPtr Command(const ObjectPtr& command, const std::string& who) override {
    return m_->Command(command, who);
  }
  ObjectPtr Cyclic() override { return m_->CyclicState(); }
  ObjectPtr StartCyclic(const ObjectPtr& command, int64_t interval_ms, int64_t step,
                        bool toggle) override {
    return m_->StartCyclic(command, interval_ms, step, toggle);
  }
  ObjectPtr StopCyclic() override { return m_->StopCyclic(); }
  const tools::numlog::Log& Traffic() override { return m_->Traffic(); }
  const tools::numlog::Log& Commands() override { return m_->Commands(); }
  pyjson::ListPtr Points() override { return m_->Points(); }
  std::pair<pyjson::ListPtr, size_t> PointsPage(size_t offset, size_t limit) override {
    return m_->PointsPage(offset, limit);
  }
  std::pair<std::string, pyjson::ListPtr> PointList() override { return m_->List(); }
  pyjson::ListPtr SaveList(const Value& points) override { return m_->SaveList(points); }
  void SetCheckIED(bool on) override { m_->SetCheckIED(on); }
  bool CheckIED() override { return m_->CheckIED(); }
  gateway::masterpoints::Link Link() override { return m_->Link(); }
  ObjectPtr FindRegisters(const std::string& table, int64_t start, int64_t end) override {
    return m_->FindRegisters(table, start, end);
  }
  ObjectPtr StopFindRegisters() override { return m_->StopFindRegisters(); }
  ObjectPtr Probe() override { return m_->FindProbe().Snapshot(); }
  ObjectPtr Network() override { return m_->Network().Network(); }
  void SaveNetwork(const std::string& local) override { m_->Network().SaveNetwork(local); }
  void AddOwnAddress(const std::string& address) override {
    m_->Network().AddOwnAddress(address);
  }

 private:
  std::shared_ptr<app::Master> owner_;  // keeps the master alive
  gateway::service::Master* m_;
};

class MemoryPart final : public toolsapi::Memory {
 public:
  explicit MemoryPart(std::shared_ptr<tools::memory::Store> s) : s_(std::move(s)) {}
  ObjectPtr Get() override { return s_->Get(); }
  ObjectPtr Update(const std::string& section, const pyjson::Object& changes) override {
    return s_->Update(section, changes);
  }

 private:
  std::shared_ptr<tools::memory::Store> s_;
};

class ProjectsPart final : public toolsapi::Projects {
 public:
  explicit ProjectsPart(std::shared_ptr<project::service::Service> s) : s_(std::move(s)) {}
  Value Gateway() override {
    ObjectPtr g = s_->Gateway();
    return g ? Value(g) : Value();
  }
  List IEDs() override { return s_->IEDs(); }
  void SaveGateway(const ObjectPtr& section) override { s_->SaveGateway(section); }
  void SaveTestPanel(const pyjson::ListPtr& list) override { s_->SaveTestPanel(list); }

 private:
  std::shared_ptr<project::service::Service> s_;
};

class RuntimePart final : public toolsapi::Runtime {
 public:
  explicit RuntimePart(std::shared_ptr<app::Runtime> r) : r_(std::move(r)) {}
  int64_t RunningSequences() override {
    auto* c = dynamic_cast<CoordinatorRuntime*>(r_.get());
    return c ? c->coordinator().RunningSequences() : 0;
  }
  void Stopped(const std::function<void()>& fn) override { r_->Stopped(fn); }

 private:
  std::shared_ptr<app::Runtime> r_;
};

}  // namespace

std::vector<tools::scan::Card> ScanCards(const std::vector<netcfg::Adapter>& adapters) {
  std::vector<tools::scan::Card> cards;
  cards.reserve(adapters.size());
  for (const auto& a : adapters) {
    tools::scan::Card card{a.guid, a.name, a.kind, a.status, {}};
    for (const auto& address : a.addresses) card.addresses.push_back({address.ip, address.prefix});
    cards.push_back(std::move(card));
  }
  return cards;
}

toolsapi::Deps ToolsDeps(const ToolsParts& parts) {
  toolsapi::Deps deps;
  if (parts.explorer) deps.explorer = std::make_shared<ExplorerPart>(parts.explorer);
  if (parts.scan) deps.scanner = std::make_shared<ScannerPart>(parts.scan_owner, parts.scan);
  if (auto* g = dynamic_cast<ToolsGateway*>(parts.gateway.get())) {
    auto part = std::make_shared<GatewayPart>(parts.gateway, &g->Service());
    deps.gateway = part;
    deps.gateway_network = part;
  }
  if (auto* m = dynamic_cast<ToolsMaster*>(parts.master.get())) {
    auto part = std::make_shared<MasterPart>(parts.master, &m->Service());
    deps.master = part;
    deps.master_network = part;
  }
  if (parts.memory) deps.memory = std::make_shared<MemoryPart>(parts.memory);
  if (parts.projects) {
    if (auto store = parts.projects->Store()) deps.projects = std::make_shared<ProjectsPart>(store);
  }
  if (parts.runtime) deps.runtime = std::make_shared<RuntimePart>(parts.runtime);
  deps.cards = parts.cards;
  return deps;
}

}  // namespace app
