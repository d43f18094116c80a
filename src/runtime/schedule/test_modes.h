// Test modes and behaviour of simulated IEDs: every logical node's behaviour ("Beh") derives
// from the mode ("Mod") of its logical device's LLN0 and its own mode, and the physical
// device's simulation flags ("Sim" of LPHD) follow the stored test mode. These are the rules;
// the Coordinator writes their items through the sample writer.
//
// Pure functions over a model and a lookup; ModePoints fills the model's mode cache once
// (safe for concurrent first callers).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "pyjson/value.h"
#include "runtime/values/ied_model.h"
#include "runtime/values/items.h"
#include "runtime/values/value_table.h"

namespace runtime {

// The mode points of a model, computed at the first call and kept with the model.
const ModeCache& ModePoints(const IedModel& model);

// The behaviour of a node from its device mode and its own mode (both 1 to 5).
int64_t BehaviourOf(int64_t device_mode, int64_t node_mode);

// The current value of a reference, or nullopt.
using ModeLookup = std::function<std::optional<pyjson::Value>(const std::string& ref)>;

// The items that write a stored test mode ({devices, simulation}): each known device's LLN0
// mode and its nodes' behaviours in reference order, then every simulation flag.
std::vector<SampleItem> ModeWrites(const IedModel& model, const pyjson::Object& test_mode,
                                   const ModeLookup& lookup);

// The behaviour items that follow from the modes (pending values first, then the lookup),
// leaving out the given behaviour references and, with only_changed, those whose looked-up
// value already equals the derived one. pending and leave_out may be null.
std::vector<SampleItem> BehaviourWrites(
    const IedModel& model, const ModeLookup& lookup,
    const std::unordered_map<std::string, pyjson::Value>* pending,
    const std::unordered_set<std::string>* leave_out, bool only_changed);

// The items with the behaviour items that their mode items imply appended (the batch's own
// behaviour items stay as given); the items unchanged, at once, when none writes a mode.
std::vector<SampleItem> WithBehaviour(const IedModel& model, const ValueTable& table,
                                      std::vector<SampleItem> items);

}  // namespace runtime
