// The runtime area over the runtime the shell composed: an adapter that puts the Coordinator
// behind the area's Runtime interface, one Coordinator operation per area operation.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "api/route.h"
#include "app/runtime_provider.h"
#include "app/services.h"
#include "runtimeapi/area.h"

namespace app {

class Engine;

// The Coordinator as the runtime area sees it.
class AreaCoordinator final : public runtimeapi::Runtime {
 public:
  explicit AreaCoordinator(std::shared_ptr<CoordinatorRuntime> runtime) : r_(std::move(runtime)) {}

  void Start() override;
  void Stop() override;
  void Pause() override;
  void StartIED(const std::string& ied_id) override;
  void StopIED(const std::string& ied_id) override;
  std::string State() override;
  std::vector<std::string> Running() override;
  EquipmentStates States() override;
  pyjson::ObjectPtr OperateWith(const std::string& node_id, const pyjson::Value& value,
                                const std::string& action, const pyjson::Value& options) override;
  pyjson::ObjectPtr EquipmentTest(const std::string& node_id, const pyjson::Value& action,
                                  const pyjson::Value& value, const pyjson::Value& row) override;
  pyjson::ObjectPtr EquipmentSelect(const std::string& node_id, const std::string& action,
                                    const pyjson::Value& options) override;
  pyjson::ObjectPtr EquipmentCancel(const std::string& node_id) override;
  pyjson::ObjectPtr SendGoose(const std::string& node_id, const pyjson::ObjectPtr& body) override;
  pyjson::ListPtr ScenarioRuns() override;
  void StartScenario(const std::string& key) override;
  pyjson::Value Update(const std::string& ied_id, const std::string& ref,
                       const pyjson::Value& value, const pyjson::Value& quality,
                       const std::string& source_kind) override;
  void ConfigureSource(const std::string& ied_id, const std::string& ref,
                       const pyjson::Value& spec) override;
  pyjson::ObjectPtr StartPulse(const std::string& ied_id, const std::string& ref,
                               const pyjson::Value& active_value,
                               const pyjson::Value& duration_ms) override;
  void ReleaseOverride(const std::string& ied_id, const std::string& ref) override;
  pyjson::ObjectPtr Signal(const pyjson::Value& ied_id, const pyjson::Value& ref) override;
  SourceFlags SourceState(const pyjson::Value& ied_id, const pyjson::Value& ref) override;
  pyjson::ObjectPtr OperateControl(const std::string& ied_id, const std::string& ref,
                                   const pyjson::Value& value) override;
  pyjson::ObjectPtr OperateTyped(const runtimeapi::TypedCommand& command) override;
  runtimeapi::SelectResult SelectTyped(const runtimeapi::TypedCommand& command) override;
  void CancelTyped(const std::string& ied_id, const std::string& ref) override;
  void SetControlChecks(const std::string& ied_id, const std::string& ref,
                        const pyjson::ObjectPtr& checks) override;
  pyjson::ObjectPtr TypedControls(const std::string& ied_id) override;

 private:
  runtime::Coordinator& c() { return r_->coordinator(); }
  std::shared_ptr<CoordinatorRuntime> r_;
};

// The area's 20 routes over the engine's runtime and project service; none when the runtime
// is not the Coordinator.
std::vector<api::Route> RuntimeRoutes(const std::shared_ptr<Runtime>& runtime,
                                      const std::shared_ptr<ProjectService>& projects);
std::vector<api::Route> MakeRuntimeRoutes(Engine& engine);

}  // namespace app
