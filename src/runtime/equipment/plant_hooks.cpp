// The equipment state rows bound to the Coordinator, and the Coordinator's calls on them.
#include "runtime/coordinator.h"
#include "runtime/equipment/plant_states.h"
#include "runtime/equipment/tap_changer.h"

namespace runtime {

using pyjson::ObjectPtr;
using pyjson::Value;

// Each hook captures the Coordinator by reference, so it must outlive the PlantStates that holds
// them. The two row adders stay unset here; SetRowAdders supplies them.
PlantStates::Hooks PlantHooks(Coordinator& c) {
  PlantStates::Hooks h;
  h.live = [&c] {
    // The state text is fetched on each call, since the run can stop between two publications.
    const std::string state = c.State();
    return state == "running" || state == "paused";
  };
  h.read = [&c](const std::string& ied_id, const std::string& ref) -> Value {
    auto run = c.RunningOf(ied_id);
    // An IED that is not running, a run without a table and an absent value all end as null.
    if (!run || !run->table) return Value();
    return run->table->Get(ref).value_or(Value());
  };
  h.emit = [&c](const std::string& event, const ObjectPtr& payload) { c.Emit(event, payload); };
  h.now = [&c] { return c.Now(); };
  h.tap_rows = [&c] { return c.taps().States(); };
  return h;
}

}  // namespace runtime

namespace runtime {

PlantStates& Coordinator::plant() { return *seams_.plant.states; }

void Coordinator::PublishChanged(const std::vector<PointKey>& points) {
  seams_.plant.states->PublishChanged(points);
}

std::pair<pyjson::ListPtr, pyjson::ObjectPtr> Coordinator::EquipmentStates() {
  return seams_.plant.states->EquipmentStates();
}

}  // namespace runtime
