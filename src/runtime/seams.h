// The parts of a run that the signal simulation and the equipment controls drive: signal
// sources, pulses, scenarios, plant states, tap changers, control feedback, the command client
// and select-before-operate selections. Until those areas are built a run has none of them:
// the records are empty and the Coordinator's operations on them (seams.cpp) do the least.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "pyjson/value.h"
#include "runtime/values/items.h"

namespace base {
class TimerQueue;
}

namespace runtime {

class CommandClient;
class PlantStates;
class Pulses;
class ScenarioRunner;
struct EquipmentHooks;
class FeedbackQueue;
class SelectionStore;
class TapChangers;

// The simulation's and the controls' records of one Coordinator.
struct Seams {
  struct Pulses {
    std::shared_ptr<base::TimerQueue> timers;  // the one timer thread of every pulse
    std::shared_ptr<runtime::Pulses> pulses;
  };
  struct Scenarios {
    std::shared_ptr<ScenarioRunner> runner;
  };
  struct Plant {
    std::shared_ptr<PlantStates> states;  // made with the Coordinator, kept across runs
  };
  struct Taps {
    std::shared_ptr<TapChangers> changers;  // made with the Coordinator, closed by its Close
  };
  struct FeedbackQueue {
    std::shared_ptr<runtime::FeedbackQueue> queue;
  };
  struct Commands {
    std::shared_ptr<CommandClient> client;  // made by the Coordinator, closed by its Close
    std::shared_ptr<EquipmentHooks> hooks;
  };
  struct Selections {
    std::shared_ptr<SelectionStore> store;
  };
  Pulses pulses;
  Scenarios scenarios;
  Plant plant;
  Taps taps;
  FeedbackQueue feedback;
  Commands commands;
  Selections selections;
  // The work of a cycle at the given run time while no simulation part exists; a failure is
  // thrown. Empty: nothing.
  std::function<void(double run_time)> work;
};

}  // namespace runtime
