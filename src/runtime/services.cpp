// The Coordinator's service operations for other areas: each locks what it reads and forwards
// to the part of the runtime that owns the data.
#include "apperr/error.h"
#include "runtime/coordinator.h"
#include "runtime/pyval/pyval.h"

namespace runtime {

// The state check and fn share one hold of life_mu_, so an operation that takes this lock cannot
// slip in between them. An exception from fn passes to the caller and releases the lock.
void Coordinator::Stopped(const std::function<void()>& fn) {
  std::lock_guard life(life_mu_);
  if (State() != "stopped") throw apperr::New("Stop the simulation before editing its structure");
  fn();
}

// Without a bus the event is dropped silently.
void Coordinator::Publish(const std::string& kind, const pyjson::ObjectPtr& payload) {
  if (opt_.bus) opt_.bus->Publish(kind, payload);
}

// Returns a copy made under mu_, so a later SetEndpoint does not change the pair a caller already
// holds.
std::pair<std::string, pyjson::Value> Coordinator::Endpoint(const std::string& ied_id) {
  std::lock_guard lock(mu_);
  auto it = endpoints_.find(ied_id);
  if (it == endpoints_.end()) throw apperr::ValueError("IED is not running");
  return it->second;
}

void Coordinator::SetEndpoint(const std::string& ied_id, std::string host, pyjson::Value port) {
  std::lock_guard lock(mu_);
  endpoints_[ied_id] = {std::move(host), std::move(port)};
}

// Null stands for a reference or id that is no string, an unknown signal, and an entry without a
// description alike.
pyjson::ObjectPtr Coordinator::Source(const pyjson::Value& ied_id, const pyjson::Value& ref) {
  if (!ied_id.IsString() || !ref.IsString()) return nullptr;
  std::lock_guard lock(mu_);
  auto it = srcs_.find({ied_id.AsString(), ref.AsString()});
  if (it == srcs_.end() || !it->second.spec) return nullptr;
  auto copy = pyval::Copy(pyjson::Value(it->second.spec)).AsObject();
  const auto* own = copy->Find("overridden");
  // The record's flag wins over the description's, and the key is written only when the two
  // disagree: a description without the key stays without it while the flag is false.
  if ((own && pyval::Truthy(*own)) != it->second.overridden) {
    copy->Set("overridden", it->second.overridden);
  }
  return copy;
}

// A new state also clears the failure recorded for the IED, so IedStates no longer reports the old
// error beside it.
void Coordinator::SetIedState(const std::string& ied_id, const std::string& state) {
  std::lock_guard lock(mu_);
  ied_states_[ied_id] = state;
  ied_failures_.erase(ied_id);
  hub_.Notify(ied_id, "");
}

// Merges three maps under one lock. An IED found in just one of them still gets an entry, its
// other fields at their defaults; has_goose tells a recorded GOOSE state from none.
std::map<std::string, Coordinator::Overlay> Coordinator::IedStates() {
  std::lock_guard lock(mu_);
  std::map<std::string, Overlay> out;
  for (const auto& [id, state] : ied_states_) out[id].state = state;
  for (const auto& [id, error] : ied_failures_) out[id].error = error;
  for (const auto& [id, goose] : goose_states_) {
    auto& o = out[id];
    o.goose_state = goose;
    o.has_goose = true;
  }
  return out;
}

std::optional<ValueTable::Record> Coordinator::Record(const std::string& ied_id,
                                                      const std::string& ref) {
  auto table = IndexTable(ied_id);
  if (!table) return std::nullopt;
  return table->RecordOf(ref);
}

std::optional<pyjson::Value> Coordinator::ReadNative(const std::string& ied_id,
                                                     const std::string& ref) {
  // Asks for a batch of one. The element is itself optional, so an empty batch and a missing value
  // both come back as nullopt.
  auto values = ReadSnapshots(ied_id, {ref});
  return values.empty() ? std::nullopt : values.front();
}

bool Coordinator::SampleRunning(const std::string& ied_id) {
  return SimulatedRun(ied_id) != nullptr;
}

void Coordinator::ApplySamples(const std::string& ied_id, const std::vector<RefValue>& values,
                               const std::string& source) {
  // The check comes first, so a refused call applies none of its values.
  if (!SimulatedRun(ied_id)) throw apperr::ValueError("IED is not running");
  Apply(ied_id, values, source);
}

}  // namespace runtime
