// The two workers that the runtime drives directly: the IED simulator (one per simulated IED)
// and the MMS control client, each a Worker with its typed operations.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "native/worker.h"
#include "pyjson/value.h"

namespace native {

// What an IED simulator must list to be usable, in this order.
inline constexpr std::array<std::string_view, 7> kRequiredIedCapabilities = {
    "versioned_updates",
    "atomic_control_feedback",
    "control_selection_events",
    "standard_controls",
    "goose_aware",
    "goose_bus",
    "typed_controls"};

// Offered by an IED simulator that takes update_batch in the compact form of two lists.
inline constexpr std::string_view kCompactBatchCapability = "compact_batches";

inline constexpr auto kIedTimeout = std::chrono::seconds(10);
inline constexpr auto kControlTimeout = std::chrono::seconds(30);

// The program file names of the two workers ("tavrin_ied", "tavrin_control" on Linux).
std::string IedProgram();
std::string ControlProgram();

// True when every name is among the text entries of the list under `capabilities` of reply
// (entries of other kinds ignored; a missing or non-list `capabilities` counts as empty).
bool HasCapabilities(const pyjson::Object& reply, const std::vector<std::string_view>& names);

// {ref, value} objects of the entries at positions [begin, end), in order: the updates of
// "update_batch" and "update_guarded" in the form of objects.
pyjson::ListPtr UpdateList(const std::vector<pyjson::Object::Entry>& entries, size_t begin,
                           size_t end);

// A worker's handle, offering the Worker's operations as its own.
class WorkerHandle {
 public:
  explicit WorkerHandle(std::unique_ptr<Worker> worker) : worker_(std::move(worker)) {}

  Worker& worker() { return *worker_; }
  std::optional<pyjson::Value> Request(std::string_view op, Duration timeout,
                                       const pyjson::ObjectPtr& payload = nullptr) {
    return worker_->Request(op, timeout, payload);
  }
  void Close() { worker_->Close(); }
  void Kill() { worker_->Kill(); }
  bool Alive() const { return worker_->Alive(); }
  std::pair<bool, int> Exited() const { return worker_->Exited(); }
  const base::Latch& Done() const { return worker_->Done(); }
  int Pid() const { return worker_->Pid(); }

 protected:
  // The result as an object; a new empty one when it is absent or of another kind.
  pyjson::ObjectPtr ObjectResult(std::string_view op, Duration timeout,
                                 const pyjson::ObjectPtr& payload);

  std::unique_ptr<Worker> worker_;
};

// An IED simulator. Every operation has a time-out of 10 s and throws like Worker::Request.
class Ied : public WorkerHandle {
 public:
  using WorkerHandle::WorkerHandle;

  // "start" with the payload as given. Throws a kind-1 apperr::Error "Native engine is
  // outdated. ..." when the reply lacks one of kRequiredIedCapabilities (the worker is left
  // running for the caller to close).
  pyjson::ObjectPtr StartModel(const pyjson::ObjectPtr& payload);
  // The value read back, as it comes.
  std::optional<pyjson::Value> Update(const std::string& ref, const pyjson::Value& value);
  // The values read back by reference; `updates` is a list of objects with `ref` and `value`.
  pyjson::ObjectPtr UpdateBatch(const pyjson::ListPtr& updates);
  // The same for the entries [begin, end) of a list whose keys are unique: the values read
  // back by reference, in the entries' order. Sent in the compact form of two lists when the
  // worker's start reply offered it ("compact_batches"), else as UpdateBatch.
  pyjson::ObjectPtr UpdateBatch(const std::vector<pyjson::Object::Entry>& entries, size_t begin,
                                size_t end);
  // `values` and the guard's `revision`; guard is an object with `ref` and `revision`.
  pyjson::ObjectPtr UpdateGuarded(const pyjson::ListPtr& updates, const pyjson::ObjectPtr& guard);
  // The attribute's value, as it comes.
  std::optional<pyjson::Value> Read(const std::string& ref);
  // The same read in two steps, so many reads can be in flight at once.
  Call SendRead(const std::string& ref);
  // `value` and `revision`.
  pyjson::ObjectPtr ReadVersioned(const std::string& ref);

 private:
  // Set by StartModel; read by the writers of batches, which may run on another thread.
  std::atomic<bool> compact_batches_{false};
};

// The MMS control client.
class Control : public WorkerHandle {
 public:
  using WorkerHandle::WorkerHandle;

  // "hello" (10 s): the result with its `capabilities`.
  pyjson::ObjectPtr Hello();
  // "operate" with the payload as given (30 s).
  pyjson::ObjectPtr Operate(const pyjson::ObjectPtr& payload);
  // "canvas_operate" with ip, port, ref, value and keep_ms (keep in whole milliseconds,
  // fractions dropped), within the given time-out.
  pyjson::ObjectPtr CanvasOperate(const std::string& ip, int port, const std::string& ref,
                                  bool value, Duration keep, Duration timeout);
  // op "typed_select", "typed_operate" or "typed_cancel" with the payload as given (30 s).
  pyjson::ObjectPtr Typed(std::string_view op, const pyjson::ObjectPtr& payload);
};

// Starts an IED simulator with its event consumer; the start error is passed on unchanged.
std::unique_ptr<Ied> StartIed(const std::string& executable, EventFunc on_event, LogFunc log = {});
// Starts the control client without consumer: its events, diagnostics and worker_failed are
// dropped; its owner learns of its end through Exited.
std::unique_ptr<Control> StartControl(const std::string& executable);

}  // namespace native
