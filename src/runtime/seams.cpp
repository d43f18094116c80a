// The Coordinator's operations on the parts of a run that the signal simulation and the
// equipment controls own, in their least form: no sources, pulses, scenarios, plant rows or
// tap changers; control feedback is dropped.
#include <string>

#include "apperr/error.h"
#include "runtime/coordinator.h"
#include "runtime/equipment/plant_states.h"
#include "runtime/equipment/tap_changer.h"

namespace runtime {

// Closes the feedback queue, cancels the pending pulses ("Simulation stopped"), joins the tap
// changers' regulator steps and closes the command client.
void Coordinator::CloseSeams() {
  CloseSimulation();
  taps().Close();
  CloseControls();
}

void Coordinator::ResetControls(const pyjson::ObjectPtr& diagram) {
  plant().Reset(diagram);
  taps().Reset(diagram);
  if (diagram) {
    feedback_queue().Reset(*diagram);
  } else {
    feedback_queue().Clear();
  }
}

}  // namespace runtime
