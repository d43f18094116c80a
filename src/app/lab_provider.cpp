#include "app/lab_provider.h"

#include <filesystem>

#include "app/runtime_provider.h"
#include "apperr/error.h"
#include "labapi/area.h"
#include "labnet/arp.h"
#include "labnet/client.h"
#include "labnet/manager.h"
#include "labnet/rules.h"
#include "netcfg/ipv4.h"
#include "netcfg/service.h"
#include "platformapi/area.h"
#include "project/service/service.h"

namespace app {
namespace {

// The project, gateway, master and SNMP services as the lab set-up reads them.
class ProjectsPort final : public labsetup::Projects {
 public:
  explicit ProjectsPort(LabProjects p) : p_(std::move(p)) {}
  std::vector<labsetup::IED> SimulatedIEDs() override {
    std::vector<labsetup::IED> out;
    for (LabIED& d : p_.SimulatedIEDs()) {
      out.push_back({std::move(d.id), std::move(d.name), std::move(d.scl_ip), std::move(d.lab_ip)});
    }
    return out;
  }
  std::pair<std::string, std::string> Network() override { return p_.Network(); }
  void UseCard(const std::map<std::string, std::string>& addresses, const std::string& card,
               const std::string& label) override {
    p_.UseCard(addresses, card, label);
  }
  void SetLabIP(const std::string& id, const std::string& address) override {
    p_.SetLabIP(id, address);
  }
  std::map<std::string, std::string> InUse() override { return p_.InUse(); }
  std::map<std::string, std::string> Reserved() override { return p_.Reserved(); }

 private:
  LabProjects p_;
};

// The runtime's Coordinator. Held weakly: the runtime's hooks reach the lab service.
class RuntimePort final : public labsetup::Runtime {
 public:
  explicit RuntimePort(const std::shared_ptr<app::Runtime>& r) : r_(r) {}
  std::vector<std::string> Running() override {
    auto c = Coordinator();
    return c ? c->coordinator().Running() : std::vector<std::string>{};
  }
  void Start(const std::vector<std::string>& ids) override {
    if (auto c = Coordinator()) c->coordinator().Start(ids);
  }
  void Stop(const std::vector<std::string>& ids) override {
    if (auto c = Coordinator()) c->coordinator().Stop(ids);
  }
  void Stopped(const std::function<void()>& fn) override {
    if (auto r = r_.lock()) {
      r->Stopped(fn);
    } else {
      fn();
    }
  }

 private:
  std::shared_ptr<CoordinatorRuntime> Coordinator() {
    return std::dynamic_pointer_cast<CoordinatorRuntime>(r_.lock());
  }
  std::weak_ptr<app::Runtime> r_;
};

// The service as the gateway and the master place their own addresses with it.
class Owners final : public LabAddresses {
 public:
  explicit Owners(std::weak_ptr<labsetup::Service> s) : s_(std::move(s)) {}
  bool Ready() override {
    auto s = s_.lock();
    return s && s->Ready();
  }
  std::string CheckOwn(const std::string& address, const std::string& owner) override {
    return Service()->CheckOwn(address, owner);
  }
  void EnsureOwn(const std::string& address, const std::string& owner) override {
    Service()->EnsureOwn(address, owner);
  }
  void RemoveOwn(const std::string& address, const std::string& owner) override {
    if (auto s = s_.lock()) s->RemoveOwn(address, owner);
  }

 private:
  std::shared_ptr<labsetup::Service> Service() {
    auto s = s_.lock();
    if (!s) throw std::runtime_error("The lab network service has closed.");
    return s;
  }
  std::weak_ptr<labsetup::Service> s_;
};

// The service as the shell calls it.
class Setup final : public LabSetup {
 public:
  explicit Setup(std::shared_ptr<labsetup::Service> s)
      : s_(std::move(s)), owners_(std::make_shared<Owners>(s_)) {}
  void Release(bool forget_session) override { forget_session ? s_->EndSession() : s_->Release(); }
  bool RealCardsReady(const std::string& card) override { return s_->RealCardsReady(card); }
  void EnsureForRun(const std::string& card, const std::vector<std::string>& ids) override {
    s_->EnsureForRun(card, ids);
  }
  void SetAddress(const std::string& id, const std::string& address) override {
    s_->SetAddress(id, address);
  }
  std::string CheckOwn(const std::string& address, const std::string& owner) override {
    return s_->CheckOwn(address, owner);
  }
  void EnsureOwn(const std::string& address, const std::string& owner) override {
    s_->EnsureOwn(address, owner);
  }
  void EnsureRealOwn(const std::string& card, const std::string& address,
                     const std::string& owner) override {
    s_->EnsureRealOwn(card, address, owner);
  }
  std::string InstalledCard() override { return s_->windows.card(); }
  netcfg::Approved Approvals() override {
    netcfg::Approved out;
    if (!s_->windows.approved) return out;
    for (const auto& [card, addresses] : s_->windows.approved()) {
      for (const auto& [ip, prefix] : addresses) out[card][ip] = prefix;
    }
    return out;
  }
  std::optional<std::vector<std::string>> FirewallRules() override {
    const labsetup::Windows& w = s_->windows;
    if (!w.state || !w.call || !w.state().second) return std::nullopt;
    labnet::Reply reply;
    try {
      reply = w.call(labnet::RulesRequest());
    } catch (const std::exception&) {
      return std::nullopt;  // no answer: the journal says what is in force
    }
    try {
      return labnet::ListedRules(reply);
    } catch (const labnet::Error& e) {
      throw apperr::RuntimeError(e.what());
    }
  }
  std::shared_ptr<LabAddresses> ForOwners() override { return owners_; }

 private:
  std::shared_ptr<labsetup::Service> s_;
  std::shared_ptr<Owners> owners_;
};

}  // namespace

LabSystem SystemLab() {
  // The client asks the service manager for the service's process before it sends a byte.
  struct Held {
    std::unique_ptr<labnet::ServiceManager> manager;
    std::unique_ptr<labnet::Client> client;
  };
  auto held = std::make_shared<Held>();
  held->manager = labnet::SystemServiceManager();
  labnet::Client::Options o;
  o.manager = held->manager.get();
  held->client = std::make_unique<labnet::Client>(std::move(o));
  LabSystem s;
  s.state = [held] {
    const auto st = held->client->ServiceState();
    return std::pair{st.installed, st.running};
  };
  s.card = [held] { return held->client->InstalledCard(); };
  s.call = [held](const labsetup::Request& r) { return held->client->Call(r); };
  s.ping = [](const std::string& address, uint32_t ms) { return labnet::Ping(address, ms); };
  s.approved = [held] { return held->client->ReadApproved(); };
  // Without packet-socket rights the kernel's own neighbour resolution answers.
  s.ask = [](const std::string& address, const std::string& source) {
    return labnet::AskOn(address, source, std::chrono::milliseconds(1000), netcfg::SendARP);
  };
  s.elevator = platform::SystemElevator();
  return s;
}

LabSide MakeLabSide(Engine& engine, netcfg::NetworkService& network, LabProjects& projects,
                    LabSystem system) {
  const Options& options = engine.options();
  auto s = std::make_shared<labsetup::Service>();
  s->projects = std::make_shared<ProjectsPort>(projects);
  s->runtime = std::make_shared<RuntimePort>(engine.runtime);
  netcfg::NetworkService* net = &network;
  s->windows.adapters = [net] { return net->Adapters(true); };
  s->windows.state = std::move(system.state);
  s->windows.card = std::move(system.card);
  s->windows.call = std::move(system.call);
  s->windows.ping = std::move(system.ping);
  s->windows.approved = std::move(system.approved);
  s->windows.ours = [net] {
    try {
      return net->OurAddresses();
    } catch (const std::exception&) {
      return std::map<std::string, std::vector<std::string>>{};
    }
  };
  s->windows.free_ours = [net](const std::set<std::string>& a) { net->RemoveOurAddresses(a); };
  s->asker = std::make_shared<labsetup::Asker>();
  s->asker->Ask = std::move(system.ask);
  s->elevator = std::move(system.elevator);
  s->program = options.Native("trevalinor_labnet");
  s->directory = options.data_dir;
  s->journal = std::make_shared<netcfg::Journal>(
      (std::filesystem::path(options.data_dir) / "network" / "lab_journal.jsonl").string(),
      [] { return std::chrono::system_clock::now(); });
  s->journal->log = options.logf;
  s->new_id = network.new_id ? network.new_id : netcfg::RandomHex;

  LabSide side;
  side.service = std::make_shared<Setup>(s);
  labapi::Deps deps;
  deps.lab = labapi::Over(s);
  std::shared_ptr<project::service::Service> store =
      engine.projects ? engine.projects->Store() : nullptr;
  if (store) {
    deps.leave = [store] { platformapi::ProjectNetwork(store).LeaveLabMode(); };
  }
  side.routes = labapi::Area(std::move(deps)).Routes();
  return side;
}

}  // namespace app
