// The runtime as the other engine services see it: thin adapters around the Coordinator, each
// implementing the small interface that its consumer declares (live mode's in acquisition/
// deps.h) or, where the consumer has none yet, offering the methods it will call. Each holds
// the Coordinator, which must outlive it; every method may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "acquisition/deps.h"
#include "pyjson/value.h"
#include "runtime/controls/typed_command.h"
#include "runtime/coordinator.h"

namespace runtime::ports {

// The run index's value tables for live mode.
class Values final : public acquisition::Values {
 public:
  explicit Values(Coordinator& c) : values_(c.Values()) {}
  bool Has(const std::string& ied_id) override;
  std::optional<Stored> Get(const std::string& ied_id, const std::string& ref) override;
  void SetLive(const std::string& ied_id,
               const std::vector<acquisition::RefValue>& values) override;
  void MarkStale(const std::string& ied_id) override;

 private:
  runtime::Values values_;
};

// Samples into the running simulated IEDs.
class Samples final : public acquisition::Samples {
 public:
  explicit Samples(Coordinator& c) : c_(c) {}
  bool Running(const std::string& ied_id) override { return c_.SampleRunning(ied_id); }
  void Apply(const std::string& ied_id, const std::vector<acquisition::RefValue>& values,
             const std::string& source) override;

 private:
  Coordinator& c_;
};

// The equipment states bound to changed points.
class Equipment final : public acquisition::Equipment {
 public:
  explicit Equipment(Coordinator& c) : c_(c) {}
  void PublishChanged(const std::vector<acquisition::PointKey>& points) override;

 private:
  Coordinator& c_;
};

// The IEDs' run-state texts.
class States final : public acquisition::IEDStates {
 public:
  explicit States(Coordinator& c) : c_(c) {}
  void SetState(const std::string& ied_id, const std::string& state) override {
    c_.SetIedState(ied_id, state);
  }

 private:
  Coordinator& c_;
};

// The run state for live mode.
class RunState final : public acquisition::RunState {
 public:
  explicit RunState(Coordinator& c) : c_(c) {}
  std::string State() override { return c_.RunState(); }

 private:
  Coordinator& c_;
};

// Events into the bus and the run log.
class Emitter final : public acquisition::Emitter {
 public:
  explicit Emitter(Coordinator& c) : c_(c) {}
  void Emit(std::string_view name, const pyjson::ObjectPtr& payload) override {
    c_.Emit(std::string(name), payload);
  }

 private:
  Coordinator& c_;
};

// How live mode starts its worker programs: the engine's worker channel.
acquisition::StartWorker StartWorker();

// A signal as the gateway reads it.
struct Signal {
  pyjson::Value value;
  std::string quality_ref;
  std::string timestamp_ref;
  std::string live_state;
};

// The gateway service's view of the runtime.
class Gateway {
 public:
  explicit Gateway(Coordinator& c) : c_(c) {}
  std::string RunState() { return c_.RunState(); }
  // The signal of the IED in the run index; nullopt when the IED or the reference is not known.
  std::optional<Signal> GetSignal(const std::string& ied_id, const std::string& ref);
  // The recorded endpoint; throws "IED is not running".
  std::pair<std::string, pyjson::Value> Endpoint(const std::string& ied_id) {
    return c_.Endpoint(ied_id);
  }
  void Emit(const std::string& event, const pyjson::ObjectPtr& payload) { c_.Emit(event, payload); }
  // Every value change, passed on unchanged; the cancel function.
  std::function<void()> Subscribe(std::function<void(const Change&)> callback);

 private:
  Coordinator& c_;
};

// A typed command as the gateway asks for it.
struct TypedRequest {
  std::string ied_id;
  std::string ref;
  pyjson::Value value;
  bool test = false;
  int64_t or_cat = 0;
  std::string or_ident;
};

// The command of a gateway request: the gateway never asks for interlock or synchro checks.
TypedCommand CommandOf(const TypedRequest& request);

// The gateway's typed controls; failures of the controls pass through unchanged.
class GatewayTyped {
 public:
  explicit GatewayTyped(Coordinator& c) : c_(c) {}
  // The milliseconds for which the selection holds.
  int64_t Select(const TypedRequest& request) {
    return c_.SelectTyped(CommandOf(request)).expires_ms;
  }
  pyjson::ObjectPtr Operate(const TypedRequest& request) {
    return c_.OperateTyped(CommandOf(request));
  }
  void Cancel(const std::string& ied_id, const std::string& ref) { c_.CancelTyped(ied_id, ref); }

 private:
  Coordinator& c_;
};

}  // namespace runtime::ports
