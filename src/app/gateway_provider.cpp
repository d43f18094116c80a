/*
 * Connects the gateway service to the engine through thin adapters that turn the runtime's ports,
 * the project store and the lab addresses into the interfaces its manager expects. MakeGateway
 * builds the adapters over one coordinator, and ToolsGateway owns them beside the manager, which
 * uses them without owning them. Requests run from the manager through an adapter to the
 * coordinator; signal changes come back through the callback given to Subscribe.
 */
#include "app/gateway_provider.h"

#include <arpa/inet.h>

#include <fstream>

#include "app/engine.h"
#include "app/runtime_provider.h"
#include "gateway/values.h"
#include "netcfg/adapters.h"
#include "runtime/ports/ports.h"

namespace app {

namespace gs = gateway::service;

namespace {

class GatewayRuntime final : public gs::Runtime {
 public:
  explicit GatewayRuntime(runtime::Coordinator& c) : port_(c) {}
  void Emit(const std::string& name, const pyjson::ObjectPtr& payload) override {
    port_.Emit(name, payload);
  }
  std::pair<std::string, pyjson::Value> Endpoint(const std::string& ied_id) override {
    return port_.Endpoint(ied_id);
  }
  std::string RunState() override { return port_.RunState(); }
  std::optional<gs::Signal> GetSignal(const std::string& ied_id, const std::string& ref) override {
    auto s = port_.GetSignal(ied_id, ref);
    // A signal the port does not have stays an empty optional, so the manager can tell it from one
    // with an empty value.
    if (!s) return std::nullopt;
    return gs::Signal{s->value, s->quality_ref, s->timestamp_ref, s->live_state};
  }
  std::function<void()> Subscribe(std::function<void(const gs::Change&)> callback) override {
    // The callback moves into the subscription, which then owns it. Only the id and the reference
    // are passed on; a listener that needs the value reads it through GetSignal.
    return port_.Subscribe([callback = std::move(callback)](const auto& c) {
      callback(gs::Change{c.ied_id, c.ref});
    });
  }

 private:
  runtime::ports::Gateway port_;
};

class GatewayTyped final : public gs::TypedCommands {
 public:
  explicit GatewayTyped(runtime::Coordinator& c) : port_(c) {}
  int64_t Select(const gs::TypedRequest& r) override { return port_.Select(Of(r)); }
  pyjson::ObjectPtr Operate(const gs::TypedRequest& r) override { return port_.Operate(Of(r)); }
  void Cancel(const std::string& ied_id, const std::string& ref) override {
    port_.Cancel(ied_id, ref);
  }

 private:
  static runtime::ports::TypedRequest Of(const gs::TypedRequest& r) {
    // Filled by position, so this order must follow the fields of the port's struct; fields of the
    // same type could otherwise change places without a compile error.
    return {r.ied_id, r.ref, r.value, r.test, r.or_cat, r.or_ident};
  }
  runtime::ports::GatewayTyped port_;
};

// The shell's lab interface names no holder when it removes: it keeps the holders itself.
class OwnersLabAdapter final : public gs::LabAddresses {
 public:
  explicit OwnersLabAdapter(std::shared_ptr<app::LabAddresses> lab) : lab_(std::move(lab)) {}
  bool Ready() override { return lab_->Ready(); }
  std::string CheckOwn(const std::string& address, const std::string& holder) override {
    return lab_->CheckOwn(address, holder);
  }
  void EnsureOwn(const std::string& address, const std::string& holder) override {
    lab_->EnsureOwn(address, holder);
  }
  void RemoveOwn(const std::string& address, const std::string& holder) override {
    lab_->RemoveOwn(address, holder);
  }

 private:
  std::shared_ptr<app::LabAddresses> lab_;
};

}  // namespace

std::shared_ptr<gs::LabAddresses> OwnersLab(std::shared_ptr<LabAddresses> lab) {
  // Null stays null, rather than an adapter that would call through an empty pointer.
  if (!lab) return nullptr;
  return std::make_shared<OwnersLabAdapter>(std::move(lab));
}

std::vector<netcfg::Adapter> SystemAdapterList() { return netcfg::SystemAdapters().List(); }

pyjson::ListPtr GatewayProjects::IEDs() {
  auto out = pyjson::NewList();
  // Without a coordinator there are no overlays, and the stored entries pass through unchanged.
  auto overlays = c_ ? c_->IedStates() : std::map<std::string, runtime::Coordinator::Overlay>{};
  for (const pyjson::Value& v : store_->IEDs()) {
    const pyjson::Value* id = v.IsObject() ? v.AsObject()->Find("id") : nullptr;
    // An entry that is no object, or whose id is missing or not a string, counts as one without an
    // overlay.
    auto it = id && id->IsString() ? overlays.find(id->AsString()) : overlays.end();
    if (it == overlays.end()) {
      out->push_back(v);
      continue;
    }
    // The live state goes into a copy, so it does not end up in the project's own object.
    auto copy = gateway::CopyObject(*v.AsObject());
    if (!it->second.state.empty()) copy->Set("state", it->second.state);
    if (it->second.has_goose) {
      copy->Set("goose_state", it->second.goose_state);
    } else {
      // A stored goose_state must not pass for a live one. With has_goose false and state
      // "running", {"id": "a", "goose_state": "x"} becomes {"id": "a", "state": "running"}.
      copy->Delete("goose_state");
    }
    out->push_back(copy);
  }
  return out;
}

bool GatewayHasAddress(const std::string& address, const std::string& sys_class_net) {
  in_addr a{};
  if (inet_pton(AF_INET, address.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127) {
    std::ifstream flags(sys_class_net + "/lo/flags");
    unsigned long value = 0;
    // An unreadable flags file throws instead of answering false, which would read as "address not
    // there".
    if (!(flags >> std::hex >> value)) throw std::runtime_error("cannot read the state of lo");
    return (value & 0x1) != 0;  // IFF_UP
  }
  return netcfg::HasAddress(address);
}

ToolsGateway::ToolsGateway(std::unique_ptr<gs::Projects> projects,
                           std::unique_ptr<gs::Runtime> runtime,
                           std::unique_ptr<gs::TypedCommands> typed,
                           tools::control::Operator* control, std::string executable)
    : projects_(std::move(projects)), runtime_(std::move(runtime)), typed_(std::move(typed)) {
  // The parameters were moved from and are empty by now, so the manager must be given the members.
  manager_ = std::make_unique<gs::Manager>(*projects_, *runtime_, control, std::move(executable));
  manager_->SetTyped(typed_.get());
  manager_->SetHasAddress([](const std::string& address) { return GatewayHasAddress(address); });
  manager_->SetAdapters(SystemAdapterList);
}

void ToolsGateway::SetLab(std::shared_ptr<LabAddresses> lab) {
  manager_->SetLab(OwnersLab(std::move(lab)));
}

// The manager refers to the adapters, so it has to go before them, whatever the order of the
// members.
ToolsGateway::~ToolsGateway() { manager_.reset(); }

std::shared_ptr<Gateway> MakeGateway(Engine& engine,
                                     const std::shared_ptr<tools::control::Client>& control) {
  auto* coordinator = dynamic_cast<CoordinatorRuntime*>(engine.runtime.get());
  auto store = engine.projects ? engine.projects->Store() : nullptr;
  // No gateway without a coordinator-based runtime and a project store; the cast also gives null
  // for a null runtime.
  if (!coordinator || !store) return nullptr;
  runtime::Coordinator& c = coordinator->coordinator();
  return std::make_shared<ToolsGateway>(
      std::make_unique<GatewayProjects>(store, &c), std::make_unique<GatewayRuntime>(c),
      std::make_unique<GatewayTyped>(c), control.get(), engine.options().Native("tavrin_gateway"));
}

}  // namespace app
