// The Coordinator's operations on the parts of a run that the signal simulation and the
// equipment controls own, in their least form: no sources, pulses, scenarios, plant rows or
// tap changers; control feedback is dropped.
#include <string>

#include "apperr/error.h"
#include "runtime/coordinator.h"

namespace runtime {

void Coordinator::Advance(double run_time) {
  if (seams_.work) seams_.work(run_time);
}

void Coordinator::Apply(const std::string& ied_id, const std::vector<RefValue>& writes) {
  auto run = RunningOf(ied_id);
  if (!run) throw apperr::ValueError("IED is not running");
  auto updates = pyjson::NewList();
  for (const auto& w : writes) {
    auto item = pyjson::NewObject();
    item->Set("ref", w.ref).Set("value", w.value);
    updates->push_back(item);
  }
  run->actor.Do([&] {
    if (!run->worker) throw apperr::ValueError("IED is not running");
    run->worker->UpdateBatch(updates);
  });
  for (const auto& w : writes) run->table->Set(w.ref, w.value);
}

std::vector<std::optional<pyjson::Value>> Coordinator::ReadSnapshots(
    const std::string& ied_id, const std::vector<std::string>& refs) {
  auto run = RunningOf(ied_id);
  if (!run) throw apperr::ValueError("IED is not running");
  std::vector<std::optional<pyjson::Value>> out;
  run->actor.Do([&] {
    if (!run->worker) throw apperr::ValueError("IED is not running");
    for (const auto& ref : refs) out.push_back(run->worker->Read(ref));
  });
  return out;
}

void Coordinator::CancelPulses(const std::string& /*ied_id*/,
                               const std::optional<std::string>& /*ref*/,
                               const std::string& /*reason*/) {}


// Closes the feedback queue, cancels the pending pulses ("Simulation stopped") and closes the
// command client.
void Coordinator::CloseSeams() { CloseControls(); }

void Coordinator::Apply(const std::string& ied_id, const std::vector<RefValue>& writes,
                        const std::string& /*source*/) {
  Apply(ied_id, writes);
}

void Coordinator::LoadSourcesLocked(const pyjson::Object& /*project*/,
                                    const std::set<std::string>& /*ied_ids*/,
                                    const pyjson::Value& /*start_elapsed*/) {}

void Coordinator::ApplyTestModes(const pyjson::Object& /*project*/,
                                 const std::set<std::string>* /*filter*/) {}

void Coordinator::PublishAll() {}

void Coordinator::ResetControls(const pyjson::ObjectPtr& diagram) {
  if (diagram) {
    feedback_queue().Reset(*diagram);
  } else {
    feedback_queue().Clear();
  }
}

void Coordinator::ResetScenarios(const pyjson::List& /*scenarios*/) {}

void Coordinator::StopScenarios() {}

}  // namespace runtime

namespace runtime {

int64_t Coordinator::RunningSequences() { return 0; }

int64_t Coordinator::PendingPulses() { return 0; }

}  // namespace runtime
