// Tap changers of the diagram as the runtime reads them: one TAP_TRANSFORMER node with its
// settings, commands and signal bindings, its equipment state rows, the readings of its tap
// position and Auto/Manual signals, and the AVR status row it publishes. Pure functions; the
// decisions themselves are runtime::tapchanger.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "pyjson/value.h"
#include "runtime/point_panel.h"
#include "runtime/tapchanger/tapchanger.h"

namespace runtime {

struct TapNode {
  std::string id;
  std::string label;  // every message that names the tap changer uses it
  tapchanger::Settings settings;
  tapchanger::Commands commands;  // step_cdc empty until a raise or lower fills it
  tapchanger::Binding tap;        // the tap position signal
  tapchanger::Binding mode;       // the Auto/Manual status signal
  tapchanger::Binding voltage;    // the signal that receives the simulated LV voltage in kV
  tapchanger::Binding mode_ctrl;  // the control that switches Auto/Manual
  int64_t auto_value = 1;
  int64_t manual_value = 0;

  // The IED events about the tap changer name: the step control's in mode "step", else the
  // raise control's.
  const std::string& CommandIED() const;
};

// The binding object under key ("ied_id", "ref"; missing or non-text values read as empty).
tapchanger::Binding TapBinding(const pyjson::Object* object, const std::string& key);
// One node as a tap changer.
TapNode ReadTapNode(const pyjson::Object& node);
// The TAP_TRANSFORMER nodes of the diagram's "nodes", in order.
std::vector<TapNode> TapNodes(const pyjson::Object& diagram);

// The rows "<node id>:tap", ":mode" and ":lv" with {"mode": "direct", "source": <binding>} for
// each of "tap_source", "mode_source" and "voltage_source" that is a non-empty object.
// Of the shape of PlantStates::NodeRows; a null data adds nothing.
void AddTapChangerRows(const std::string& node_id, const pyjson::ObjectPtr& data,
                       const PlantStates::RowAdder& add);

// The tap position a signal value means: an integer within 64 bits, or a whole float below
// 1e15 in magnitude (truncated); anything else (a Boolean too) is unknown: (0, false).
std::pair<int64_t, bool> TapPosition(const pyjson::Value& value);
// Auto/Manual from a status value: a Boolean directly, a whole number Auto when it equals
// auto_value; anything else unknown: (false, false).
std::pair<bool, bool> AutoFromStatus(const pyjson::Value& value, int64_t auto_value);

// The AVR status row's value. blocked: the block reason ("" when not blocked); a decision of
// state "sending" is a regulator step being sent. lv_kv is given only when the position is
// known; remaining seconds are rounded up, the deviation to one decimal.
pyjson::ObjectPtr AvrStatus(bool auto_mode, const tapchanger::Settings& settings,
                            const std::string& blocked, const tapchanger::Decision& decision,
                            bool known, double lv);

}  // namespace runtime
