/*
 * Builds the simulation runtime from the engine's settings and lets the rest of the shell reach it
 * through small adapters. MakeRuntime adds the lab hooks and calls MakeCoordinator, which wraps
 * the event bus and the project for the runtime and passes them to a new Coordinator in its
 * options. AddRuntimeParts goes the other way: it takes the Coordinator back out of the shell's
 * interface and wraps it for the project area. The adapters share ownership of what they wrap, so
 * the project area's parts keep the runtime alive as long as they are held.
 */
#include "app/runtime_provider.h"

#include <chrono>
#include <stop_token>
#include <utility>

#include "app/engine.h"
#include "app/lab_wiring.h"
#include "app/live_providers.h"
#include "fmt/format.h"
#include "project/service/service.h"
#include "runtime/run/start_warmer.h"

namespace app {
namespace {

// The project store as the runtime's project.
class StoreProject final : public runtime::Project {
 public:
  explicit StoreProject(std::shared_ptr<project::service::Service> store)
      : store_(std::move(store)) {}
  pyjson::ObjectPtr Current() override { return store_->Project(); }
  void AssignIP(const std::string& ied_id, const std::string& address) override {
    store_->AssignIP(ied_id, address);
  }
  void NodeData(const std::string& node_id, const pyjson::ObjectPtr& data) override {
    // The store takes the data by reference, so a null pointer cannot be passed on and becomes an
    // empty object.
    if (data) {
      store_->NodeData(node_id, *data);
    } else {
      store_->NodeData(node_id, pyjson::Object());
    }
  }
  void Source(const std::string& ied_id, const std::string& ref,
              const pyjson::ObjectPtr& spec) override {
    // Unlike the data above, the spec stays a pointer, so a null one reaches the store as null.
    store_->Source(ied_id, ref, spec);
  }

 private:
  std::shared_ptr<project::service::Service> store_;
};

// The shell's project service as the runtime's project, for builds without the store.
class ServiceProject final : public runtime::Project {
 public:
  explicit ServiceProject(std::shared_ptr<ProjectService> projects)
      : projects_(std::move(projects)) {}
  pyjson::ObjectPtr Current() override { return projects_->Current(); }
  // The runtime may still make these three calls, but they change nothing: with this project, what
  // it assigns is not written back.
  void AssignIP(const std::string&, const std::string&) override {}
  void NodeData(const std::string&, const pyjson::ObjectPtr&) override {}
  void Source(const std::string&, const std::string&, const pyjson::ObjectPtr&) override {}

 private:
  std::shared_ptr<ProjectService> projects_;
};

// Within this namespace the plain name StartWarmer is the shell's interface, so the wrapped class
// has to be written with its runtime:: prefix.
class Warmer final : public StartWarmer {
 public:
  explicit Warmer(std::function<pyjson::ObjectPtr()> project)
      : w_(std::move(project), std::chrono::milliseconds(500)) {}
  void Signal() override { w_.Signal(); }
  void SetAfterWarm(std::function<void()> after) override { w_.SetAfterWarm(std::move(after)); }
  void Run(std::stop_token stop) override { w_.Run(stop); }

 private:
  runtime::StartWarmer w_;
};

// The runtime as the project area sees it.
class AreaRuntime final : public projectapi::Runtime, public projectapi::DeadbandSwitch {
 public:
  explicit AreaRuntime(std::shared_ptr<CoordinatorRuntime> r) : r_(std::move(r)) {}
  // The lock belongs to the Coordinator, so the pointer is good only while the runtime lives; a
  // caller must not keep it longer than this adapter.
  std::mutex* CycleLock() override { return &r_->coordinator().LifeLock(); }
  void Emit(const std::string& name, pyjson::ObjectPtr payload) override {
    r_->coordinator().Emit(name, payload);
  }
  std::vector<std::string> RunningIEDs() override { return r_->coordinator().Running(); }
  std::string State() override { return r_->coordinator().State(); }
  void SetDeadbands(const std::string& ied_id, bool on) override {
    r_->coordinator().SetDeadbands(ied_id, on);
  }

 private:
  std::shared_ptr<CoordinatorRuntime> r_;
};

}  // namespace

pyjson::ObjectPtr RuntimeBus::Publish(const std::string& kind, const pyjson::ObjectPtr& payload) {
  events::EventPtr event;
  try {
    // Only the publishing is inside the try: an error derived from std::exception becomes a log
    // line and nullptr, so callers have to expect a null record. The log function may be empty,
    // and then the refusal passes silently.
    event = bus_->Publish(kind, payload);
  } catch (const std::exception& e) {
    const std::string line = fmt::format("Event {} could not be published: {}", kind, e.what());
    if (logf_) logf_(line);
    return nullptr;
  }
  // The size is an upper bound. A payload of "state" and "kind" reserves 3 + 2 = 5 places but
  // gives four keys, since its "kind" overwrites the value already set and keeps the second
  // position.
  auto record = pyjson::NewObjectSize(3 + (payload ? payload->Len() : 0));
  record->Set("id", event->id).Set("kind", event->kind).Set("timestamp", event->timestamp);
  if (payload) {
    for (const auto& e : payload->entries()) record->Set(e.key, e.value);
  }
  return record;
}

std::shared_ptr<Runtime> MakeCoordinator(
    const RuntimeSettings& settings,
    std::function<std::vector<std::string>(const std::string&, const std::vector<std::string>&)>
        lab_addresses,
    std::function<void()> lab_release) {
  runtime::Options opt;
  opt.native_dir = settings.native_dir;
  opt.data_dir = settings.data_dir;
  opt.bus = std::make_shared<RuntimeBus>(settings.bus, settings.logf);
  // Without a project service opt.project stays unset, and AreaProject in the runtime routes tests
  // for that. A service without a store still gives a project, though one that drops writes.
  if (settings.projects) {
    if (auto store = settings.projects->Store()) {
      opt.project = std::make_shared<StoreProject>(std::move(store));
    } else {
      opt.project = std::make_shared<ServiceProject>(settings.projects);
    }
  }
  // Live mode goes through the shell's adapter, which answers as none until it has a manager.
  if (settings.live) opt.live = LiveForRuntime(settings.live);
  opt.lab_addresses = std::move(lab_addresses);
  opt.lab_release = std::move(lab_release);
  opt.command_keep = settings.command_keep;
  opt.version = settings.version;
  opt.on_state = settings.on_state;
  return std::make_shared<CoordinatorRuntime>(
      std::make_unique<runtime::Coordinator>(std::move(opt)));
}

std::shared_ptr<Runtime> MakeRuntime(const RuntimeSettings& settings, Engine& engine) {
  // The hooks keep this bare pointer, so the engine must outlive every call the runtime makes to
  // them.
  Engine* e = &engine;
  return MakeCoordinator(
      settings,
      [e](const std::string& card, const std::vector<std::string>& ids) {
        // Without lab wiring the ids play no part: the answer is what CardAddresses gives for the
        // card, and the release below does nothing.
        if (e->lab) return e->lab->Addresses(card, ids);
        return CardAddresses(card);
      },
      [e] {
        if (e->lab) e->lab->Release();
      });
}

std::shared_ptr<StartWarmer> MakeWarmer(std::function<pyjson::ObjectPtr()> project) {
  return std::make_shared<Warmer>(std::move(project));
}

void AddRuntimeParts(ProjectRouteParts& parts, const std::shared_ptr<Runtime>& runtime) {
  // The parts need calls that the Runtime interface does not have, hence the cast. It also gives
  // null for a null runtime, so both cases end here.
  auto r = std::dynamic_pointer_cast<CoordinatorRuntime>(runtime);
  if (!r) return;
  parts.runtime = std::make_shared<AreaRuntime>(r);
  parts.ied_states = [r] {
    auto out = pyjson::NewObject();
    // Empty texts are left out rather than sent as "", so an IED with only a state gives
    // {"A":{"state":"running"}}. The GOOSE state depends on its own flag, not on being empty, and
    // a row with nothing to show still puts an empty object under its id.
    for (const auto& [id, row] : r->coordinator().IedStates()) {
      auto o = pyjson::NewObject();
      if (!row.state.empty()) o->Set("state", row.state);
      if (!row.error.empty()) o->Set("error", row.error);
      if (row.has_goose) o->Set("goose_state", row.goose_state);
      out->Set(id, o);
    }
    return out;
  };
  parts.reset_values = [r](const std::vector<std::string>& ids) {
    for (const auto& id : ids) r->coordinator().ResetValues(id);
  };
}

}  // namespace app
