// The runtime area: the HTTP face of the simulation runtime. Run, pause and stop; single IEDs;
// equipment states, commands, tests and GOOSE sends from the diagram; scenarios; manual signal
// writes, sources, pulses and override release; direct and typed controls; the test panel.
// Every handler is a thin adapter over one operation of Runtime and answers in this area's own
// fixed way (see WriteError). The area keeps no state beyond its dependencies; every route may
// run on any number of request tasks at once.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/route.h"
#include "httpapi/body.h"
#include "httpapi/http.h"
#include "pyjson/value.h"
#include "typedcmd/typedcmd.h"

namespace runtimeapi {

// A typed control request to a simulated IED.
struct TypedCommand {
  std::string ied_id;
  std::string ref;      // the control's object reference
  pyjson::Value value;  // null when not given
  typedcmd::Options options;
};

// The answer of a typed select: the control model's name and the selection window the control
// worker reported (0 when none).
struct SelectResult {
  std::string model;
  int64_t expires_ms = 0;
};

// The runtime operations the routes call. Failures are thrown (apperr::Error keeps its kind,
// code and message in the answer); every operation may be called from any request task.
class Runtime {
 public:
  virtual ~Runtime() = default;

  // Run control: all runnable IEDs, all, and the toggle between running and paused.
  virtual void Start() = 0;
  virtual void Stop() = 0;
  virtual void Pause() = 0;
  virtual void StartIED(const std::string& ied_id) = 0;
  virtual void StopIED(const std::string& ied_id) = 0;
  // "stopped", "starting", "running", "paused" or "stopping"; the ids of the active IEDs.
  virtual std::string State() = 0;
  virtual std::vector<std::string> Running() = 0;

  // Equipment of the diagram.
  struct EquipmentStates {
    pyjson::ListPtr states;
    pyjson::ObjectPtr energization;
  };
  virtual EquipmentStates States() = 0;
  virtual pyjson::ObjectPtr OperateWith(const std::string& node_id, const pyjson::Value& value,
                                        const std::string& action,
                                        const pyjson::Value& options) = 0;
  virtual pyjson::ObjectPtr EquipmentTest(const std::string& node_id, const pyjson::Value& action,
                                          const pyjson::Value& value, const pyjson::Value& row) = 0;
  virtual pyjson::ObjectPtr EquipmentSelect(const std::string& node_id, const std::string& action,
                                            const pyjson::Value& options) = 0;
  virtual pyjson::ObjectPtr EquipmentCancel(const std::string& node_id) = 0;
  virtual pyjson::ObjectPtr SendGoose(const std::string& node_id,
                                      const pyjson::ObjectPtr& body) = 0;

  // Scenarios: the runs as a list; starting one by its key.
  virtual pyjson::ListPtr ScenarioRuns() = 0;
  virtual void StartScenario(const std::string& key) = 0;

  // Signals. Update gives the value written.
  virtual pyjson::Value Update(const std::string& ied_id, const std::string& ref,
                               const pyjson::Value& value, const pyjson::Value& quality,
                               const std::string& source_kind) = 0;
  virtual void ConfigureSource(const std::string& ied_id, const std::string& ref,
                               const pyjson::Value& spec) = 0;
  // The pulse's result object {"id", "value"}.
  virtual pyjson::ObjectPtr StartPulse(const std::string& ied_id, const std::string& ref,
                                       const pyjson::Value& active_value,
                                       const pyjson::Value& duration_ms) = 0;
  virtual void ReleaseOverride(const std::string& ied_id, const std::string& ref) = 0;
  // The signal's view object; the ids may be any JSON value.
  virtual pyjson::ObjectPtr Signal(const pyjson::Value& ied_id, const pyjson::Value& ref) = 0;
  struct SourceFlags {
    bool overridden = false;
    bool automatic = false;
  };
  virtual SourceFlags SourceState(const pyjson::Value& ied_id, const pyjson::Value& ref) = 0;

  // Controls.
  virtual pyjson::ObjectPtr OperateControl(const std::string& ied_id, const std::string& ref,
                                           const pyjson::Value& value) = 0;
  // The control worker's reply object, unchanged.
  virtual pyjson::ObjectPtr OperateTyped(const TypedCommand& command) = 0;
  virtual SelectResult SelectTyped(const TypedCommand& command) = 0;
  virtual void CancelTyped(const std::string& ied_id, const std::string& ref) = 0;
  virtual void SetControlChecks(const std::string& ied_id, const std::string& ref,
                                const pyjson::ObjectPtr& checks) = 0;
  // {"controls": ..., "extended_controls": ...}.
  virtual pyjson::ObjectPtr TypedControls(const std::string& ied_id) = 0;
};

// The runtime's read access to the current project document.
class Project {
 public:
  virtual ~Project() = default;
  // The project object; throws when there is none.
  virtual pyjson::ObjectPtr Current() = 0;
};

// The most a body of this area may hold: a source description with a large CSV trace fits many
// times over. A longer body is answered 413; nothing is reserved ahead for a declared length.
inline constexpr int64_t kMaxBodyBytes = httpapi::kMaxAreaBodyBytes;

class Area : public api::Area {
 public:
  Area(std::shared_ptr<Runtime> runtime, std::shared_ptr<Project> project);
  // The 20 route records under "/api/v1", fresh on every call.
  std::vector<api::Route> Routes() override;

 private:
  class Handlers;
  std::shared_ptr<Handlers> handlers_;
};

// This area's mapping of failures to answers: a coded apperr::Error 409 for "conflict", else
// 400, with {"error", "code", "details"} (details [] when absent or empty); an unavailable one
// 503, any other kind 400, both {"error": message}; an httpapi::HTTPError its own status and
// text; anything else 500 with the generic text.
std::pair<pyjson::Value, int> ErrorBody(const std::exception_ptr& error);

// The strict body reader: a JSON Content-Type (else 415), the body's bytes parsed as they are
// (no byte-order mark or UTF-16/32 recognised; an unreadable, empty or invalid body 400), at
// most kMaxBodyBytes (else 413). Throws httpapi::HTTPError.
pyjson::Value ReadStrict(httpapi::Request& request);
// The lenient reader: ReadStrict, but any failure but a too-long body, and any false-like
// value, gives a new empty object.
pyjson::Value ReadLenient(httpapi::Request& request);

// An identifier as a route passes it on: a text as it is, anything else a NUL character and the
// value's display text, so that it matches no real id, reference or action.
std::string Identifier(const pyjson::Value& value);

}  // namespace runtimeapi
