/*
 * Removes one or more IEDs from a project and says beforehand what that will cost. A preview looks
 * up the chosen IEDs and counts the nodes, sources, test controls and scenario steps that name
 * them. For a bulk removal it also carries a digest of the project and the selection, and
 * BulkRemove goes on only if a newly built preview gives the same digest. WithoutIEDs then builds
 * a new project and cuts every link that the counting looks at. The tests behind UsesIED and the
 * steps behind DropNodeLinks come in pairs, so a new kind of reference has to be added to both or
 * the preview and the result will differ.
 */
#include "project/edits/removal.h"

#include <algorithm>
#include <functional>

#include "apperr/error.h"
#include "project/bindings/bindings.h"
#include "project/pyval/pyval.h"
#include "project/stored.h"

namespace project {
namespace {

namespace pv = project::pyval;

// Null stands both for a missing key and for a value that is not an object, so callers need only
// one check.
const Object* ObjectUnder(const Object& o, std::string_view key) {
  const Value* v = o.Find(key);
  return v == nullptr ? nullptr : v->GetObject();
}

// Whether the value is an object whose `ied_id` names an IED of the set.
bool Names(const Value& v, const IDSet& ids) { return ids.contains(Text(v, "ied_id")); }
// A null object names nothing, which lets the result of ObjectUnder be passed straight in.
bool Names(const Object* o, const IDSet& ids) {
  return o != nullptr && ids.contains(Text(o, "ied_id"));
}

// Looks one level down, at the `source` inside the item, as relay statuses and measurements keep
// their binding there. Sources, test controls and steps carry `ied_id` directly and go through
// Names instead.
bool SourceNames(const Value& item, const IDSet& ids) {
  const Object* o = item.GetObject();
  return o != nullptr && Names(ObjectUnder(*o, "source"), ids);
}

bool AnySourceNames(const Value* list, const IDSet& ids) {
  const List* l = list ? list->GetList() : nullptr;
  return l != nullptr &&
         std::any_of(l->begin(), l->end(), [&](const Value& v) { return SourceNames(v, ids); });
}

// The items of a list value whose `source` does not name an IED of the set; a value that is not
// a list gives an empty list.
ListPtr WithoutSourcesOf(const Value& list, const IDSet& ids) {
  // A new list is filled rather than the old one shortened, so others who hold the old list see no
  // change. The order of the kept items stays.
  ListPtr out = pyjson::NewList();
  if (const List* l = list.GetList()) {
    for (const Value& v : *l) {
      if (!SourceNames(v, ids)) out->push_back(v);
    }
  }
  return out;
}

// The entries of a list whose `ied_id` does not name an IED of the set (none without a list).
ListPtr WithoutEntriesOf(const List* list, const IDSet& ids) {
  ListPtr out = pyjson::NewList();
  if (list == nullptr) return out;
  for (const Value& v : *list) {
    if (!Names(v, ids)) out->push_back(v);
  }
  return out;
}

// A section that is missing counts as 0.
int64_t CountNaming(const List* list, const IDSet& ids) {
  if (list == nullptr) return 0;
  return std::count_if(list->begin(), list->end(), [&](const Value& v) { return Names(v, ids); });
}

bool IsKind(const Object& data, std::string_view kind) { return Text(data, "kind") == kind; }

// ---- One pair of test and drop step per kind of reference ----------------------------------

bool MeasurementUsesIED(const Object& data, const IDSet& ids) {
  return AnySourceNames(data.Find("measurements"), ids);
}
// A node without measurements does not gain the key. Where the key exists it is replaced, even if
// nothing is cut, and a value that is not a list becomes an empty list.
void DropMeasurementsOf(Object* data, const IDSet& ids) {
  if (data == nullptr) return;
  if (const Value* m = data->Find("measurements")) {
    data->Set("measurements", Value(WithoutSourcesOf(*m, ids)));
  }
}

// The kind has to be checked because a node of kind IED also carries `ied_id` in its data, and
// must not be taken for a panel.
bool PointPanelUsesIED(const Object& data, const IDSet& ids) {
  return IsKind(data, "POINT_PANEL") && Names(&data, ids);
}
void DropPointPanelOf(Object* data, const IDSet& ids) {
  if (data == nullptr || !PointPanelUsesIED(*data, ids)) return;
  // The panel itself stays on the drawing, without an IED and without points.
  data->Set("ied_id", Value()).Set("points", Value(pyjson::NewList()));
}

bool TapChangerUsesIED(const Object& data, const IDSet& ids) {
  const Object* tap = ObjectUnder(data, "tap_changer");
  if (tap == nullptr) return false;
  return std::any_of(std::begin(kTapBindingKeys), std::end(kTapBindingKeys),
                     [&](std::string_view key) { return Names(ObjectUnder(*tap, key), ids); });
}
void DropTapChangerOf(Object* data, const IDSet& ids) {
  if (data == nullptr || !TapChangerUsesIED(*data, ids)) return;
  // The test above returned true, so tap_changer is known to be an object here.
  Object& tap = *data->Find("tap_changer")->GetObject();
  for (std::string_view key : kTapBindingKeys) {
    // Only bindings to the removed IEDs are cleared; a tap changer fed by two IEDs keeps the other
    // one's.
    if (Names(ObjectUnder(tap, key), ids)) tap.Set(key, Value());
  }
  // Has to come after the loop, because it judges the command mode by the bindings that are left.
  SettleTapCommand(tap);
}

// A node of kind IED counts as a use too, but DropGooseLinkOf cuts only the link.
// WithoutIEDComponents takes such a node off the drawing.
bool GooseUsesIED(const Object& data, const IDSet& ids) {
  return (IsKind(data, "IED") && Names(&data, ids)) || Names(ObjectUnder(data, "goose_link"), ids);
}
void DropGooseLinkOf(Object* data, const IDSet& ids) {
  if (data != nullptr && Names(ObjectUnder(*data, "goose_link"), ids)) data->Delete("goose_link");
}

bool ButtonCommandsUseIED(const Object& data, const IDSet& ids) {
  return std::any_of(std::begin(kButtonCommandKeys), std::end(kButtonCommandKeys),
                     [&](std::string_view key) { return Names(ObjectUnder(data, key), ids); });
}
// Each command is cleared on its own, so a button whose Off command goes can keep an On command
// from another IED.
void DropButtonCommandsOf(Object* data, const IDSet& ids) {
  if (data == nullptr) return;
  for (std::string_view key : kButtonCommandKeys) {
    if (Names(ObjectUnder(*data, key), ids)) data->Set(key, Value());
  }
}

// One matching contact is enough. With open on a removed IED and closed on a kept one this is
// true, and DropNodeLinks then clears the whole mapping, since one contact alone cannot give the
// position.
bool StateMappingUsesIED(const Object& data, const IDSet& ids) {
  for (const auto& [ied, ref] : BindingKeys(pv::Field(data, "state_mapping"))) {
    if (ids.contains(ied)) return true;
  }
  return false;
}

bool ControlBindingUsesIED(const Object& data, const IDSet& ids) {
  const Value& binding = pv::Field(data, "control_binding");
  return pv::Truthy(binding) && Names(binding, ids);
}

// A scenario's steps; none when it is not an object or has no list of steps.
const List* StepsOf(const Value& scenario) {
  const Object* s = scenario.GetObject();
  return s ? pv::ListField(*s, "steps") : nullptr;
}

}  // namespace

// Accepts a list of 1 to kIEDLimit different strings and returns them sorted. Every other input
// ends in the same error. Whether the IEDs exist is not checked here but by FindIED later.
std::vector<std::string> SelectedKeys(const Value& selection) {
  const List* list = selection.GetList();
  std::vector<std::string> ids;
  bool ok = list != nullptr && !list->empty() && list->size() <= kIEDLimit;
  for (size_t i = 0; ok && i < list->size(); ++i) {
    const std::string* s = (*list)[i].GetString();
    ok = s != nullptr;
    if (ok) ids.push_back(*s);
  }
  if (ok) {
    // Sorting brings equal ids next to each other for the duplicate check. It also makes the
    // fingerprint independent of the order of selection: b, a and a, b both give a, b.
    std::sort(ids.begin(), ids.end());
    ok = std::adjacent_find(ids.begin(), ids.end()) == ids.end();
  }
  if (!ok) throw apperr::New(std::string(kBulkRemoveMessage));
  return ids;
}

// The digest covers the project and the ids together, so it changes with either. Object keys are
// sorted before hashing, but the id list is taken in the order given, so callers should pass the
// sorted result of SelectedKeys.
std::string Fingerprint(const Object& project, const std::vector<std::string>& ids) {
  ListPtr id_list = pyjson::NewList();
  for (const auto& id : ids) id_list->emplace_back(id);
  ObjectPtr reviewed = pyjson::NewObjectSize(2);
  reviewed->Set("project", Value(Compact(project))).Set("ids", Value(id_list));
  std::string text;
  pv::AppendStyled(text, Value(reviewed), /*sort_keys=*/true, /*indent=*/-1);
  return SourceDigest(text);
}

ObjectPtr Impacts(const Object& project, const IDSet& ids) {
  int64_t bindings = 0;
  const ListPtr nodes = DiagramNodes(project);  // held: it may be a fresh empty list
  for (const Value& node : *nodes) {
    const Object* n = node.GetObject();
    const Object* data = n ? ObjectUnder(*n, "data") : nullptr;
    // Counts nodes and not single links: a node with three bindings to the chosen IEDs adds 1.
    if (data != nullptr && UsesIED(*data, ids)) ++bindings;
  }
  int64_t steps = 0;
  int64_t removed = 0;
  if (const List* scenarios = pv::ListField(project, "scenarios")) {
    for (const Value& scenario : *scenarios) {
      const List* list = StepsOf(scenario);
      int64_t mine = CountNaming(list, ids);
      steps += mine;
      // True when no step would be left. With 2 steps of which 1 is affected, 1 is not 2 and the
      // scenario stays. A scenario without steps gives 0 and 0 and counts as removed, which
      // matches WithoutIEDs, where it is dropped as well.
      if (mine == static_cast<int64_t>(list ? list->size() : 0)) ++removed;
    }
  }
  ObjectPtr out = pyjson::NewObjectSize(5);
  out->Set("bindings", bindings)
      .Set("sources", CountNaming(pv::ListField(project, "sources"), ids))
      .Set("test_controls", CountNaming(pv::ListField(project, "test_panel"), ids))
      .Set("scenario_steps", steps)
      .Set("scenarios_removed", removed);
  return out;
}

// FindIED comes first, so an unknown id throws before anything is counted.
ObjectPtr RemovalPreview(const Object& project, std::string_view id) {
  ObjectPtr ied = FindIED(project, id);
  ObjectPtr out = pyjson::NewObject();
  out->Set("id", id).Set("name", pv::Field(*ied, "name"));
  AppendAll(*out, *Impacts(project, IDSet{std::string(id)}));
  return out;
}

ObjectPtr BulkPreview(const Object& project, const Value& selection) {
  std::vector<std::string> ids = SelectedKeys(selection);
  ListPtr ieds = pyjson::NewList();
  for (const auto& id : ids) {
    ObjectPtr ied = FindIED(project, id);
    ObjectPtr entry = pyjson::NewObjectSize(2);
    entry->Set("id", id).Set("name", pv::Field(*ied, "name"));
    ieds->emplace_back(std::move(entry));
  }
  std::string fingerprint = Fingerprint(project, ids);
  ObjectPtr out = pyjson::NewObject();
  out->Set("ieds", Value(ieds));
  // The counts are taken for the whole set at once. A node linked to two of the chosen IEDs counts
  // once, so the figures can be lower than the sum of the single previews.
  AppendAll(*out, *Impacts(project, IDSet(ids.begin(), ids.end())));
  out->Set("fingerprint", fingerprint);
  return out;
}

BulkRemoval BulkRemove(const Object& project, const Value& selection, const Value& fingerprint) {
  // The preview is built again from the project as it is now, so a change since the user saw it
  // shows up as another fingerprint.
  ObjectPtr preview = BulkPreview(project, selection);
  const std::string* given = fingerprint.GetString();
  // A fingerprint that is not a string is treated like one that does not match.
  if (given == nullptr || *given != Text(*preview, "fingerprint")) {
    throw apperr::New("Project changed. Review a fresh deletion preview");
  }
  IDSet ids;
  // The ids come from the preview that was just compared, so exactly the selection behind the
  // fingerprint is removed.
  for (const Value& entry : *preview->Find("ieds")->AsList()) ids.insert(Text(entry, "id"));
  return {preview, WithoutIEDs(project, ids)};
}

ObjectPtr WithoutIEDs(const Object& project, const IDSet& ids) {
  // Only the diagram and the scenarios are changed in place below: they are copied, and the
  // kept IEDs and every other section are shared with the project as they are.
  ObjectPtr copy = pv::CopyShallow(project);
  for (std::string_view key : {"diagram", "scenarios"}) {
    if (const Value* v = project.Find(key)) copy->Set(key, pv::DeepCopy(*v));
  }
  ListPtr ieds = pyjson::NewList();
  const ListPtr old_ieds = ProjectIEDs(*copy);
  for (const Value& ied : *old_ieds) {
    if (!ids.contains(Text(ied, "id"))) ieds->push_back(ied);
  }
  copy->Set("ieds", Value(ieds));
  // Both sections are set in any case, so they exist as lists in the result even if the project
  // lacked them.
  copy->Set("sources", Value(WithoutEntriesOf(pv::ListField(*copy, "sources"), ids)));
  copy->Set("test_panel", Value(WithoutEntriesOf(pv::ListField(*copy, "test_panel"), ids)));
  const ListPtr nodes = DiagramNodes(*copy);
  for (const Value& node : *nodes) {
    const Object* n = node.GetObject();
    const Value* data = n ? n->Find("data") : nullptr;
    if (data != nullptr && data->IsObject()) DropNodeLinks(*data->GetObject(), ids);
  }
  if (const Value* diagram = copy->Find("diagram"); diagram && diagram->IsObject()) {
    // DropNodeLinks leaves the kind and `ied_id` of IED nodes in place, so they can still be
    // recognised here.
    WithoutIEDComponents(*diagram->GetObject(), ids);
  }
  ListPtr scenarios = pyjson::NewList();
  if (const List* list = pv::ListField(*copy, "scenarios")) {
    for (const Value& scenario : *list) {
      ListPtr steps = WithoutEntriesOf(StepsOf(scenario), ids);
      // Also skips a scenario that had no steps to begin with. Past this point the scenario had a
      // list of steps and so is an object, which the next line relies on.
      if (steps->empty()) continue;
      scenario.GetObject()->Set("steps", Value(steps));
      scenarios->push_back(scenario);
    }
  }
  copy->Set("scenarios", Value(scenarios));
  return copy;
}

bool UsesIED(const Object& data, const IDSet& ids) {
  if (StateMappingUsesIED(data, ids)) return true;
  const Value& statuses = pv::Field(data, "relay_statuses");
  if (pv::Truthy(statuses) && AnySourceNames(&statuses, ids)) return true;
  return MeasurementUsesIED(data, ids) || PointPanelUsesIED(data, ids) ||
         TapChangerUsesIED(data, ids) || GooseUsesIED(data, ids) ||
         ButtonCommandsUseIED(data, ids) || ControlBindingUsesIED(data, ids);
}

void DropNodeLinks(Object& data, const IDSet& ids) {
  // The mapping is cleared as a whole, even if only one of its two contacts names a removed IED.
  if (StateMappingUsesIED(data, ids)) data.Set("state_mapping", Value());
  // An empty or null value is left as it is and not turned into a new list.
  if (const Value statuses = pv::Field(data, "relay_statuses"); pv::Truthy(statuses)) {
    data.Set("relay_statuses", Value(WithoutSourcesOf(statuses, ids)));
  }
  DropMeasurementsOf(&data, ids);
  DropPointPanelOf(&data, ids);
  DropTapChangerOf(&data, ids);
  DropGooseLinkOf(&data, ids);
  DropButtonCommandsOf(&data, ids);
  if (ControlBindingUsesIED(data, ids)) data.Set("control_binding", Value());
}

// Gives the IED id and reference of each binding that the mapping's mode uses: open then closed
// for "contacts_to_dbpos", otherwise just source. A missing binding still yields its pair, so the
// first of two is always open. An empty mapping yields nothing.
std::vector<std::pair<std::string, std::string>> BindingKeys(const Value& state_mapping) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!pv::Truthy(state_mapping)) return out;
  const Object* mapping = state_mapping.GetObject();
  auto pair_of = [&](std::string_view key) {
    const Object* binding = mapping ? ObjectUnder(*mapping, key) : nullptr;
    out.emplace_back(Text(binding, "ied_id"), Text(binding, "ref"));
  };
  if (Text(mapping, "mode") == "contacts_to_dbpos") {
    pair_of("open");
    pair_of("closed");
  } else {
    pair_of("source");
  }
  return out;
}

// Returns the project's own list if there is one, so edits to its nodes reach the project. Without
// one the list is new and belongs only to the caller, who must hold the pointer while iterating.
ListPtr DiagramNodes(const Object& project) {
  const Object* diagram = ObjectUnder(project, "diagram");
  const Value* nodes = diagram ? diagram->Find("nodes") : nullptr;
  if (nodes != nullptr && nodes->IsList()) return nodes->AsList();
  return pyjson::NewList();
}

void WithoutIEDComponents(Object& diagram, const IDSet& ids) {
  const List* nodes = pv::ListField(diagram, "nodes");
  if (nodes == nullptr) return;
  ListPtr kept = pyjson::NewList();
  std::unordered_set<std::string> gone;
  for (const Value& node : *nodes) {
    const Object* n = node.GetObject();
    const Object* data = n ? ObjectUnder(*n, "data") : nullptr;
    if (data != nullptr && IsKind(*data, "IED") && Names(data, ids)) {
      // The node ids are collected because edges refer to nodes by id, not by IED.
      gone.insert(Text(n, "id"));
    } else {
      kept->push_back(node);
    }
  }
  // Without a removed node the diagram is left untouched, edges included.
  if (gone.empty()) return;
  ListPtr edges = pyjson::NewList();
  if (const List* list = pv::ListField(diagram, "edges")) {
    for (const Value& edge : *list) {
      // One removed end is enough to drop an edge, as it would otherwise point to a node that is
      // no longer there.
      if (!gone.contains(Text(edge, "source")) && !gone.contains(Text(edge, "target"))) {
        edges->push_back(edge);
      }
    }
  }
  diagram.Set("nodes", Value(kept)).Set("edges", Value(edges));
}

Object& AppendAll(Object& destination, const Object& source) {
  // The keys first: the source may be the destination itself.
  std::vector<std::string> keys = source.Keys();
  // A key that the destination already has gets the source's value.
  for (const auto& key : keys) destination.Set(key, *source.Find(key));
  return destination;
}

// Brings the command mode back in line with the bindings after some were cut. Step mode needs the
// step control, and "spc_pair" needs both raise and lower. If one is missing the mode becomes
// "none" and all three are cleared, so a pair that lost only lower gives up raise as well.
void SettleTapCommand(Object& tap) {
  const std::string mode = Text(tap, "command_mode");
  const bool broken = (mode == "step" && ObjectUnder(tap, "step_control") == nullptr) ||
                      (mode == "spc_pair" && (ObjectUnder(tap, "raise_control") == nullptr ||
                                              ObjectUnder(tap, "lower_control") == nullptr));
  if (broken) {
    tap.Set("command_mode", "none")
        .Set("step_control", Value())
        .Set("raise_control", Value())
        .Set("lower_control", Value());
  }
  if (Object* avr = tap.Find("avr") ? tap.Find("avr")->GetObject() : nullptr) {
    // Checked after the mode is settled, so a command that was just reset also switches the avr
    // off. It needs a ready command and a tap position source; this step only switches off, never
    // on.
    if (!TapCommandReady(tap) || ObjectUnder(tap, "tap_source") == nullptr) {
      avr->Set("enabled", false);
    }
  }
}

}  // namespace project
