#include "app/live_providers.h"

#include <set>
#include <utility>

#include "acquisition/goosedom/goosedom.h"
#include "acquisition/manager.h"
#include "acquisition/pyv/pyv.h"
#include "acquisition/testmodes/testmodes.h"
#include "app/engine.h"
#include "app/runtime_provider.h"
#include "app/tools_providers.h"
#include "apperr/error.h"
#include "httpapi/respond.h"
#include "liveapi/area.h"
#include "netcfg/adapters.h"
#include "project/goose_declarations.h"
#include "project/service/service.h"
#include "project/settings.h"
#include "realcmd/realcmd.h"
#include "runtime/ports/ports.h"
#include "scl/blocks.h"
#include "scl/cache.h"
#include "scl/readers.h"

namespace app {
namespace {

using pyjson::ObjectPtr;

// The project service as live mode's project (acquisitionProjects).
class AcquisitionProjects final : public acquisition::Projects {
 public:
  explicit AcquisitionProjects(std::shared_ptr<ProjectService> projects)
      : projects_(std::move(projects)) {}
  ObjectPtr Current() override { return projects_ ? projects_->Current() : nullptr; }
  // One serialised edit of the project's network section; the section's own checks refuse a
  // bad reach or adapter identifier and nothing is stored then.
  void SaveReach(const pyjson::Value& reach, const std::string& uplink_guid,
                 const std::string& share_guid) override {
    std::shared_ptr<project::service::Service> store = projects_ ? projects_->Store() : nullptr;
    if (!store) throw apperr::RuntimeError("The GOOSE reach cannot be saved without a project");
    store->Update([&](pyjson::Object& draft) -> pyjson::Value {
      project::SaveReach(draft, reach, pyjson::Value(uplink_guid), pyjson::Value(share_guid));
      return pyjson::Value();
    });
  }

 private:
  std::shared_ptr<ProjectService> projects_;
};

// The PC's network as live mode sees it (systemNetwork): its adapters and whether the capture
// library loads.
class SystemNetwork final : public acquisition::Network {
 public:
  pyjson::ListPtr Adapters() override { return netcfg::Adapters(); }
  ObjectPtr Npcap() override { return netcfg::NpcapStatus(); }
};

// The live manager behind the shell's interface. It keeps the runtime whose ports it writes
// through alive until the manager (declared after it) has gone.
class AcquisitionLive final : public LiveManager {
 public:
  AcquisitionLive(std::shared_ptr<Runtime> runtime, std::unique_ptr<acquisition::Manager> m,
                  acquisition::Deps deps)
      : runtime_(std::move(runtime)), m_(std::move(m)), deps_(std::move(deps)) {}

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
  const acquisition::Deps& deps() const { return deps_; }

 private:
  std::shared_ptr<Runtime> runtime_;
  std::unique_ptr<acquisition::Manager> m_;
  const acquisition::Deps deps_;
};

// The runtime holds this, and the manager holds the runtime: so the adapter is only seen, never
// kept alive, from here.
class AdapterLive final : public runtime::Live {
 public:
  explicit AdapterLive(std::shared_ptr<LiveAdapter> adapter) : adapter_(std::move(adapter)) {}
  std::map<std::string, std::string> BusFor(const std::vector<ObjectPtr>& ieds) override {
    auto m = Manager();
    return m ? m->BusFor(ieds) : std::map<std::string, std::string>{};
  }
  void Connect(const ObjectPtr& project, const std::vector<ObjectPtr>& ieds) override {
    if (auto m = Manager()) m->Connect(project, ieds);
  }
  void Disconnect(const std::string& id) override {
    if (auto m = Manager()) m->Disconnect(id);
  }
  void Start(const ObjectPtr& project, const std::vector<std::string>& ids) override {
    if (auto m = Manager()) m->Start(project, ids);
  }
  void Stop() override {
    auto m = Manager();
    if (!m) return;
    m->Stop();
    m->PrepareGooseSpare();
  }

 private:
  std::shared_ptr<LiveManager> Manager() {
    std::shared_ptr<LiveAdapter> adapter = adapter_.lock();
    return adapter ? adapter->Manager() : nullptr;
  }
  std::weak_ptr<LiveAdapter> adapter_;
};

// ---- The live area and the command service over the manager --------------------------------

// A real-IED session as the live area and the command service read it.
class SessionView final : public liveapi::Session, public realcmd::Session {
 public:
  explicit SessionView(acquisition::SessionPtr s) : s_(std::move(s)) {}
  ObjectPtr Status() override { return s_->Status(); }
  ObjectPtr Controls() override { return s_->Controls(); }
  ObjectPtr Read(const pyjson::List& items, const std::string& source) override {
    return s_->Read(items, source);
  }
  std::pair<pyjson::Value, bool> ReadOne(const std::string& ref, const std::string& fc) override {
    return s_->ReadOne(ref, fc);
  }
  std::string State() override { return s_->State(); }

 private:
  acquisition::SessionPtr s_;
};

// The live manager as the live area reads it; the manager lives as long as the shell's live
// side, which outlives every request.
class AreaLive final : public liveapi::Live {
 public:
  explicit AreaLive(std::shared_ptr<LiveManager> owner, acquisition::Manager& m)
      : owner_(std::move(owner)), m_(m) {}
  ObjectPtr Status() override { return m_.Status(); }
  std::shared_ptr<liveapi::Session> SessionOf(const std::string& id) override {
    return std::make_shared<SessionView>(m_.Session(id));
  }

 private:
  std::shared_ptr<LiveManager> owner_;
  acquisition::Manager& m_;
};

// The IED of the current project; the project's "Unknown IED" (code "not_found") when none.
ObjectPtr FindProjectIED(const std::shared_ptr<ProjectService>& projects, const std::string& id) {
  ObjectPtr project = projects ? projects->Current() : nullptr;
  ObjectPtr ied = acquisition::FindIED(project.get(), id);
  if (!ied) throw apperr::Coded("not_found", "Unknown IED");
  return ied;
}

// The project side of test modes: the look-up and one recorded update of the IED's test_mode.
class TestModeStore final : public acquisition::TestModeProjects {
 public:
  explicit TestModeStore(std::shared_ptr<ProjectService> projects)
      : projects_(std::move(projects)) {}
  ObjectPtr FindIED(const std::string& id) override { return FindProjectIED(projects_, id); }
  ObjectPtr SetTestMode(const std::string& id, const ObjectPtr& mode) override {
    std::shared_ptr<project::service::Service> store = projects_ ? projects_->Store() : nullptr;
    if (!store) throw apperr::RuntimeError("The project cannot be changed in this build");
    pyjson::Value saved = store->Update([&](pyjson::Object& draft) -> pyjson::Value {
      pyjson::Value* ieds = draft.Find("ieds");
      if (ieds != nullptr && ieds->IsList()) {
        for (pyjson::Value& item : *ieds->AsList()) {
          if (!item.IsObject() || acquisition::pyv::GetStr(item.AsObject(), "id") != id) continue;
          item.AsObject()->Set("test_mode", mode);
          return item;
        }
      }
      throw apperr::Coded("not_found", "Unknown IED");
    });
    return saved.IsObject() ? saved.AsObject() : nullptr;
  }

 private:
  std::shared_ptr<ProjectService> projects_;
};

// The station views of the live area over the manager's ports, with the shell's MMS access view
// of the runtime (the runtime's clients of the simulated IEDs).
std::shared_ptr<liveapi::Station> StationViews(Engine& engine,
                                               const std::shared_ptr<LiveManager>& side,
                                               acquisition::Manager& m,
                                               const acquisition::Deps& deps) {
  auto s = std::make_shared<liveapi::Station>();
  auto run = deps.Runtime;
  s->run_state = [run] { return run ? run->State() : std::string("stopped"); };
  s->project = [projects = deps.Projects] { return projects ? projects->Current() : nullptr; };
  s->npcap = [network = deps.Network] { return network ? network->Npcap() : nullptr; };
  s->sv = [&m, side] { return m.SV().Snapshot(); };
  s->health = [&m, side] { return m.StationHealth(); };
  s->refresh = [&m, side] { return m.RefreshHealth(); };
  s->goose = [&m, side] { return m.Goose().Snapshot(); };
  s->goose_engine = [&m, side] { return m.Engine().Snapshot(); };
  s->goose_watches = [&m, side] { return m.Goose().Watches(); };
  // One reading of the declarations per set of stored SCL sources, kept while it holds.
  auto declarations = std::make_shared<project::GooseDeclarations>(
      [](const std::vector<project::GooseDocument>& documents) {
        std::vector<scl::GooseDocument> texts;
        texts.reserve(documents.size());
        for (const project::GooseDocument& d : documents) texts.push_back({d.text, d.loaded});
        return scl::ReadGooseSources(texts);
      });
  s->declarations = [declarations](const pyjson::Object& project) {
    return acquisition::goosedom::DeclarationsFromJSON(pyjson::Value(declarations->For(project)));
  };
  s->share_preview = [&m, side](const pyjson::Object& project) {
    return m.Share().Preview(project);
  };
  s->share_apply = [&m, side](const pyjson::Object& body) { return m.Share().Apply(body); };
  s->share_choose = [&m, side](const pyjson::Object& body) { return m.Share().Choose(body); };
  // The run identity of the health report: the project session and its revision.
  s->run_id = [projects = engine.projects]() -> std::string {
    std::shared_ptr<project::service::Service> store = projects ? projects->Store() : nullptr;
    if (!store) return {};
    return store->SessionID() + "-" + std::to_string(store->Revision());
  };
  s->version = engine.options().version;
  if (auto coordinator = std::dynamic_pointer_cast<CoordinatorRuntime>(engine.runtime)) {
    s->mms_access = [coordinator, run](httpapi::ResponseWriter& w, httpapi::Request&) {
      const bool running = run && run->State() != "stopped";
      httpapi::WriteJSON(w, 200,
                         acquisition::pyv::O({"running", running, "ieds",
                                              coordinator->coordinator().access().View()}));
    };
  }
  return s;
}

// The live area's routes over the manager: the command service with the session look-up, the
// test modes over the manager's ports, and the signal search's data classes from the SCL.
std::vector<api::Route> LiveRoutes(Engine& engine, const std::shared_ptr<LiveManager>& side,
                                   acquisition::Manager& m, const acquisition::Deps& deps) {
  auto projects = engine.projects;
  auto commands = std::make_shared<realcmd::Service>();
  commands->FindIED = [projects](const std::string& id) { return FindProjectIED(projects, id); };
  commands->Sessions = [&m, side](const std::string& id) -> realcmd::SessionPtr {
    return std::make_shared<SessionView>(m.Session(id));
  };
  if (auto control = std::dynamic_pointer_cast<ToolsControl>(engine.control)) {
    commands->Control = control->Client();
    commands->Typed = control->Client();
  }
  commands->Extended = [](const pyjson::Object& ied) {
    std::vector<ObjectPtr> out;
    if (pyjson::ListPtr list = scl::CachedExtendedControls(ied)) {
      for (const pyjson::Value& v : *list) {
        if (v.IsObject()) out.push_back(v.AsObject());
      }
    }
    return out;
  };
  commands->Emit = [events = deps.Events](const std::string& name, const ObjectPtr& payload) {
    if (events) events->Emit(name, payload);
  };
  auto modes =
      std::make_shared<acquisition::TestModes>(deps, std::make_shared<TestModeStore>(projects));

  liveapi::Deps area;
  area.live = std::make_shared<AreaLive>(side, m);
  area.find_ied = [projects](const std::string& id) { return FindProjectIED(projects, id); };
  area.values = deps.Values;
  area.commands = commands;
  area.test_mode = [modes](const std::string& id, const pyjson::Value& v) {
    return modes->Set(id, v);
  };
  area.data_classes = [](const pyjson::Object& ied) { return scl::CachedDataClasses(ied); };
  area.station = StationViews(engine, side, m, deps);
  return liveapi::Area(std::move(area)).Routes();
}

}  // namespace

std::shared_ptr<runtime::Live> LiveForRuntime(std::shared_ptr<LiveAdapter> adapter) {
  return std::make_shared<AdapterLive>(std::move(adapter));
}

std::shared_ptr<LiveManager> MakeLiveManager(const std::shared_ptr<Runtime>& runtime,
                                             std::shared_ptr<ProjectService> projects,
                                             std::string live_executable) {
  auto coordinator = std::dynamic_pointer_cast<CoordinatorRuntime>(runtime);
  if (!coordinator) return nullptr;
  runtime::Coordinator& c = coordinator->coordinator();
  acquisition::Deps deps;
  deps.LiveExecutable = std::move(live_executable);
  deps.Start = runtime::ports::StartWorker();
  deps.Events = std::make_shared<runtime::ports::Emitter>(c);
  deps.Projects = std::make_shared<AcquisitionProjects>(std::move(projects));
  deps.Values = std::make_shared<runtime::ports::Values>(c);
  deps.Samples = std::make_shared<runtime::ports::Samples>(c);
  deps.Members = [](const pyjson::Object& ied, const ObjectPtr& subscription) {
    return scl::SubscriptionMembers(ied, subscription);
  };
  deps.Network = std::make_shared<SystemNetwork>();
  deps.Runtime = std::make_shared<runtime::ports::RunState>(c);
  deps.Equipment = std::make_shared<runtime::ports::Equipment>(c);
  deps.States = std::make_shared<runtime::ports::States>(c);
  return std::make_shared<AcquisitionLive>(runtime, acquisition::NewManager(deps), deps);
}

LiveSide MakeLive(Engine& engine) {
  LiveSide side;
  side.manager =
      MakeLiveManager(engine.runtime, engine.projects, engine.options().Native("tavrin_live"));
  // The live area over the manager: sessions, comparison, reads, commands, signals, test modes.
  if (auto* acquisition = dynamic_cast<AcquisitionLive*>(side.manager.get())) {
    side.routes = LiveRoutes(engine, side.manager, acquisition->manager(), acquisition->deps());
  }
  return side;
}

}  // namespace app
