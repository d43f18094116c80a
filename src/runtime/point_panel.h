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
#include "runtime/plant_states.h"

namespace runtime {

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

}  // namespace runtime
