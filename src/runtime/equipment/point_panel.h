// Point panels of the diagram: a panel of points of one IED whose values the user sets and whose
// commands the user sends, selects or cancels. These are the rules a panel request is built
// from: reading the points, their state rows, the values a point accepts, the words a value is
// shown in, the selection window and the result rows of the healthy action. Pure functions.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pyjson/value.h"
#include "runtime/controls/sbo_selections.h"
#include "runtime/controls/typed_command.h"
#include "runtime/equipment/plant_states.h"
#include "runtime/signal/signal.h"
#include "runtime/values/items.h"

namespace runtime {

class Coordinator;

// A whole number as points and tap changers read one: an integer within 64 bits, or a float
// without fraction below 1e15 in magnitude; nullopt for anything else (a Boolean too).
std::optional<int64_t> WholeNumber(const pyjson::Value& value);

// A deep copy of the object with each pair set in order (an existing key keeps its place); the
// given object is never changed. Event payloads and answers are built this way.
pyjson::ObjectPtr CopyWith(const pyjson::Object& object,
                           std::initializer_list<std::pair<std::string_view, pyjson::Value>> pairs);

// One point of a panel as a request reads it.
struct PanelPoint {
  std::string id;
  std::string label;
  std::string kind;       // the point's "type": "status", "double", "value" or "command"
  std::string ref;        // the control's reference for a command point, else the source's
  pyjson::Value healthy;  // null when absent
};

// The object points of the panel's "points", in order.
std::vector<PanelPoint> PanelPoints(const pyjson::Object& data);

// One row "<node id>:<point id>" with {"mode": "direct", "source": <source>} for every point
// whose "source" is a non-empty object. Of the shape of PlantStates::NodeRows; a null data adds
// nothing.
void AddPointPanelRows(const std::string& node_id, const pyjson::ObjectPtr& data,
                       const PlantStates::RowAdder& add);

// The value a point of that type sends for the value the user gave, on a signal of that kind.
// Throws the "validation" refusal that names the point.
pyjson::Value PointWireValue(const std::string& signal_kind, const pyjson::Value& value,
                             const PanelPoint& point);

// A value as a message shows it: "true (on / close)", "false (off / open)", a float in the
// shortest general form (NaN, +Inf, -Inf), a text in double quotes, anything else its repr.
std::string ValueWords(const pyjson::Value& value);

// The window a selection is held for, from the expiry the device reported: 0 when none, 9/10
// of it up to 6000 ms, 3 s less above.
int64_t SelectWindow(int64_t expires_ms);
// The refusal text of a send after the held selection ran out.
std::string RanOutText(const std::string& label, int64_t window_ms);

// The result row of a point the healthy action could not write; no error: the IED did not
// confirm the value.
pyjson::ObjectPtr FailedPoint(const std::optional<std::string>& error, const PanelPoint& point);

// ---- Requests ----

// What a panel request needs of the runtime; PointPanelHooks gives the Coordinator's.
struct PanelHooks {
  std::function<pyjson::ObjectPtr()> project;  // the current project
  std::function<bool()> live;                  // the run is "running" or "paused"
  // The IED is a running simulated IED of the run.
  std::function<bool(const std::string& ied_id)> running;
  // The signal of the IED's run model; nullopt when the IED has none with that reference (or
  // does not run).
  std::function<std::optional<signal::Signal>(const std::string& ied_id, const std::string& ref)>
      signal;
  // The sample writer: the values the IED holds afterwards by reference. Failures are thrown.
  std::function<pyjson::ObjectPtr(const std::string& ied_id, const std::vector<SampleItem>& items,
                                  const std::string& kind)>
      apply;
  // Where a command goes: the IED's run state text and its MMS endpoint.
  struct Endpoint {
    std::string state;
    std::string host;
    int64_t port = 0;
  };
  // Runs send under the runtime's command mutex, after marking the control the engine's own,
  // with the IED's endpoint; kind 1 "IED is not running" when the IED has no worker.
  std::function<pyjson::ObjectPtr(const std::string& ied_id, const std::string& ref,
                                  const std::function<pyjson::ObjectPtr(const Endpoint&)>& send)>
      command;
  // A Boolean command through the command client (the IED object, its endpoint, the control).
  std::function<pyjson::ObjectPtr(const pyjson::Object& ied, const Endpoint& at,
                                  const std::string& ref, const pyjson::Value& value)>
      operate;
  std::function<SelectResult(const TypedCommand& command)> select_typed;
  std::function<pyjson::ObjectPtr(const TypedCommand& command)> operate_typed;
  std::function<void(const std::string& ied_id, const std::string& ref)> cancel_typed;
  std::function<void(const std::string& event, const pyjson::ObjectPtr& payload)> emit;
  std::function<std::string()> new_id;  // 32 lower-case hexadecimal characters
  SelectionStore* selections = nullptr;  // under (node id, point id)
};

// One request of a point panel: "set", "send", "select", "cancel" or "healthy" ("action" as
// text, any other value counts as empty; "row" the point id likewise). Throws apperr::Error:
// the panel's "validation" refusals, "not_found" "Unknown IED", kind 1 for role refusals of
// commands and an IED that is not running, and the failures of writes and commands unchanged.
pyjson::ObjectPtr PointPanelRequest(const PanelHooks& hooks, const std::string& node_id,
                                    const pyjson::ObjectPtr& node, const pyjson::Value& action,
                                    const pyjson::Value& value, const pyjson::Value& row);

// The parts of a request, each after the request's own checks (point_panel_write.cpp,
// point_panel_select.cpp, point_panel_healthy.cpp).
// Refuses ("validation") an IED whose points the panel may not change: one skipped in the run,
// a real device, or one that is not a running simulated IED.
void PanelTarget(const PanelHooks& hooks, const pyjson::Object& ied);
// The item that writes the value into the point's signal; the validation refusals of the
// point's signal and value.
SampleItem PointWrite(const PanelHooks& hooks, const std::string& ied_id, const pyjson::Value& value,
                      const PanelPoint& point);
pyjson::ObjectPtr PointSet(const PanelHooks& hooks, const pyjson::Object& ied,
                           const pyjson::Value& value, const PanelPoint& point);
pyjson::ObjectPtr PointSend(const PanelHooks& hooks, const std::string& node_id,
                            const pyjson::Object& ied, const pyjson::Value& value,
                            const PanelPoint& point);
pyjson::ObjectPtr PointSelection(const PanelHooks& hooks, const std::string& node_id,
                                 const pyjson::Object& ied, const std::string& action,
                                 const pyjson::Value& value, const PanelPoint& point);
pyjson::ObjectPtr PointPanelHealthy(const PanelHooks& hooks, const std::string& node_id,
                                    const pyjson::Object& ied, const std::vector<PanelPoint>& points);

// The hooks over the Coordinator's project, run, sample writer, command client and selection
// store (equipment/test_flag.cpp).
PanelHooks PointPanelHooks(Coordinator& c);

}  // namespace runtime
