// Factories of the engine's services. Compose calls them in its fixed order; an empty factory
// means the service does not exist in this build, and composition goes on without it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/services.h"
#include "events/bus.h"

namespace app {

class Engine;

// A fold failure that means the journal cannot be used (a damaged line, a journal of another
// autosave file, an autosave file that cannot be read): the journal is quarantined and the
// composition goes on.
class JournalUnusable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The account of a quarantined journal: adds the notice to the recovery's result object.
using JournalNotice = std::function<pyjson::ObjectPtr(pyjson::ObjectPtr result)>;

struct ValidatorSettings {
  std::string helper_path;
  std::string schemas_dir;
  std::string data_dir;
};

struct ProjectSettings {
  std::string data_dir;
  std::shared_ptr<SchemaValidator> validator;
  // Called on the committing thread after every recorded edit; source is null when the edit
  // had none.
  std::function<void(int64_t revision, const pyjson::Value& source)> on_change;
  // Called after a failed background snapshot.
  std::function<void(std::exception_ptr)> on_snapshot_error;
  // Called when the autosave state changes by itself: a background snapshot failed, or one
  // succeeded after a failure.
  std::function<void()> on_autosave_change;
};

struct RuntimeSettings {
  std::string native_dir;
  std::string data_dir;
  std::shared_ptr<events::Bus> bus;
  Logf logf;
  std::shared_ptr<ProjectService> projects;
  std::shared_ptr<LiveAdapter> live;
  std::chrono::milliseconds command_keep{0};
  std::string version;
  // Called at every run-state change.
  std::function<void(const std::string& state)> on_state;
};

struct LiveSide {
  std::shared_ptr<LiveManager> manager;
  std::vector<api::Route> routes;
};

struct ToolsSide {
  std::shared_ptr<Explorer> explorer;
  std::shared_ptr<Scanner> scanner;
  std::shared_ptr<Gateway> gateway;
  std::shared_ptr<Master> master;
  std::shared_ptr<SNMPService> snmp;
  // The tools area's routes followed by the SNMP area's.
  std::vector<api::Route> routes;
};

struct PlatformSide {
  std::shared_ptr<Lab> lab;
  std::shared_ptr<Updates> updates;
  // The platform, lab and address routes.
  std::vector<api::Route> routes;
};

// One GET route of the index the push topics are read through.
struct GetRoute {
  std::string pattern;
  httpapi::Handler handler;
};

struct PushSettings {
  std::shared_ptr<events::Bus> bus;
  // The GET routes by pattern, the first list giving a pattern winning.
  std::vector<GetRoute> index;
  // Whether a run is on; whether the IED search is searching.
  std::function<bool()> running;
  std::function<bool()> searching;
  // Subscribes a callback (IED id, reference) to the runtime's value changes; gives the cancel.
  std::function<std::function<void()>(std::function<void(const std::string&, const std::string&)>)>
      values;
  // Called with every event the push channel reads from the bus.
  std::function<void(const events::Event&)> on_event;
};

struct PushSide {
  std::shared_ptr<PushArea> area;
  // Topic patterns that found no GET route.
  std::vector<std::string> missing;
};

struct Providers {
  // The project side.
  std::function<void(const std::string& data_dir)> migrate;  // legacy project file names
  // Folds the autosave journal into the autosave file; gives the count of folded changes.
  // Throws JournalUnusable (or another failure).
  std::function<int64_t(const std::string& data_dir)> fold;
  // Moves an unusable journal aside; gives its notice. Throws when it cannot.
  std::function<JournalNotice(const std::string& data_dir, std::exception_ptr fold_error)>
      quarantine;
  std::function<std::shared_ptr<SchemaValidator>(const ValidatorSettings&)> validator;
  // The warmer reads the current project through the given source.
  std::function<std::shared_ptr<StartWarmer>(std::function<pyjson::ObjectPtr()> project)> warmer;
  std::function<std::shared_ptr<ProjectService>(const ProjectSettings&)> projects;

  // The engine is passed for the lab functions, which look at its lab service when called
  // (the lab is made later, with the platform routes).
  std::function<std::shared_ptr<Runtime>(const RuntimeSettings&, Engine&)> runtime;
  // Live mode's manager and routes (the engine's fields made so far are readable).
  std::function<LiveSide(Engine&)> live;
  std::function<std::shared_ptr<ControlClient>(const std::string& executable)> control;
  std::function<ToolsSide(Engine&)> tools;
  std::function<std::vector<api::Route>(Engine&)> runtime_routes;
  std::function<PlatformSide(Engine&)> platform;
  std::function<std::vector<api::Route>(Engine&)> project_routes;
  std::function<PushSide(const PushSettings&)> push;
};

// The factories of the services this build has.
Providers DefaultProviders();

}  // namespace app
