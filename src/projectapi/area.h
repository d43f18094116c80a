// The project area: the HTTP face of the project service. Its routes read and edit the
// project, save, open and download archives, import SCL files, preview diagrams and serve data
// derived from the stored SCL files. The area keeps no state beyond its dependencies; every
// route may run on any number of request tasks at once.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/route.h"
#include "httpapi/http.h"
#include "pyjson/value.h"

namespace project::service {
class Service;
}
namespace store::settings {
class Preferences;
}

namespace projectapi {

// What the area asks of the simulation runtime.
class Runtime {
 public:
  virtual ~Runtime() = default;
  // The lock that serialises run start, run stop and the run's cycles; null when there is none.
  // The routes that remove IEDs or change an IED's settings hold it from before their run-state
  // check until their answer is written.
  virtual std::mutex* CycleLock() = 0;
  // Publishes an event.
  virtual void Emit(const std::string& name, pyjson::ObjectPtr payload) = 0;
  // The ids of the IEDs of the current run.
  virtual std::vector<std::string> RunningIEDs() = 0;
  // "stopped", "starting", "running", "paused" or "stopping".
  virtual std::string State() = 0;
};

// Offered by a runtime that can switch a running IED's SCL deadbands at once.
class DeadbandSwitch {
 public:
  virtual ~DeadbandSwitch() = default;
  virtual void SetDeadbands(const std::string& ied_id, bool on) = 0;
};

// The start-up recovery as the area sees it.
class Startup {
 public:
  virtual ~Startup() = default;
  struct Outcome {
    bool done = false;  // false while recovery still runs
    pyjson::ObjectPtr
        result;  // {status, message, details, backup}; null when nothing was recovered
    std::exception_ptr error;
  };
  // Never waits.
  virtual Outcome Result() = 0;
};

struct Deps {
  // Always present.
  std::shared_ptr<project::service::Service> projects;
  // Without a runtime the run counts as stopped, nothing is locked and no event is published.
  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<Startup> startup;
  // The preferences file of the data folder; always present.
  std::shared_ptr<store::settings::Preferences> preferences;
  // Called after a save, a save-mode switch (the shell marks the saved state changed).
  std::function<void()> saved;
};

// The answer of GET /api/v1/project: the store's snapshot, with overlay (when given) run over
// it first, then "runtime", "running_ieds" and "startup_recovery" (the recovery outcome while
// the recovered project is still open, else null). Reads lock-free state only.
pyjson::ObjectPtr ProjectAnswer(const Deps& deps,
                                const std::function<void(pyjson::Object& snapshot)>& overlay = {});

class Area : public api::Area {
 public:
  explicit Area(Deps deps);
  // The 36 route records under "/api/v1", fresh on every call.
  std::vector<api::Route> Routes() override;

 private:
  class Handlers;
  std::shared_ptr<Handlers> handlers_;
};

}  // namespace projectapi
