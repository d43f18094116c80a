// Live mode in the engine: the live manager over the runtime's ports (its run state, events,
// value tables, samples and IED states), the shell's project, network and clock views, and the
// adapter through which the runtime drives it (Start at Run, Connect, Disconnect, BusFor, Stop).
#pragma once

#include <memory>

#include "app/providers.h"
#include "runtime/coordinator.h"

namespace app {

// The runtime's live mode over the shell's live adapter: every call goes to the adapter's
// manager, and answers as no live mode while there is none. Stop lets the GOOSE engine driver
// prepare a new spare after the manager stopped.
std::shared_ptr<runtime::Live> LiveForRuntime(std::shared_ptr<LiveAdapter> adapter);

// Live mode's manager over the runtime's ports (null unless the runtime is the Coordinator),
// with the live client at the path.
std::shared_ptr<LiveManager> MakeLiveManager(const std::shared_ptr<Runtime>& runtime,
                                             std::shared_ptr<ProjectService> projects,
                                             std::string live_executable);

// Live mode's manager for the engine (tavrin_live in its native folder) and the live area's
// routes over it (the command service uses the engine's shared control client).
LiveSide MakeLive(Engine& engine);

}  // namespace app
