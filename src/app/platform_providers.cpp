/*
 * Composes the platform side of an engine from factories, any of which may be empty. Thin adapters
 * give the routes an object to call even when a piece is absent, and then answer 501 or a neutral
 * value. MakePlatformWith runs its steps in a fixed order: the network service comes first with a
 * placeholder for the lab, the routes and the lab service are built over it, and the lab's real
 * hooks are put in afterwards. Services that refer to each other hold either shared pointers, or
 * weak and plain ones where a shared one would make a cycle.
 */
#include "app/platform_providers.h"

#include <utility>

#include "addressapi/routes.h"
#include "app/engine.h"
#include "app/lab_provider.h"
#include "app/network_provider.h"
#include "app/runtime_provider.h"
#include "httpapi/respond.h"
#include "netaddr/service.h"
#include "netcfg/changeplan.h"
#include "netcfg/firewall.h"
#include "netcfg/gateway_firewall.h"
#include "platform/executor.h"
#include "project/service/service.h"
#include "updates/service.h"

namespace app {
namespace {

using pyjson::ObjectPtr;
using pyjson::Value;

// Ends a call whose piece is absent by throwing the 501 as an exception. As it never returns, an
// override with a result type can consist of this call alone.
[[noreturn]] void NotProvided() { throw httpapi::HTTPError(501, std::string(kNotProvided)); }

// The update check as the engine and the platform routes see it.
class UpdatesSide final : public Updates, public platformapi::Updates {
 public:
  explicit UpdatesSide(updates::Options options) : s_(std::move(options)) {}
  void Run(std::stop_token stop) override {
    // The switch is read when Run starts, so with the check off the thread returns at once instead
    // of sitting through the schedule's waits.
    if (updates::BackgroundOff()) return;
    s_.Run(stop, updates::RealSchedule());
  }
  ObjectPtr Check(bool manual) override { return s_.Check(manual); }
  ObjectPtr Configure(const Value& value) override { return s_.Configure(value); }
  ObjectPtr Status() override { return s_.Status(); }

 private:
  updates::Service s_;
};

// The network set-up service behind the platform routes. Without a service the adapter list
// is read afresh from the system and the rest is not provided.
class NetworkSide final : public platformapi::Network {
 public:
  // s may be null. Each method tests it at the call, so the routes can be registered in either
  // case and fail only when used.
  explicit NetworkSide(std::shared_ptr<netcfg::NetworkService> s) : s_(std::move(s)) {}
  std::vector<netcfg::Adapter> Adapters(bool refresh) override {
    if (s_) return s_->Adapters(refresh);
    // Nothing is cached on this path, so refresh makes no difference.
    return netcfg::SystemAdapters().List();
  }
  ObjectPtr Preview(const Value& guid, const std::string& strategy, const Value& manual) override {
    if (!s_) NotProvided();
    return s_->Preview(guid, strategy, manual);
  }
  ObjectPtr PreviewProgress() override {
    if (!s_) NotProvided();
    return s_->Progress();
  }
  ObjectPtr Apply(const Value& fingerprint, const Value& confirm) override {
    if (!s_) NotProvided();
    return s_->Apply(fingerprint, confirm);
  }
  ObjectPtr Cleanup(const Value& fingerprint, const Value& confirm) override {
    if (!s_) NotProvided();
    return s_->Cleanup(fingerprint, confirm);
  }
  ObjectPtr CleanupPreview() override {
    if (!s_) NotProvided();
    return s_->CleanupPreview();
  }
  ObjectPtr LeftoverAddresses() override {
    if (!s_) NotProvided();
    return s_->LeftoverAddresses();
  }
  ObjectPtr RemoveLeftoverAddresses(const Value& fingerprint, const Value& confirm) override {
    if (!s_) NotProvided();
    return s_->RemoveLeftoverAddresses(fingerprint, confirm);
  }

 private:
  std::shared_ptr<netcfg::NetworkService> s_;
};

// The gateway worker's rule: reviewed against the rules the firewall holds and applied through
// the network service's elevated helper run.
class GatewayFirewall final : public platformapi::Firewall {
 public:
  explicit GatewayFirewall(std::shared_ptr<netcfg::GatewayFirewall> f) : f_(std::move(f)) {}
  ObjectPtr Preview() override { return f_->Preview(); }
  ObjectPtr Apply(const Value& fingerprint, const Value& confirm) override {
    return f_->Apply(fingerprint, confirm);
  }

 private:
  std::shared_ptr<netcfg::GatewayFirewall> f_;
};

// Takes the place of a rule when the firewall factory is empty or returns null, so the routes'
// firewall pointer is never null.
class NoFirewall final : public platformapi::Firewall {
 public:
  ObjectPtr Preview() override { NotProvided(); }
  ObjectPtr Apply(const Value&, const Value&) override { NotProvided(); }
};

// The runtime's life lock and state; without a Coordinator a run never happens.
class RuntimeSide final : public platformapi::Runtime {
 public:
  // The cast reads r_, not r, which has been moved from by then. This relies on r_ being declared
  // before c_, since members are initialised in the order of declaration. c_ is null for no
  // runtime and for one that is not a CoordinatorRuntime.
  explicit RuntimeSide(std::shared_ptr<app::Runtime> r)
      : r_(std::move(r)), c_(dynamic_cast<CoordinatorRuntime*>(r_.get())) {}
  // Callers can lock the result in either case. With a Coordinator it is the lock that runs take
  // too; own_ only keeps the callers of this object apart.
  std::mutex& CycleLock() override { return c_ ? c_->coordinator().LifeLock() : own_; }
  std::string State() override { return r_ ? r_->State() : "stopped"; }

 private:
  std::shared_ptr<app::Runtime> r_;
  CoordinatorRuntime* c_;
  std::mutex own_;
};

// The project's network section when the build has no project store.
class NoProjects final : public platformapi::Projects {
 public:
  Value Network() override { return Value(); }
  ObjectPtr UpdateNetwork(const Value&) override { NotProvided(); }
};

// Keeps the order of the IEDs and drops the fields the address service has no use for, such as
// scl_ip.
std::vector<netaddr::Device> Devices(const std::vector<LabIED>& ieds) {
  std::vector<netaddr::Device> out;
  for (const LabIED& d : ieds) out.push_back({d.id, d.name, d.lab_ip});
  return out;
}

}  // namespace

PlatformFactories DefaultPlatformFactories() {
  PlatformFactories f;
  f.network = MakeNetworkService;
  f.firewall = [](Engine& engine,
                  netcfg::NetworkService* network) -> std::shared_ptr<platformapi::Firewall> {
    // A null result is allowed: MakePlatformWith then puts NoFirewall in its place.
    if (!network) return nullptr;
    // The routes keep the network service alive as long as they keep this rule.
    netcfg::HelperRun run = [network](const std::string& action, const pyjson::List& items,
                                      const std::string& fingerprint) {
      return network->RunHelper(action, items, fingerprint);
    };
    std::shared_ptr<netcfg::GatewayFirewall> fw = netcfg::NewGatewayFirewall(
        std::move(run), engine.options().Native("tavrin_gateway"), platform::DefaultExecutor());
    // Its rules are journaled by the network service's helper runs, so they are known there.
    fw->rules = [network] {
      // table_rules is read at each call and not when the factory runs. That matters, because it
      // is set only in step 7, after this rule has been made.
      return netcfg::RulesInForce(netcfg::kGatewayRulePrefix, network->ChangeJournal(),
                                  platform::DefaultExecutor(), network->table_rules);
    };
    return std::make_shared<GatewayFirewall>(std::move(fw));
  };
  f.lab = [](Engine& engine, netcfg::NetworkService& network, LabProjects& projects) {
    return MakeLabSide(engine, network, projects, SystemLab());
  };
  return f;
}

PlatformSide MakePlatformWith(Engine& engine, const PlatformFactories& factories) {
  const Options& options = engine.options();
  PlatformSide side;

  // 1. The update check.
  updates::Options u;
  u.directory = options.data_dir;
  u.server_url = updates::DefaultServerURL;
  u.current = options.version;
  u.logf = options.logf;
  // One object serves both sides: the engine runs its background check and the routes call it by
  // hand, so both work on the same updates::Service and see the same status.
  auto update_side = std::make_shared<UpdatesSide>(std::move(u));
  side.updates = update_side;

  // 2-3. The network set-up over the project's network section (the program path is checked
  // by the factory).
  std::shared_ptr<project::service::Service> store =
      engine.projects ? engine.projects->Store() : nullptr;
  std::shared_ptr<platformapi::ProjectNetwork> project_network =
      store ? std::make_shared<platformapi::ProjectNetwork>(store) : nullptr;
  std::shared_ptr<netcfg::NetworkService> network;
  if (factories.network && project_network) {
    // The service gets a plain pointer, while ownership stays with project_network, which goes to
    // the routes through deps.projects.
    network = factories.network(options, project_network.get());
    // The lab service is made below; until then the approvals are the stored ones the
    // network service reads by itself.
    network->real_cards = [](const std::string&) { return false; };
  }

  // 4. The SNMP devices for the network set-up, and the SNMP service's network test.
  std::shared_ptr<SNMPNetwork> snmp_network;
  if (engine.snmp && network) {
    snmp_network = std::make_shared<SNMPNetwork>(engine.snmp);
    // Another plain pointer, so snmp_network has to live as long as the network service. The pair
    // named keep below holds the two together.
    network->snmp = snmp_network.get();
  }
  if (engine.snmp && store) {
    std::weak_ptr<project::service::Service> weak_store = store;
    // The hook holds the store weakly, so the SNMP service does not prolong its life. A store that
    // is gone, no project, no network section or a mode that is not a string all answer false;
    // only the string "lab" answers true.
    engine.snmp->SetNetwork([weak_store] {
      auto store = weak_store.lock();
      if (!store) return false;
      pyjson::ObjectPtr project = store->Project();
      const Value* n = project ? project->Find("network") : nullptr;
      const pyjson::Object* section = n ? n->GetObject() : nullptr;
      const Value* mode = section ? section->Find("mode") : nullptr;
      return mode && mode->IsString() && mode->AsString() == "lab";
    });
  }

  // 5. The gateway firewall.
  std::shared_ptr<platformapi::Firewall> firewall =
      factories.firewall ? factories.firewall(engine, network.get()) : nullptr;
  if (!firewall) firewall = std::make_shared<NoFirewall>();

  // 6. The platform routes.
  platformapi::Deps deps;
  deps.updates = update_side;
  deps.network = std::make_shared<NetworkSide>(network);
  deps.firewall = firewall;
  deps.projects = project_network;
  if (!deps.projects) deps.projects = std::make_shared<NoProjects>();
  deps.runtime = std::make_shared<RuntimeSide>(engine.runtime);
  side.routes = platformapi::Area(deps).Routes();
  // The routes hold what they call; these are kept alive with them.
  auto keep = std::make_shared<std::pair<std::shared_ptr<void>, std::shared_ptr<void>>>(
      network, snmp_network);
  for (auto& route : side.routes) {
    // Each wrapper shares keep, so the network service and its SNMP devices stay until the last of
    // these handlers is destroyed. The original handler is moved into the wrapper before the
    // assignment replaces it.
    route.handler = [keep, h = std::move(route.handler)](httpapi::ResponseWriter& w,
                                                         httpapi::Request& r) { h(w, r); };
  }

  // 7. The lab service and its routes.
  std::shared_ptr<LabProjects> lab_projects;
  if (store) {
    lab_projects = std::make_shared<LabProjects>(store, engine.gateway, engine.master, engine.snmp);
  }
  std::shared_ptr<LabSetup> lab;
  // All three are needed. If one is missing, lab stays null and the lab area's routes are not
  // added at all, in contrast to the platform routes, which exist and answer 501.
  if (factories.lab && network && lab_projects) {
    LabSide lab_side = factories.lab(engine, *network, *lab_projects);
    lab = lab_side.service;
    side.routes.insert(side.routes.end(), lab_side.routes.begin(), lab_side.routes.end());
  }
  if (lab && network) {
    // Replaces the placeholder of step 3, which said no to every card. The three hooks hold the
    // lab service by shared pointer, so it lives at least as long as the network service keeps
    // them.
    network->real_cards = [lab](const std::string& card) { return lab->RealCardsReady(card); };
    network->approved = [lab] { return lab->Approvals(); };
    network->table_rules = [lab] { return lab->FirewallRules(); };
  }
  if (lab) {
    // ForOwners may give null; the gateway and the master then keep whatever they had.
    if (auto owners = lab->ForOwners()) {
      if (engine.gateway) engine.gateway->SetLab(owners);
      if (engine.master) engine.master->SetLab(owners);
    }
  }
  LabWiring::Parts parts;
  parts.lab = lab;
  if (lab_projects) parts.key = [lab_projects] { return lab_projects->Key(); };
  if (engine.runtime) {
    // The hook shares the runtime, so a release still waiting for it cannot outlive it.
    parts.stopped = [r = engine.runtime](const std::function<void()>& fn) { r->Stopped(fn); };
  }
  // A plain pointer, because the engine takes the wiring through side.lab and a shared hold would
  // be a cycle. The wiring must not emit once the engine is gone.
  Engine* e = &engine;
  parts.emit = [e](const std::string& kind, pyjson::ObjectPtr payload) {
    e->Emit(kind, std::move(payload));
  };
  parts.logf = options.logf;
  auto wiring = std::make_shared<LabWiring>(std::move(parts));
  side.lab = wiring;
  if (lab && engine.snmp && lab_projects) {
    SNMPService::LabCard card;
    // Over the project alone: the SNMP service keeps this, so it holds nothing that holds it.
    auto project_only = std::make_shared<LabProjects>(store, nullptr, nullptr, nullptr);
    std::weak_ptr<LabSetup> weak_lab = lab;
    // Does nothing when the lab service is gone or the project is not on a card. Otherwise the
    // project's card decides: if it is the installed lab card, compared without regard to letter
    // case, EnsureOwn places the address; any other card counts as a real one and goes to
    // EnsureRealOwn. So an installed "{0123abcd-...}" matches the project's "{0123ABCD-...}",
    // while an empty installed name always leads to the real card.
    card.ensure = [weak_lab, project_only](const std::string& address, const std::string& owner) {
      auto lab = weak_lab.lock();
      if (!lab) return;
      const auto [mode, guid] = project_only->Network();
      if (mode != "lab" || guid.empty()) return;
      const std::string installed = lab->InstalledCard();
      if (!installed.empty() && httpapi::EqualFold(installed, guid)) {
        lab->EnsureOwn(address, owner);
      } else {
        lab->EnsureRealOwn(guid, address, owner);
      }
    };
    // Held weakly, since the SNMP service keeps this hook; after the wiring has gone, a release
    // does nothing.
    card.release = [w = std::weak_ptr<LabWiring>(wiring)] {
      if (auto l = w.lock()) l->Release();
    };
    engine.snmp->SetLabCard(std::move(card));
  }

  // 8. The address routes.
  if (lab_projects) {
    netaddr::Deps a;
    a.network = [lab_projects] { return lab_projects->Network(); };
    // An empty string stands for no installed lab card, the same answer as without a lab service.
    a.lab_card = [lab] { return lab ? lab->InstalledCard() : std::string(); };
    auto* coordinator = dynamic_cast<CoordinatorRuntime*>(engine.runtime.get());
    std::shared_ptr<app::Runtime> runtime = engine.runtime;
    // coordinator points into the runtime, so the shared pointer is captured beside it to keep it
    // valid. Without a Coordinator no IED counts as running.
    a.running = [runtime, coordinator] {
      return coordinator ? coordinator->coordinator().Running() : std::vector<std::string>{};
    };
    a.ieds = [lab_projects] { return Devices(lab_projects->SimulatedIEDs()); };
    std::shared_ptr<SNMPService> snmp = engine.snmp;
    a.snmp = [snmp] {
      std::vector<netaddr::Device> out;
      if (snmp) {
        for (const auto& d : snmp->LabDevices()) out.push_back({d.id, d.name, d.lab_ip});
      }
      return out;
    };
    // The test for a lab service is made at the call, so the address routes exist without one and
    // answer 501.
    a.lab_set_ied = [lab](const std::string& id, const std::string& address) {
      if (!lab) NotProvided();
      lab->SetAddress(id, address);
    };
    a.lab_check_own = [lab](const std::string& address, const std::string& owner) {
      if (!lab) NotProvided();
      return lab->CheckOwn(address, owner);
    };
    a.set_snmp_lab = [snmp](const std::string& id, const std::string& address) {
      if (!snmp) NotProvided();
      snmp->SetLabIPs({{id, address}});
    };
    // Going through NetworkSide gives these routes the same 501 without a network service, and
    // still a real adapter list.
    auto net_side = std::make_shared<NetworkSide>(network);
    a.preview = [net_side](const Value& card, const std::string& strategy, const Value& manual) {
      return net_side->Preview(card, strategy, manual);
    };
    a.apply = [net_side](const Value& f, const Value& c) { return net_side->Apply(f, c); };
    // Asks for a fresh list each time, as an address is checked against what the cards hold now.
    a.adapters = [net_side] { return net_side->Adapters(true); };
    auto routes = addressapi::Routes(std::make_shared<netaddr::Service>(std::move(a)));
    side.routes.insert(side.routes.end(), routes.begin(), routes.end());
  }
  return side;
}

PlatformSide MakePlatform(Engine& engine) {
  return MakePlatformWith(engine, DefaultPlatformFactories());
}

}  // namespace app
