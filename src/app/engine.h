// The composed engine: every service built in a fixed order and wired through interfaces, the
// HTTP handler over the full route table, the background start, and the ordered shutdown.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "api/route.h"
#include "app/providers.h"
#include "app/recovery.h"
#include "app/services.h"
#include "base/latch.h"
#include "events/bus.h"
#include "httpapi/server.h"

namespace app {

// The start-up settings, passed by value. Empty values mean the documented default.
struct Options {
  std::string data_dir;      // required
  std::string native_dir;    // folder of the worker programs
  std::string frontend_dir;  // front-end package or folder; empty: no front end
  std::string schemas_dir;
  std::string xsd_helper;  // empty: tavrin_xsd in native_dir
  std::vector<std::string> xsd_seed;
  std::string token;
  std::string secret_key;
  std::string admin_origin;
  std::string version;
  std::chrono::milliseconds command_keep{0};
  std::string app_executable;                     // empty: the running program
  Logf logf;                                      // empty: warnings on standard error
  std::shared_ptr<httpapi::StartupGate> startup;  // empty: a gate over the recovery
  bool no_background = false;
  // The resident memory, in bytes, past which a worker that talks to devices or peers is ended
  // (told to the user where its loss is shown); 0: each worker's default of
  // platform::WorkerMemoryCeiling. Set for the whole process at Compose.
  uint64_t worker_memory_ceiling = 0;
  // Wraps the start-up recovery: receives the project service's own recovery.
  std::function<RecoveryOutcome(const RecoveryFn& recover)> recover_startup;

  // The path of a worker program in native_dir.
  std::string Native(std::string_view name) const;
};

// The event bus and the HTTP handler over every route.
struct App {
  std::shared_ptr<events::Bus> bus;
  std::shared_ptr<httpapi::Server> server;
  httpapi::Handler Handler() const { return server->AsHandler(); }
};

// Builds the App: the event stream area, then the given areas, then a 501 answer for every
// route of the contract that no area gave. Throws what loading the front end or building the
// server throws. A null bus means a new one.
App New(const std::string& frontend_dir, const std::string& token, const std::string& secret_key,
        const std::string& admin_origin, std::shared_ptr<httpapi::StartupGate> startup,
        const std::vector<std::shared_ptr<api::Area>>& areas, std::shared_ptr<events::Bus> bus);

// The text of the fallback answer (status 501).
inline constexpr std::string_view kNotProvided = "The engine does not provide this action yet.";

class Engine {
 public:
  // Composes the engine; throws the failure of a step (nothing is left running then).
  static std::unique_ptr<Engine> Compose(Options options, Providers providers = DefaultProviders());

  // Runs Close.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Stops every service once, in the fixed order. Gives the autosave writer's failure (null
  // when it closed cleanly). Later and concurrent calls wait for the first and give null.
  std::exception_ptr Close();

  const Options& options() const { return options_; }
  // The engine's warning log.
  void Log(const std::string& message) const { options_.logf(message); }
  // Publishes an event on the bus; a refused event is logged and dropped.
  void Emit(const std::string& kind, pyjson::ObjectPtr payload) const;

  // The composed services; null for those this build does not have.
  App app;  // set once composition has finished
  std::shared_ptr<ProjectService> projects;
  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<LiveAdapter> live_adapter;
  std::shared_ptr<LiveManager> live;
  std::shared_ptr<Gateway> gateway;
  std::shared_ptr<Master> master;
  std::shared_ptr<Explorer> explorer;
  std::shared_ptr<Scanner> scanner;
  std::shared_ptr<SNMPService> snmp;
  std::shared_ptr<ControlClient> control;
  std::shared_ptr<Lab> lab;
  std::shared_ptr<Updates> updates;
  std::shared_ptr<Recovery> recovery;
  std::shared_ptr<PushArea> push;
  std::vector<std::string> push_missing;
  // The joined route list (without the event stream and the fallbacks).
  std::vector<api::Route> routes;
  std::shared_ptr<events::Bus> bus;
  std::shared_ptr<SchemaValidator> validator;
  std::shared_ptr<StartWarmer> start_warm;

 private:
  Engine(Options options, Providers providers);

  void WireProject();
  void FoldJournal();
  void SeedVerdicts();
  void WireRuntime();
  std::vector<api::Route> WireLive();
  std::vector<api::Route> WireTools();
  std::vector<api::Route> WirePush(const std::vector<const std::vector<api::Route>*>& lists);
  RecoveryFn RecoveryFunction();
  void OnProjectEvent(const events::Event& event);
  void StartBackground();
  void ResumeGateway(std::stop_token stop);
  void ReleaseLeftLab();
  void Task(std::function<void(std::stop_token)> fn);
  std::exception_ptr CloseSteps();

  Options options_;
  Providers providers_;
  std::stop_source cancel_;
  base::Latch resumed_;
  std::once_flag close_once_;
  std::exception_ptr close_result_;
  std::mutex tasks_mu_;
  std::vector<std::jthread> tasks_;
  std::optional<JournalNotice> journal_notice_;
};

}  // namespace app
