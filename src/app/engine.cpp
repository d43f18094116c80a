#include "app/engine.h"

#include <fmt/format.h>
#include <unistd.h>

#include <condition_variable>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include "app/contract.h"
#include "apperr/error.h"
#include "base/file.h"
#include "gateway/points.h"
#include "httpapi/respond.h"
#include "httpapi/static.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "project/preferences.h"
#include "pycompat/pycompat.h"
#include "scl/cache.h"
#include "store/jsonfile/jsonfile.h"

namespace app {
namespace {

using std::chrono::seconds;

// A route list that is itself a route area.
class RouteList : public api::Area {
 public:
  explicit RouteList(std::vector<api::Route> routes) : routes_(std::move(routes)) {}
  std::vector<api::Route> Routes() override { return routes_; }

 private:
  std::vector<api::Route> routes_;
};

void DefaultLog(const std::string& message) {
  std::string line = "WARNING:tavrin_app:" + message + "\n";
  [[maybe_unused]] auto n = write(STDERR_FILENO, line.data(), line.size());
}

std::string What(const std::exception_ptr& error) {
  if (!error) return "";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

[[noreturn]] void ThrowWrapped(std::string message, std::exception_ptr cause) {
  throw apperr::RuntimeError(std::move(message)).WithCause(std::move(cause));
}

std::string ReadFile(const std::string& path) {
  std::optional<std::string> bytes = base::ReadWholeFile(path);
  if (!bytes) throw std::system_error(errno, std::generic_category(), "open " + path);
  return std::move(*bytes);
}

// Whether the preferences switch autosave off; a missing or unreadable file switches nothing.
bool AutoSaveOff(const std::string& path) {
  std::optional<pyjson::Value> prefs = store::jsonfile::Read(path);
  return prefs && project::AutoSaveOff(*prefs);
}

bool SleepFor(std::chrono::milliseconds d, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

void Append(std::vector<api::Route>& to, const std::vector<api::Route>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

}  // namespace

std::string Options::Native(std::string_view name) const {
  if (native_dir.empty()) return platform::ProgramFile(name);
  return native_dir + "/" + platform::ProgramFile(name);
}

App New(const std::string& frontend_dir, const std::string& token, const std::string& secret_key,
        const std::string& admin_origin, std::shared_ptr<httpapi::StartupGate> startup,
        const std::vector<std::shared_ptr<api::Area>>& areas, std::shared_ptr<events::Bus> bus) {
  if (!bus) bus = std::make_shared<events::Bus>();
  std::shared_ptr<const httpapi::Frontend> frontend;
  if (!frontend_dir.empty()) frontend = httpapi::LoadFrontend(frontend_dir);

  std::vector<api::Route> routes = events::Area(bus).Routes();
  for (const auto& area : areas) Append(routes, area->Routes());
  std::set<std::pair<std::string, std::string>> given;
  for (const auto& r : routes) given.emplace(r.method, r.pattern);
  for (const auto& row : kRouteContract) {
    if (given.count({std::string(row.method), std::string(row.pattern)})) continue;
    routes.push_back({std::string(row.method), std::string(row.pattern),
                      [](httpapi::ResponseWriter& w, httpapi::Request&) {
                        httpapi::WriteError(w, httpapi::HTTPError(501, std::string(kNotProvided)));
                      },
                      false});
  }

  httpapi::Config config;
  config.token = token;
  config.secret_key = secret_key;
  config.admin_origin = admin_origin;
  config.startup = std::move(startup);
  config.frontend = std::move(frontend);
  config.routes = std::move(routes);
  return App{std::move(bus), std::make_shared<httpapi::Server>(std::move(config))};
}

Engine::Engine(Options options, Providers providers)
    : options_(std::move(options)), providers_(std::move(providers)) {}

Engine::~Engine() { Close(); }

void Engine::Emit(const std::string& kind, pyjson::ObjectPtr payload) const {
  if (!bus) return;
  try {
    bus->Publish(kind, std::move(payload));
  } catch (const std::exception& e) {
    Log(fmt::format("Event {} could not be published: {}", kind, e.what()));
  }
}

std::unique_ptr<Engine> Engine::Compose(Options options, Providers providers) {
  if (!options.logf) options.logf = DefaultLog;
  platform::SetWorkerMemoryCeiling(options.worker_memory_ceiling);
  if (options.xsd_helper.empty()) options.xsd_helper = options.Native("tavrin_xsd");
  if (options.app_executable.empty()) {
    try {
      options.app_executable = platform::ExecutablePath();
    } catch (const std::system_error&) {
    }
  }
  std::unique_ptr<Engine> e(new Engine(std::move(options), std::move(providers)));

  try {
    e->WireProject();
  } catch (...) {
    e->cancel_.request_stop();
    if (e->validator) e->validator->Close();
    // Nothing else was made; the destructor must not run the shutdown again.
    std::call_once(e->close_once_, [] {});
    throw;
  }

  std::vector<api::Route> live, tools, runtime, platform, project, push;
  try {
    e->WireRuntime();
    live = e->WireLive();
    tools = e->WireTools();
    if (e->providers_.runtime_routes) runtime = e->providers_.runtime_routes(*e);
    if (e->providers_.platform) {
      PlatformSide side = e->providers_.platform(*e);
      e->lab = std::move(side.lab);
      e->updates = std::move(side.updates);
      platform = std::move(side.routes);
    }
    if (e->providers_.project_routes) project = e->providers_.project_routes(*e);
    push = e->WirePush({&live, &runtime, &tools, &project, &platform});
  } catch (...) {
    // Nothing is left running after a failure.
    e->Close();
    throw;
  }

  std::vector<api::Route> joined;
  for (const auto* list : {&live, &tools, &platform, &runtime, &project, &push}) {
    Append(joined, *list);
  }
  std::shared_ptr<httpapi::StartupGate> gate = e->options_.startup;
  if (!gate) gate = std::make_shared<RecoveryGate>(e->recovery);
  try {
    std::vector<std::shared_ptr<api::Area>> areas = {std::make_shared<RouteList>(joined)};
    const Options& o = e->options_;
    App built = New(o.frontend_dir, o.token, o.secret_key, o.admin_origin, gate, areas, e->bus);
    e->routes = std::move(joined);
    e->app = std::move(built);
  } catch (...) {
    std::exception_ptr cause = std::current_exception();
    e->Close();
    ThrowWrapped("compose routes: " + What(cause), cause);
  }
  e->StartBackground();
  return e;
}

void Engine::WireProject() {
  const std::string& data_dir = options_.data_dir;
  platform::MakeFolders(data_dir, 0755);
  if (providers_.migrate) providers_.migrate(data_dir);
  FoldJournal();

  if (providers_.validator) {
    validator = providers_.validator({options_.xsd_helper, options_.schemas_dir, data_dir});
  }
  SeedVerdicts();

  bus = std::make_shared<events::Bus>();
  if (providers_.warmer) {
    start_warm = providers_.warmer([this] { return projects ? projects->Current() : nullptr; });
  }
  if (providers_.projects) {
    ProjectSettings settings;
    settings.data_dir = data_dir;
    settings.validator = validator;
    settings.on_change = [this](int64_t revision, const pyjson::Value& source) {
      auto payload = pyjson::NewObject();
      payload->Set("revision", revision);
      payload->Set("source", source);
      Emit("project_changed", payload);
      if (start_warm) start_warm->Signal();
    };
    settings.on_snapshot_error = [this](std::exception_ptr error) {
      Log("Background autosave failed: " + What(error));
    };
    // The autosave state shows the failure (and its end) to the watchers of its topic.
    settings.on_autosave_change = [this] {
      if (push) push->Changed("project.saved");
    };
    projects = providers_.projects(settings);
  }
  if (projects) projects->SetAutoSave(!AutoSaveOff(data_dir + "/preferences.json"));

  recovery = std::make_shared<Recovery>(
      RecoveryFunction(),
      [this](const std::exception_ptr& error) { Log("Startup recovery stopped: " + What(error)); });
}

RecoveryFn Engine::RecoveryFunction() {
  RecoveryFn fn = [p = projects]() -> RecoveryOutcome {
    if (!p) return {};
    try {
      return {p->RecoverStartup(), nullptr};
    } catch (...) {
      return {nullptr, std::current_exception()};
    }
  };
  if (options_.recover_startup) {
    fn = [wrap = options_.recover_startup, inner = std::move(fn)] { return wrap(inner); };
  }
  if (journal_notice_) {
    fn = [notice = *journal_notice_, inner = std::move(fn)] {
      RecoveryOutcome outcome = inner();
      outcome.result = notice(std::move(outcome.result));
      return outcome;
    };
  }
  return fn;
}

void Engine::FoldJournal() {
  if (!providers_.fold) return;
  const std::string& data_dir = options_.data_dir;
  std::exception_ptr fold_error;
  try {
    providers_.fold(data_dir);
    return;
  } catch (const JournalUnusable&) {
    fold_error = std::current_exception();
    if (providers_.quarantine) {
      try {
        journal_notice_ = providers_.quarantine(data_dir, fold_error);
        return;
      } catch (...) {
        // reported below with the fold's own failure
      }
    }
  } catch (...) {
    fold_error = std::current_exception();
  }
  ThrowWrapped(fmt::format("the autosave journal of the last run could not be folded (both files "
                           "were kept in {}): {}",
                           data_dir, What(fold_error)),
               fold_error);
}

void Engine::SeedVerdicts() {
  for (const std::string& path : options_.xsd_seed) {
    std::string bytes;
    try {
      bytes = ReadFile(path);
    } catch (...) {
      std::exception_ptr cause = std::current_exception();
      ThrowWrapped("XSD verdict seed: " + What(cause), cause);
    }
    if (!validator) continue;
    try {
      validator->ImportSeed(bytes);
    } catch (...) {
      std::exception_ptr cause = std::current_exception();
      ThrowWrapped(fmt::format("XSD verdict seed {}: {}", path, What(cause)), cause);
    }
  }
}

void Engine::WireRuntime() {
  live_adapter = std::make_shared<LiveAdapter>();
  if (!providers_.runtime) return;
  RuntimeSettings settings;
  settings.native_dir = options_.native_dir;
  settings.data_dir = options_.data_dir;
  settings.bus = bus;
  settings.logf = options_.logf;
  settings.projects = projects;
  settings.live = live_adapter;
  settings.command_keep = options_.command_keep;
  settings.version = options_.version;
  settings.on_state = [this](const std::string& state) {
    if (projects) projects->SetRunning(state != "stopped");
  };
  runtime = providers_.runtime(settings, *this);
}

std::vector<api::Route> Engine::WireLive() {
  // The shared control client comes first: live mode's command service uses it.
  if (!control && providers_.control)
    control = providers_.control(options_.Native("tavrin_control"));
  if (!providers_.live) return {};
  LiveSide side = providers_.live(*this);
  live = std::move(side.manager);
  if (live) {
    // No worker starts on the composing thread: the GOOSE spare is prepared 3 s later.
    Task([l = live](std::stop_token stop) {
      if (SleepFor(std::chrono::seconds(3), stop)) l->PrepareGooseSpare();
    });
    live_adapter->SetManager(live);
  }
  return std::move(side.routes);
}

std::vector<api::Route> Engine::WireTools() {
  // The gateway model finds an IED's typed controls in its SCL text, by id, name and source.
  gateway::SetTypedControls(
      [](const pyjson::Object& ied) { return scl::CachedExtendedControls(ied); });
  if (!control && providers_.control)
    control = providers_.control(options_.Native("tavrin_control"));
  if (!providers_.tools) return {};
  ToolsSide side = providers_.tools(*this);
  explorer = std::move(side.explorer);
  scanner = std::move(side.scanner);
  gateway = std::move(side.gateway);
  master = std::move(side.master);
  snmp = std::move(side.snmp);
  return std::move(side.routes);
}

std::vector<api::Route> Engine::WirePush(const std::vector<const std::vector<api::Route>*>& lists) {
  PushSettings settings;
  std::set<std::string> seen;
  for (const auto* list : lists) {
    for (const auto& route : *list) {
      if (route.method == "GET" && seen.insert(route.pattern).second) {
        settings.index.push_back({route.pattern, route.handler});
      }
    }
  }
  if (!providers_.push) return {};
  settings.bus = bus;
  settings.running = [this] { return runtime && runtime->State() != "stopped"; };
  settings.searching = [this] { return scanner && scanner->Scanning(); };
  settings.values = [this](std::function<void(const std::string&, const std::string&)> callback)
      -> std::function<void()> {
    if (!runtime) return [] {};
    return runtime->Subscribe(std::move(callback));
  };
  settings.on_event = [this](const events::Event& event) { OnProjectEvent(event); };
  PushSide side = providers_.push(settings);
  push = std::move(side.area);
  push_missing = std::move(side.missing);
  if (!push_missing.empty()) {
    Log(fmt::format("Push topics without a GET route: [{}]", fmt::join(push_missing, " ")));
  }
  if (!push) return {};
  ChangeHook changed = [p = push](const std::string& topic) { p->Changed(topic); };
  if (gateway) gateway->OnChange(changed);
  if (master) master->OnChange(changed);
  if (explorer) explorer->OnChange(changed);
  if (scanner) scanner->OnChange(changed);
  if (snmp) snmp->OnChange(changed);
  return push->Routes();
}

void Engine::OnProjectEvent(const events::Event& event) {
  if (event.kind != "project_changed") return;
  // Runs on the push channel's bus reader: a failure is logged, never allowed to end it.
  try {
    if (gateway) gateway->ProjectChanged();
    if (snmp) snmp->NetworkChanged();
    if (lab) lab->FollowUp();
  } catch (const std::exception& e) {
    Log(std::string("Project change follow-up failed: ") + e.what());
  }
}

void Engine::Task(std::function<void(std::stop_token)> fn) {
  std::lock_guard lock(tasks_mu_);
  tasks_.emplace_back([this, fn = std::move(fn), stop = cancel_.get_token()] {
    try {
      fn(stop);
    } catch (const std::exception& e) {
      Log(std::string("Background task stopped: ") + e.what());
    }
  });
}

void Engine::StartBackground() {
  if (options_.no_background) {
    resumed_.Set();
    return;
  }
  if (updates) Task([u = updates](std::stop_token stop) { u->Run(stop); });
  Task([this](std::stop_token stop) {
    ReleaseLeftLab();
    ResumeGateway(stop);
  });
  if (start_warm) {
    if (runtime) start_warm->SetAfterWarm([r = runtime] { r->PrepareSpares(); });
    Task([w = start_warm](std::stop_token stop) { w->Run(stop); });
  }
}

void Engine::ReleaseLeftLab() {
  if (!lab || !runtime) return;
  try {
    runtime->Stopped([this] { lab->ReleaseLeft(); });
  } catch (const std::exception&) {
    // A run is on (or the release failed): nothing is released and nothing is reported.
  }
}

void Engine::ResumeGateway(std::stop_token stop) {
  struct Resumed {
    base::Latch& latch;
    ~Resumed() { latch.Set(); }
  } resumed{resumed_};
  if (!recovery->Wait(stop)) return;
  if (recovery->Error() || stop.stop_requested()) return;
  if (master) master->Autoconnect();
  if (stop.stop_requested()) return;
  if (gateway) gateway->Autostart();
  if (stop.stop_requested()) return;
  if (snmp) {
    snmp->Autostart();
    snmp->AutoListen();
  }
}

std::exception_ptr Engine::Close() {
  bool ran = false;
  std::call_once(close_once_, [&] {
    close_result_ = CloseSteps();
    ran = true;
  });
  return ran ? close_result_ : nullptr;
}

std::exception_ptr Engine::CloseSteps() {
  cancel_.request_stop();
  if (app.server && !resumed_.WaitFor(seconds(15))) {
    Log("Gateway resume did not finish within 15s; stopping anyway");
  }
  // Each service is stopped even when one before it fails.
  auto step = [this](auto&& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      Log(std::string("Shutdown step failed: ") + e.what());
    }
  };
  if (push) step([&] { push->Close(); });
  if (gateway) step([&] { gateway->Stop(false); });
  if (master) step([&] { master->Disconnect(false); });
  if (snmp) step([&] { snmp->Close(); });
  if (live) {
    step([&] { live->Stop(); });
    step([&] { live->DiscardGooseSpare(); });
  }
  if (runtime) step([&] { runtime->Close(); });
  if (lab) step([&] { lab->EndSession(); });
  if (explorer) step([&] { explorer->Close(); });
  if (scanner) step([&] { scanner->Stop(); });
  if (control) step([&] { control->Close(); });
  if (validator) step([&] { validator->Close(); });
  {
    std::vector<std::jthread> tasks;
    {
      std::lock_guard lock(tasks_mu_);
      tasks.swap(tasks_);
    }
    for (auto& t : tasks) t.join();
  }
  if (recovery) recovery->Wait(std::chrono::nanoseconds(-1));
  if (!projects) return nullptr;
  try {
    projects->Close();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

void LiveAdapter::SetManager(std::shared_ptr<LiveManager> manager) {
  std::lock_guard lock(mu_);
  manager_ = std::move(manager);
}

std::shared_ptr<LiveManager> LiveAdapter::Manager() const {
  std::lock_guard lock(mu_);
  return manager_;
}

}  // namespace app
