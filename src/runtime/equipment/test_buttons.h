// The test buttons of diagram elements: forcing the simulated signals behind an element while a
// run is live, without any control. EquipmentTest checks every write of an action against the
// running simulated IEDs before anything is written, groups the writes per IED in the order the
// IEDs first appear, writes each group and reports; a point panel's request goes to the panel.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pyjson/value.h"
#include "runtime/signal/signal.h"

namespace runtime {

class Coordinator;

// One write of a test: reference, value, quality (null: the quality is not written).
struct TestItem {
  std::string ref;
  pyjson::Value value;
  pyjson::Value quality;
};

// What a test needs of the runtime.
struct TestHooks {
  std::function<pyjson::ObjectPtr()> project;  // the current project
  std::function<bool()> live;                  // the run is "running" or "paused"
  // The signal of a running simulated IED; nullopt when the IED is not one, a signal with an
  // empty ref when its run model has no such signal.
  std::function<std::optional<signal::Signal>(const std::string& ied_id, const std::string& ref)>
      signal;
  // The signal's current value in the IED's value table; null when it has none.
  std::function<pyjson::Value(const std::string& ied_id, const std::string& ref)> current;
  // Writes the items into the IED under the source kind; the values it holds afterwards by
  // reference. Failures are thrown.
  std::function<pyjson::ObjectPtr(const std::string& ied_id, const std::vector<TestItem>& items,
                                  const std::string& kind)>
      apply;
  std::function<void(const std::string& event, const pyjson::ObjectPtr& payload)> emit;
  // The request of a POINT_PANEL node (node id, node, action, value, row).
  std::function<pyjson::ObjectPtr(const std::string& node_id, const pyjson::ObjectPtr& node,
                                  const pyjson::Value& action, const pyjson::Value& value,
                                  const pyjson::Value& row)>
      point_panel;
};

// One test action on a node: {"node_id", "action", "written": {IED id: {ref: value}}}. Throws
// apperr::Error: validation refusals, "not_found" "Unknown IED", the missing-key error of a
// signal the IED lacks, and the write's own failure (groups written before stay written).
pyjson::ObjectPtr EquipmentTest(const TestHooks& hooks, const std::string& node_id,
                                const pyjson::Value& action, const pyjson::Value& value,
                                const pyjson::Value& row);

// The hooks over the Coordinator's project, run state, running IEDs, value tables, events and
// point panels (equipment/test_flag.cpp).
TestHooks TestButtonHooks(Coordinator& c);

}  // namespace runtime
