// The shell's wiring of the project area: the area over the project store, the start-up
// recovery and the preferences file, with the shell's own project answer and the wrappers that
// reset the runtime's values of IEDs that an open or a removal took away.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/route.h"
#include "projectapi/area.h"

namespace project::service {
class Service;
}

namespace app {

class Engine;

struct ProjectRouteParts {
  std::shared_ptr<project::service::Service> store;
  // The runtime as the area sees it; null while there is none.
  std::shared_ptr<projectapi::Runtime> runtime;
  std::shared_ptr<projectapi::Startup> startup;
  // The data folder's preferences file.
  std::string preferences_path;
  // Marks the saved state changed for the push channel.
  std::function<void()> saved;
  // The runtime's per-IED states by IED id, laid over the IED objects of the project answer;
  // empty without a runtime.
  std::function<pyjson::ObjectPtr()> ied_states;
  // Resets the runtime's values of those IEDs; empty without a runtime.
  std::function<void(const std::vector<std::string>& ied_ids)> reset_values;
};

// The area's route records, with GET /api/v1/project answered by the shell's project answer
// and, when values can be reset, the open and removal routes wrapped so that a 200 answer
// resets the values of the IEDs concerned.
std::vector<api::Route> ProjectRoutes(const ProjectRouteParts& parts);

// The parts as the engine has them: its start-up recovery, the preferences file of its data
// folder and the push topic "project.saved".
ProjectRouteParts EngineProjectParts(Engine& engine,
                                     std::shared_ptr<project::service::Service> store);

// The project routes of the engine's store; none when the engine has no store.
std::vector<api::Route> EngineProjectRoutes(Engine& engine);

}  // namespace app
