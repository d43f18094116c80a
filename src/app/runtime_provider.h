// The runtime side's factories of DefaultProviders: the simulation runtime's Coordinator behind
// the shell's Runtime interface (events through the engine's bus, the project store as its
// project), the start warmer, and the runtime as the project area sees it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/project_routes.h"
#include "app/providers.h"
#include "events/bus.h"
#include "projectapi/area.h"
#include "runtime/coordinator.h"

namespace app {

// The engine's event bus as the runtime's: the published record is id, kind, timestamp, then
// the payload's members (a payload member of one of those names takes its place); a refusal
// is logged "Event <kind> could not be published: <error>" and gives nullptr.
class RuntimeBus final : public runtime::Bus {
 public:
  RuntimeBus(std::shared_ptr<events::Bus> bus, Logf logf)
      : bus_(std::move(bus)), logf_(std::move(logf)) {}
  pyjson::ObjectPtr Publish(const std::string& kind, const pyjson::ObjectPtr& payload) override;

 private:
  std::shared_ptr<events::Bus> bus_;
  Logf logf_;
};

// The Coordinator behind the shell's interface.
class CoordinatorRuntime final : public Runtime {
 public:
  explicit CoordinatorRuntime(std::unique_ptr<runtime::Coordinator> c) : c_(std::move(c)) {}
  std::string State() override { return c_->State(); }
  void Stopped(const std::function<void()>& fn) override { c_->Stopped(fn); }
  std::function<void()> Subscribe(
      std::function<void(const std::string&, const std::string&)> callback) override {
    return c_->Subscribe(std::move(callback));
  }
  void PrepareSpares() override { c_->PrepareSpares(); }
  void Close() override { c_->Close(); }
  runtime::Coordinator& coordinator() { return *c_; }

 private:
  std::unique_ptr<runtime::Coordinator> c_;
};

// The Coordinator on the settings, with the store (when the build has one) as its project.
// The lab hooks, when given, become the runtime's lab_addresses and lab_release.
std::shared_ptr<Runtime> MakeCoordinator(
    const RuntimeSettings& settings,
    std::function<std::vector<std::string>(const std::string&, const std::vector<std::string>&)>
        lab_addresses = {},
    std::function<void()> lab_release = {});
// The Coordinator with the engine's lab functions: a run on a card makes sure of its addresses
// and sees those the card holds; a stop releases what no run needs (both look at the engine's
// lab wiring when called, since it is made after the runtime).
std::shared_ptr<Runtime> MakeRuntime(const RuntimeSettings& settings, Engine& engine);
// The start warmer over the project source, 500 ms after the last change.
std::shared_ptr<StartWarmer> MakeWarmer(std::function<pyjson::ObjectPtr()> project);
// Fills the runtime's parts of the project area (its runtime, the IED-state overlay and the
// value resets) when the runtime is the Coordinator; leaves them empty otherwise.
void AddRuntimeParts(ProjectRouteParts& parts, const std::shared_ptr<Runtime>& runtime);

}  // namespace app
