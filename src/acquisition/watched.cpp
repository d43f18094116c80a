/*
 * Works out which signals of one IED have to be watched because the project refers to them. It
 * first gathers pairs of IED and reference from the diagram and the test panel, without repeats,
 * then keeps those that belong to the given IED and name a signal it holds. Each kept signal is
 * followed by its quality and timestamp signals. The gathering order matters, because the result
 * stops at kMaxWatched entries and earlier sources take the places first.
 */
#include "acquisition/watched.h"

#include <unordered_map>
#include <unordered_set>

#include "acquisition/pyv/pyv.h"

namespace acquisition {

using pyv::O;

namespace {

PointKey KeyOf(const Value& reference) {
  const Object* r = reference.IsObject() ? reference.AsObject().get() : nullptr;
  return {pyv::GetStr(r, "ied_id"), pyv::GetStr(r, "ref")};
}

// Wraps a bare source as a direct binding, so that BindingKeys stays the one place that reads
// references.
std::vector<PointKey> DirectKeys(const Value& source) {
  ObjectPtr binding = O({"mode", "direct", "source", source});
  return BindingKeys(binding.get());
}

std::vector<ObjectPtr> ObjectsOf(const List& list) {
  std::vector<ObjectPtr> out;
  for (const Value& v : list) {
    if (v.IsObject()) out.push_back(v.AsObject());
  }
  return out;
}

struct KeyHash {
  size_t operator()(const PointKey& k) const {
    return std::hash<std::string>()(k.IED) * 31 + std::hash<std::string>()(k.Ref);
  }
};

}  // namespace

// A contacts_to_dbpos binding gives two points, open before closed; any other mode, or none, is
// read as a single source.
std::vector<PointKey> BindingKeys(const Object* binding) {
  if (binding == nullptr || binding->Len() == 0) return {};
  if (pyv::GetStr(binding, "mode") == "contacts_to_dbpos") {
    return {KeyOf(pyv::GetOr(binding, "open")), KeyOf(pyv::GetOr(binding, "closed"))};
  }
  return {KeyOf(pyv::GetOr(binding, "source"))};
}

ListPtr WatchedPoints(const Object* project, const Object* ied) {
  ObjectPtr diagram = pyv::GetObj(project, "diagram");
  const std::vector<ObjectPtr> nodes = ObjectsOf(pyv::GetList(diagram, "nodes"));
  // The vector keeps the order of first appearance, and the set only rejects repeats.
  std::vector<PointKey> keys;
  std::unordered_set<PointKey, KeyHash> seen;
  auto add = [&](const std::vector<PointKey>& found) {
    for (const PointKey& k : found) {
      if (seen.insert(k).second) keys.push_back(k);
    }
  };
  for (const ObjectPtr& node : nodes) {
    ObjectPtr data = pyv::GetObj(node, "data");
    add(BindingKeys(pyv::GetObj(data, "state_mapping").get()));
  }
  // The list name is the outer loop, so the relay statuses of all nodes come before the first
  // measurement.
  for (const char* list : {"relay_statuses", "measurements"}) {
    for (const ObjectPtr& node : nodes) {
      ObjectPtr data = pyv::GetObj(node, "data");
      for (const ObjectPtr& item : ObjectsOf(pyv::GetList(data, list))) {
        add(DirectKeys(pyv::GetOr(item, "source")));
      }
    }
  }
  for (const ObjectPtr& node : nodes) {
    ObjectPtr data = pyv::GetObj(node, "data");
    for (const ObjectPtr& item : ObjectsOf(pyv::GetList(data, "points"))) {
      Value source = pyv::GetOr(item, "source");
      if (source.IsObject()) add(DirectKeys(source));
    }
  }
  for (const ObjectPtr& node : nodes) {
    ObjectPtr tap = pyv::GetObj(pyv::GetObj(node, "data"), "tap_changer");
    if (!tap) continue;
    for (const char* k : {"tap_source", "mode_source", "voltage_source"}) {
      add(DirectKeys(pyv::GetOr(tap, k)));
    }
  }
  for (const ObjectPtr& item : ObjectsOf(pyv::GetList(project, "test_panel"))) {
    add({{pyv::GetStr(item, "ied_id"), pyv::GetStr(item, "ref")}});
  }

  std::unordered_map<std::string, ObjectPtr> signals;
  const ListPtr held = pyv::SignalObjects(ied, {"ref", "fc", "quality_ref", "timestamp_ref"});
  for (const ObjectPtr& s : ObjectsOf(*held)) {
    signals[pyv::GetStr(s, "ref")] = s;
  }
  const std::string& id = pyv::GetStr(ied, "id");
  ListPtr out = pyjson::NewList();
  std::unordered_set<std::string> listed;
  for (const PointKey& k : keys) {
    if (k.IED != id) continue;
    auto it = signals.find(k.Ref);
    if (it == signals.end()) continue;
    for (const Value& candidate : {Value(k.Ref), pyv::GetOr(it->second, "quality_ref"),
                                   pyv::GetOr(it->second, "timestamp_ref")}) {
      const std::string* text = candidate.GetString();
      if (text == nullptr || text->empty()) continue;
      auto named = signals.find(*text);
      // A quality or timestamp reference counts only if it is itself a held signal. One shared by
      // two signals is listed once, after the first of them.
      if (named == signals.end() || !listed.insert(*text).second) continue;
      out->push_back(O({"ref", *text, "fc", pyv::GetOr(named->second, "fc")}));
      // Tested after each entry, so the list can end between a signal and its timestamp.
      if (out->size() == kMaxWatched) return out;
    }
  }
  return out;
}

}  // namespace acquisition
