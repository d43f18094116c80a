/*
 * Puts the Coordinator behind the interfaces of the runtime's HTTP area and makes that area's
 * routes. AreaCoordinator forwards each call, converting between the area's types and the
 * runtime's and turning null arguments into the form the Coordinator takes. AreaProject answers
 * which project is current. RuntimeRoutes joins the two into an Area and returns its routes, or
 * none when the runtime is not a CoordinatorRuntime.
 */
#include "app/runtime_routes.h"

#include <optional>

#include "app/engine.h"
#include "runtime/pyval/pyval.h"

namespace app {
namespace {

// The fields are matched by position, so a field added or moved in either of the two command types
// has to be followed here.
runtime::TypedCommand Typed(const runtimeapi::TypedCommand& c) {
  return {c.ied_id, c.ref, c.value, c.options};
}

// The runtime's own project access where it has one, else the shell's project service.
class AreaProject final : public runtimeapi::Project {
 public:
  AreaProject(std::shared_ptr<CoordinatorRuntime> runtime, std::shared_ptr<ProjectService> projects)
      : runtime_(std::move(runtime)), projects_(std::move(projects)) {}
  pyjson::ObjectPtr Current() override {
    // The project is looked up on each call rather than kept. A runtime that MakeCoordinator built
    // with a project service has a project of its own, so the fallback serves a runtime built
    // without one; with neither, the result is null.
    if (const auto& project = runtime_->coordinator().options().project) {
      return project->Current();
    }
    return projects_ ? projects_->Current() : nullptr;
  }

 private:
  std::shared_ptr<CoordinatorRuntime> runtime_;
  std::shared_ptr<ProjectService> projects_;
};

}  // namespace

void AreaCoordinator::Start() { c().Start(); }
void AreaCoordinator::Stop() { c().Stop(); }
void AreaCoordinator::Pause() { c().Pause(); }
void AreaCoordinator::StartIED(const std::string& ied_id) {
  // A list of one limits the start to this IED, where Start() names none; StopIED does the same
  // for a stop.
  c().Start(std::vector<std::string>{ied_id});
}
void AreaCoordinator::StopIED(const std::string& ied_id) {
  c().Stop(std::vector<std::string>{ied_id});
}
std::string AreaCoordinator::State() { return c().State(); }
std::vector<std::string> AreaCoordinator::Running() { return c().Running(); }

runtimeapi::Runtime::EquipmentStates AreaCoordinator::States() {
  // Both parts come from a single call and are handed on in the same order, states first.
  auto [states, energization] = c().EquipmentStates();
  return {states, energization};
}
pyjson::ObjectPtr AreaCoordinator::OperateWith(const std::string& node_id,
                                               const pyjson::Value& value,
                                               const std::string& action,
                                               const pyjson::Value& options) {
  // A null value or options counts as not given, as a missing key does.
  std::optional<pyjson::Value> given;
  if (!value.IsNull()) given = value;
  // The options go as a pointer to the caller's value, which is valid only during this call;
  // nullptr stands for not given.
  return c().OperateWith(node_id, given, action, options.IsNull() ? nullptr : &options);
}
pyjson::ObjectPtr AreaCoordinator::EquipmentTest(const std::string& node_id,
                                                 const pyjson::Value& action,
                                                 const pyjson::Value& value,
                                                 const pyjson::Value& row) {
  // Here nulls are passed on as they are, unlike in OperateWith, so telling a missing value from a
  // null one is left to the Coordinator.
  return c().EquipmentTest(node_id, action, value, row);
}
pyjson::ObjectPtr AreaCoordinator::EquipmentSelect(const std::string& node_id,
                                                   const std::string& action,
                                                   const pyjson::Value& options) {
  // Null options become nullptr, by the same rule as in OperateWith.
  return c().EquipmentSelect(node_id, action, options.IsNull() ? nullptr : &options);
}
pyjson::ObjectPtr AreaCoordinator::EquipmentCancel(const std::string& node_id) {
  return c().EquipmentCancel(node_id);
}
pyjson::ObjectPtr AreaCoordinator::SendGoose(const std::string& node_id,
                                             const pyjson::ObjectPtr& body) {
  // The Coordinator takes the body by reference, so a missing one is sent as an empty object. The
  // temporary lives until the call has returned.
  if (!body) return c().SendGoose(node_id, *pyjson::NewObject());
  return c().SendGoose(node_id, *body);
}

pyjson::ListPtr AreaCoordinator::ScenarioRuns() { return c().ScenarioRuns(); }
void AreaCoordinator::StartScenario(const std::string& key) { c().StartScenario(key); }

pyjson::Value AreaCoordinator::Update(const std::string& ied_id, const std::string& ref,
                                      const pyjson::Value& value, const pyjson::Value& quality,
                                      const std::string& source_kind) {
  return c().Update(ied_id, ref, value, quality, source_kind);
}
void AreaCoordinator::ConfigureSource(const std::string& ied_id, const std::string& ref,
                                      const pyjson::Value& spec) {
  c().ConfigureSource(ied_id, ref, spec);
}
pyjson::ObjectPtr AreaCoordinator::StartPulse(const std::string& ied_id, const std::string& ref,
                                              const pyjson::Value& active_value,
                                              const pyjson::Value& duration_ms) {
  return c().Pulse(ied_id, ref, active_value, duration_ms);
}
void AreaCoordinator::ReleaseOverride(const std::string& ied_id, const std::string& ref) {
  c().ReleaseOverride(ied_id, ref);
}
pyjson::ObjectPtr AreaCoordinator::Signal(const pyjson::Value& ied_id, const pyjson::Value& ref) {
  // Both arguments are still raw JSON values; nothing here checks that they are texts.
  return c().Signal(ied_id, ref);
}
runtimeapi::Runtime::SourceFlags AreaCoordinator::SourceState(const pyjson::Value& ied_id,
                                                              const pyjson::Value& ref) {
  // The area and the runtime each have their own SourceFlags type, so the two flags are copied
  // across by position: overridden, then automatic.
  runtime::Coordinator::SourceFlags f = c().SourceState(ied_id, ref);
  return {f.overridden, f.automatic};
}

pyjson::ObjectPtr AreaCoordinator::OperateControl(const std::string& ied_id, const std::string& ref,
                                                  const pyjson::Value& value) {
  return c().OperateControl(ied_id, ref, value);
}
pyjson::ObjectPtr AreaCoordinator::OperateTyped(const runtimeapi::TypedCommand& command) {
  return c().OperateTyped(Typed(command));
}
runtimeapi::SelectResult AreaCoordinator::SelectTyped(const runtimeapi::TypedCommand& command) {
  // The runtime's result is likewise rebuilt as the area's own type, with the model first and then
  // the expiry in milliseconds.
  runtime::SelectResult r = c().SelectTyped(Typed(command));
  return {r.model, r.expires_ms};
}
void AreaCoordinator::CancelTyped(const std::string& ied_id, const std::string& ref) {
  c().CancelTyped(ied_id, ref);
}
void AreaCoordinator::SetControlChecks(const std::string& ied_id, const std::string& ref,
                                       const pyjson::ObjectPtr& checks) {
  // Null checks are passed on as an empty object, not skipped: the call still reaches the
  // Coordinator, which takes them by reference.
  if (!checks) {
    c().SetControlChecks(ied_id, ref, pyjson::Object());
    return;
  }
  c().SetControlChecks(ied_id, ref, *checks);
}
pyjson::ObjectPtr AreaCoordinator::TypedControls(const std::string& ied_id) {
  return c().TypedControls(ied_id);
}

std::vector<api::Route> RuntimeRoutes(const std::shared_ptr<Runtime>& runtime,
                                      const std::shared_ptr<ProjectService>& projects) {
  auto r = std::dynamic_pointer_cast<CoordinatorRuntime>(runtime);
  // A null runtime or one of another kind gives an empty list, so the engine then has no runtime
  // routes at all.
  if (!r) return {};
  // The area is local and ends with this function while its routes live on, so they must
  // themselves hold whatever their handlers use. Both adapters share ownership of the runtime.
  runtimeapi::Area area(std::make_shared<AreaCoordinator>(r),
                        std::make_shared<AreaProject>(r, projects));
  return area.Routes();
}

std::vector<api::Route> MakeRuntimeRoutes(Engine& engine) {
  // The engine's runtime has to be set before this call, since a runtime set later would not add
  // its routes to the list already returned.
  return RuntimeRoutes(engine.runtime, engine.projects);
}

}  // namespace app
