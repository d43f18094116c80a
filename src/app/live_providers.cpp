#include "app/live_providers.h"

#include <set>
#include <utility>

#include "acquisition/manager.h"
#include "acquisition/pyv/pyv.h"
#include "app/engine.h"
#include "app/runtime_provider.h"
#include "apperr/error.h"
#include "scl/blocks.h"

namespace app {
namespace {

using pyjson::ObjectPtr;

// The Coordinator while it lives; the ports never keep it alive (it holds live mode itself).
// Once it is gone the ports answer as for an IED outside any run.
class CoordinatorRef {
 public:
  explicit CoordinatorRef(const std::shared_ptr<CoordinatorRuntime>& r) : r_(r) {}
  runtime::Coordinator* Get(std::shared_ptr<CoordinatorRuntime>& hold) const {
    hold = r_.lock();
    return hold ? &hold->coordinator() : nullptr;
  }

 private:
  std::weak_ptr<CoordinatorRuntime> r_;
};

// The runtime's ports as live mode sees them.
class RuntimePorts final : public acquisition::Emitter,
                           public acquisition::Values,
                           public acquisition::Samples,
                           public acquisition::RunState,
                           public acquisition::IEDStates {
 public:
  explicit RuntimePorts(CoordinatorRef ref) : ref_(std::move(ref)) {}

  void Emit(std::string_view name, const ObjectPtr& payload) override {
    std::shared_ptr<CoordinatorRuntime> hold;
    if (runtime::Coordinator* c = ref_.Get(hold)) c->Emit(std::string(name), payload);
  }
  std::string State() override {
    std::shared_ptr<CoordinatorRuntime> hold;
    runtime::Coordinator* c = ref_.Get(hold);
    return c ? c->State() : "stopped";
  }
  void SetState(const std::string& ied_id, const std::string& state) override {
    std::shared_ptr<CoordinatorRuntime> hold;
    if (runtime::Coordinator* c = ref_.Get(hold)) c->SetIedState(ied_id, state);
  }

  // The values port: the IED's table in the run index.
  bool Has(const std::string& ied_id) override { return Table(ied_id) != nullptr; }
  std::optional<Stored> Get(const std::string& ied_id, const std::string& ref) override {
    std::shared_ptr<runtime::ValueTable> table = Table(ied_id);
    if (!table) return std::nullopt;
    std::optional<runtime::ValueTable::Live> live = table->GetLive(ref);
    if (!live) return std::nullopt;
    return Stored{live->value, live->live};
  }
  void SetLive(const std::string& ied_id,
               const std::vector<acquisition::RefValue>& values) override {
    if (std::shared_ptr<runtime::ValueTable> table = Table(ied_id)) table->SetLive(Writes(values));
  }
  void MarkStale(const std::string& ied_id) override {
    if (std::shared_ptr<runtime::ValueTable> table = Table(ied_id)) table->MarkStale();
  }

  // The samples port of the running simulated IEDs.
  bool Running(const std::string& ied_id) override {
    std::shared_ptr<CoordinatorRuntime> hold;
    runtime::Coordinator* c = ref_.Get(hold);
    return c && c->RunningOf(ied_id) != nullptr;
  }
  void Apply(const std::string& ied_id, const std::vector<acquisition::RefValue>& values,
             const std::string& /*source*/) override {
    std::shared_ptr<CoordinatorRuntime> hold;
    runtime::Coordinator* c = ref_.Get(hold);
    if (!c) throw apperr::ValueError("IED is not running");
    c->Apply(ied_id, Writes(values));
  }

 private:
  std::shared_ptr<runtime::ValueTable> Table(const std::string& ied_id) {
    std::shared_ptr<CoordinatorRuntime> hold;
    runtime::Coordinator* c = ref_.Get(hold);
    return c ? c->IndexTable(ied_id) : nullptr;
  }
  static std::vector<runtime::RefValue> Writes(const std::vector<acquisition::RefValue>& values) {
    std::vector<runtime::RefValue> out;
    out.reserve(values.size());
    for (const acquisition::RefValue& v : values) out.push_back({v.Ref, v.Value});
    return out;
  }

  CoordinatorRef ref_;
};

// The project service as live mode's project (acquisitionProjects).
class AcquisitionProjects final : public acquisition::Projects {
 public:
  explicit AcquisitionProjects(std::shared_ptr<ProjectService> projects)
      : projects_(std::move(projects)) {}
  ObjectPtr Current() override { return projects_ ? projects_->Current() : nullptr; }
  void SaveReach(const pyjson::Value&, const std::string&, const std::string&) override {
    // Only GOOSE sharing saves a reach, and sharing is not part of this build.
    throw apperr::RuntimeError("The GOOSE reach cannot be saved in this build");
  }

 private:
  std::shared_ptr<ProjectService> projects_;
};

// The PC's network as live mode sees it (systemNetwork). The capture driver's status is read
// by the Sampled Values listener itself until the engine reads it: installed, so a missing
// capture right shows as the listener's own failure.
class SystemNetwork final : public acquisition::Network {
 public:
  pyjson::ListPtr Adapters() override { return pyjson::NewList(); }
  ObjectPtr Npcap() override { return acquisition::pyv::O({"installed", true}); }
};

// The live manager behind the shell's interface.
class AcquisitionLive final : public LiveManager {
 public:
  explicit AcquisitionLive(std::unique_ptr<acquisition::Manager> m) : m_(std::move(m)) {}

  void PrepareGooseSpare() override { m_->Engine().Prepare(); }
  void DiscardGooseSpare() override { m_->Engine().Discard(); }
  void Stop() override { m_->Stop(); }
  void Start(const ObjectPtr& project, const std::vector<std::string>& ids) override {
    m_->Start(project, std::set<std::string>(ids.begin(), ids.end()));
  }
  void Connect(const ObjectPtr& project, const std::vector<ObjectPtr>& ieds) override {
    m_->Connect(project, ieds);
  }
  void Disconnect(const std::string& id) override { m_->Disconnect(id); }
  std::map<std::string, std::string> BusFor(const std::vector<ObjectPtr>& ieds) override {
    pyjson::List list(ieds.begin(), ieds.end());
    std::map<std::string, std::string> out;
    if (ObjectPtr buses = m_->Engine().BusFor(list)) {
      for (const auto& [id, value] : buses->entries()) {
        out[id] = value.IsString() ? value.AsString() : "";
      }
    }
    return out;
  }
  acquisition::Manager& manager() { return *m_; }

 private:
  std::unique_ptr<acquisition::Manager> m_;
};

class AdapterLive final : public runtime::Live {
 public:
  explicit AdapterLive(std::shared_ptr<LiveAdapter> adapter) : adapter_(std::move(adapter)) {}
  std::map<std::string, std::string> BusFor(const std::vector<ObjectPtr>& ieds) override {
    auto m = adapter_->Manager();
    return m ? m->BusFor(ieds) : std::map<std::string, std::string>{};
  }
  void Connect(const ObjectPtr& project, const std::vector<ObjectPtr>& ieds) override {
    if (auto m = adapter_->Manager()) m->Connect(project, ieds);
  }
  void Disconnect(const std::string& id) override {
    if (auto m = adapter_->Manager()) m->Disconnect(id);
  }
  void Start(const ObjectPtr& project, const std::vector<std::string>& ids) override {
    if (auto m = adapter_->Manager()) m->Start(project, ids);
  }
  void Stop() override {
    auto m = adapter_->Manager();
    if (!m) return;
    m->Stop();
    m->PrepareGooseSpare();
  }

 private:
  std::shared_ptr<LiveAdapter> adapter_;
};

}  // namespace

std::shared_ptr<runtime::Live> LiveForRuntime(std::shared_ptr<LiveAdapter> adapter) {
  return std::make_shared<AdapterLive>(std::move(adapter));
}

std::shared_ptr<LiveManager> MakeLiveManager(const std::shared_ptr<Runtime>& runtime,
                                             std::shared_ptr<ProjectService> projects,
                                             std::string live_executable) {
  auto coordinator = std::dynamic_pointer_cast<CoordinatorRuntime>(runtime);
  if (!coordinator) return nullptr;
  auto ports = std::make_shared<RuntimePorts>(CoordinatorRef(coordinator));
  acquisition::Deps deps;
  deps.LiveExecutable = std::move(live_executable);
  deps.Start = acquisition::NativeStart();
  deps.Events = ports;
  deps.Projects = std::make_shared<AcquisitionProjects>(std::move(projects));
  deps.Values = ports;
  deps.Samples = ports;
  deps.Members = [](const pyjson::Object& ied, const ObjectPtr& subscription) {
    return scl::SubscriptionMembers(ied, subscription);
  };
  deps.Network = std::make_shared<SystemNetwork>();
  deps.Runtime = ports;
  deps.States = ports;
  return std::make_shared<AcquisitionLive>(acquisition::NewManager(std::move(deps)));
}

LiveSide MakeLive(Engine& engine) {
  LiveSide side;
  side.manager =
      MakeLiveManager(engine.runtime, engine.projects, engine.options().Native("tavrin_live"));
  return side;
}

}  // namespace app
