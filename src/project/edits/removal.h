// Removing IEDs from a project together with every reference to them: the drawing's bindings,
// GOOSE links and IED symbols with their wires, the signal sources, the saved test controls and
// the scenario steps. The previews say what a removal would cut; BulkRemove removes only when
// the caller brings the fingerprint of a preview of the very project it is given, so nothing is
// removed that the user did not review.
//
// The three entries (RemovalPreview, BulkPreview, BulkRemove) never change the project they are
// given; the reference cutters (DropNodeLinks, WithoutIEDComponents, SettleTapCommand) change
// the node data or diagram they are given, in place. Refusals are apperr::Error kind 0; value
// rule errors pass through unchanged. No state, no locks: safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "project/document.h"

namespace project {

// A set of IED ids. A reference names an IED of the set when the text of its `ied_id` is a
// member; a reference without a text `ied_id` names none.
using IDSet = std::unordered_set<std::string>;

// The two command keys of a double button, in order.
inline constexpr std::string_view kButtonCommandKeys[] = {"off_control", "on_control"};
// The tap changer's binding keys: the three signal keys, then the four control keys.
inline constexpr std::string_view kTapSignalKeys[] = {"tap_source", "mode_source",
                                                      "voltage_source"};
inline constexpr std::string_view kTapControlKeys[] = {"step_control", "raise_control",
                                                       "lower_control", "mode_control"};
inline constexpr std::string_view kTapBindingKeys[] = {
    "tap_source",    "mode_source",   "voltage_source", "step_control",
    "raise_control", "lower_control", "mode_control"};

// What removing one IED would cut: {id, name (null when it has none), bindings, sources,
// test_controls, scenario_steps, scenarios_removed}. Throws FindIED's "Unknown IED".
ObjectPtr RemovalPreview(const Object& project, std::string_view id);

// The same for a selection (any value; see SelectedKeys): {ieds: [{id, name}] in sorted order,
// the five impact counts, fingerprint}. Throws the selection message, "Unknown IED" for the
// first unknown id in sorted order, or the JSON writer's failure.
ObjectPtr BulkPreview(const Object& project, const Value& selection);

// The removal: the fresh preview and the project without the selected IEDs. Throws what
// BulkPreview throws, then "Project changed. Review a fresh deletion preview" when fingerprint
// is not a text equal to the fresh preview's.
struct BulkRemoval {
  ObjectPtr preview;
  ObjectPtr project;
};
BulkRemoval BulkRemove(const Object& project, const Value& selection, const Value& fingerprint);

// The selected ids in ascending byte order: the selection must be a list of 1 to 500 distinct
// texts, else "Select 1 to 500 unique IEDs".
std::vector<std::string> SelectedKeys(const Value& selection);

// SHA-256 (64 lower-case hex digits) of the sorted one-line JSON text of {project: the stored
// form of the project, ids: the sorted ids}. Throws the writer's failure.
std::string Fingerprint(const Object& project, const std::vector<std::string>& ids);

// {bindings, sources, test_controls, scenario_steps, scenarios_removed} for the set: exactly what
// WithoutIEDs cuts.
ObjectPtr Impacts(const Object& project, const IDSet& ids);

// The project without the IEDs of the set and every reference to them: the kept IEDs and the
// sections it does not change are shared with the project, the diagram and scenarios are
// copied. Sections other than ieds, diagram, sources, test_panel and scenarios are left as they
// are (gateway points that name a removed IED stay).
ObjectPtr WithoutIEDs(const Object& project, const IDSet& ids);

// Whether a node's data object refers to an IED of the set.
bool UsesIED(const Object& data, const IDSet& ids);
// Removes from a node's data every reference to an IED of the set, in place: a state mapping or
// control binding that goes becomes null, a cut GOOSE link disappears, a cut command of a double
// button or a tap changer becomes null (the tap changer is then settled).
void DropNodeLinks(Object& data, const IDSet& ids);

// The (IED id, reference) pairs of a state mapping: nothing when it is not truthy; else the one
// of `source`, or those of `open` then `closed` in mode "contacts_to_dbpos".
std::vector<std::pair<std::string, std::string>> BindingKeys(const Value& state_mapping);

// The project's diagram `nodes` list; an empty list when there is none.
ListPtr DiagramNodes(const Object& project);

// Removes the IED symbols of the set and the wires touching them, in place; a diagram without
// such symbols is not touched.
void WithoutIEDComponents(Object& diagram, const IDSet& ids);

// Sets every key of source on destination, in the source's order (an existing key keeps its
// place, a new one goes to the end); returns destination.
Object& AppendAll(Object& destination, const Object& source);

// Brings a tap changer's command settings back to a usable state after bindings were cut, in
// place: a broken "step" or "spc_pair" command falls back to "none" with its three command keys
// null, and the voltage regulator is switched off unless the command is ready and the tap
// position is bound.
void SettleTapCommand(Object& tap_changer);

}  // namespace project
