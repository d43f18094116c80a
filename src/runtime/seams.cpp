// The Coordinator's operations on the parts of a run that the signal simulation and the
// equipment controls own, in their least form: no sources, pulses, scenarios, plant rows or
// tap changers; control feedback is dropped.
#include <string>

#include "apperr/error.h"
#include "runtime/coordinator.h"

namespace runtime {

void Coordinator::CancelPulses(const std::string& /*ied_id*/,
                               const std::optional<std::string>& /*ref*/,
                               const std::string& /*reason*/) {}


// Closes the feedback queue, cancels the pending pulses ("Simulation stopped") and closes the
// command client.
void Coordinator::CloseSeams() { CloseControls(); }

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
