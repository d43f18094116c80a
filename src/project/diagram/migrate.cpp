// The upgrade of diagrams stored by older formats: retired symbols, wires to push buttons, relays
// with a single state mapping, the old flat bindings and the trip relay polarity. The stored
// value may have any shape, so every read goes through the value rules, whose errors end the
// upgrade.
#include <string>
#include <unordered_map>
#include <utility>

#include "project/diagram/diagram.h"
#include "project/pyval/pyval.h"
#include "project/sources.h"

namespace project {
namespace {

namespace pv = pyval;

// (IED id, control reference) -> the control.
using ControlIndex = std::unordered_map<SignalKey, Object*, SignalKeyHash>;

ControlIndex ControlIndexOf(const List& ieds) {
  ControlIndex index;
  for (const Value& v : ieds) {
    const Object* ied = v.GetObject();
    if (ied == nullptr) continue;
    const List* controls = pv::ListField(*ied, "controls");
    if (controls == nullptr) continue;
    for (const Value& c : *controls) index[{Text(*ied, "id"), Text(c, "ref")}] = c.GetObject();
  }
  return index;
}

bool IsString(const Value& v, std::string_view text) {
  const std::string* s = v.GetString();
  return s != nullptr && *s == text;
}

bool TruthyObject(const Object* o) { return o != nullptr && o->Len() > 0; }

std::string AsText(const Value& v) { return pv::TextOrRepr(v); }

std::string Lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

class Migration {
 public:
  Migration(const Value& stored, const List& ieds) : diagram_(pv::DeepCopy(stored)), ieds_(ieds) {}

  MigratedDiagram Run(int64_t format) {
    StandardCommands();
    struct Row {
      void (Migration::*step)(int64_t);
      bool (*runs)(int64_t);
      bool (*stops)(int64_t);
    };
    static constexpr Row kRows[] = {
        {&Migration::RetireLegacy, [](int64_t f) { return f < 12; },
         [](int64_t f) { return f >= 10; }},
        {&Migration::ButtonEdges, [](int64_t) { return true; }, [](int64_t f) { return f >= 9; }},
        {&Migration::RelayEntries, [](int64_t) { return true; }, [](int64_t) { return false; }},
        {&Migration::FlatMappings, [](int64_t f) { return f <= 3; }, [](int64_t) { return false; }},
        {&Migration::TripPolarity, [](int64_t f) { return f < 7; }, [](int64_t) { return false; }},
    };
    for (const Row& row : kRows) {
      if (row.runs(format)) (this->*row.step)(format);
      if (row.stops(format)) break;
    }
    return {std::move(diagram_), std::move(notes_)};
  }

 private:
  // The diagram's list under key (an empty list when absent), as the value rules iterate it.
  ListPtr ListOf(std::string_view key) const {
    return pv::Iter(pv::Get(diagram_, key, Value(pyjson::NewList())));
  }

  static Value NodeData(const Value& node) {
    return pv::Get(node, "data", Value(pyjson::NewObject()));
  }

  // The data's label, else the node's id, else def, as a value.
  static Value LabelValue(const Value& data, const Value& node, const Value& def) {
    return pv::Get(data, "label", pv::Get(node, "id", def));
  }
  static std::string LabelOf(const Value& data, const Value& node, const Value& def) {
    return AsText(LabelValue(data, node, def));
  }

  static bool MemberOf(const Value& v, const List& list) {
    pv::CheckHashable(v);
    for (const Value& e : list)
      if (pv::Equal(v, e)) return true;
    return false;
  }

  static bool EdgeAvoids(const Value& edge, const List& ids) {
    if (MemberOf(pv::Get(edge, "source"), ids)) return false;
    return !MemberOf(pv::Get(edge, "target"), ids);
  }

  ListPtr EdgesAvoiding(const List& ids) const {
    auto kept = pyjson::NewList();
    const ListPtr edges_list = ListOf("edges");
    for (const Value& e : *edges_list)
      if (EdgeAvoids(e, ids)) kept->push_back(e);
    return kept;
  }

  void Note(std::string text) { notes_.push_back(std::move(text)); }

  void StandardCommands() {
    const ListPtr nodes_list = ListOf("nodes");
    for (const Value& node : *nodes_list) {
      const Value data = NodeData(node);
      const Value binding = pv::Get(data, "control_binding");
      if (!pv::Truthy(binding)) continue;
      const Object* b = binding.GetObject();
      const bool present = b != nullptr && b->Has("compatibility");
      const Value removed = pv::Pop(binding, "compatibility");
      if (present && !IsString(removed, "standard")) {
        Note(LabelOf(data, node, "equipment") +
             ": the CONCEN command mode was removed; commands now follow standard IEC 61850 "
             "(Close = true, moves on Operate)");
      }
    }
  }

  void RetireLegacy(int64_t) {
    const ListPtr nodes = ListOf("nodes");
    List legacy;
    List legacy_ids;
    for (const Value& node : *nodes) {
      if (!pv::InStrings(pv::Get(NodeData(node), "kind"), {"TRANSFORMER", "LOAD", "BUSBAR"}))
        continue;
      Value id = pv::Get(node, "id");
      pv::CheckHashable(id);
      legacy.push_back(node);
      legacy_ids.push_back(std::move(id));
    }
    auto kept = pyjson::NewList();
    for (const Value& node : *nodes)
      if (!MemberOf(pv::Get(node, "id"), legacy_ids)) kept->push_back(node);
    diagram_.AsObject()->Set("nodes", Value(kept));
    for (const Value& node : *kept) pv::Pop(NodeData(node), "width");
    diagram_.AsObject()->Set("edges", Value(EdgesAvoiding(legacy_ids)));
    for (const Value& node : legacy) {
      const Value data = NodeData(node);
      Note(LabelOf(data, node, Value()) + ": old " + Lower(AsText(pv::Get(data, "kind"))) +
           " symbol removed (no longer supported); its wires were removed too");
    }
  }

  void ButtonEdges(int64_t) {
    List ids;
    const ListPtr nodes_list = ListOf("nodes");
    for (const Value& node : *nodes_list) {
      if (!IsString(pv::Get(NodeData(node), "kind"), "PUSH_BUTTON")) continue;
      Value id = pv::Get(node, "id");
      pv::CheckHashable(id);
      ids.push_back(std::move(id));
    }
    if (ids.empty()) return;
    const size_t before = ListOf("edges")->size();
    ListPtr kept = EdgesAvoiding(ids);
    const size_t removed = before - kept->size();
    if (removed == 0) return;
    diagram_.AsObject()->Set("edges", Value(kept));
    Note(std::to_string(removed) + " wire" + (removed == 1 ? "" : "s") +
         " to push buttons removed: buttons no longer accept connections");
  }

  void RelayEntries(int64_t) {
    const ListPtr nodes_list = ListOf("nodes");
    for (const Value& node : *nodes_list) {
      const Value data = NodeData(node);
      if (!IsString(pv::Get(data, "kind"), "RELAY")) continue;
      const Value mapping = pv::Pop(data, "state_mapping");
      if (!pv::Truthy(mapping)) continue;
      const Value label = LabelValue(data, node, "relay");
      Value source;
      if (pv::InStrings(pv::Get(mapping, "mode"), {"direct", "single_to_dbpos"})) {
        source = pv::Get(mapping, "source");
      }
      if (pv::Truthy(source)) {
        auto status = pyjson::NewObjectSize(3);
        status->Set("id", "s1").Set("label", label).Set("source", source);
        data.AsObject()->Set("relay_statuses", Value(pyjson::NewList({Value(status)})));
        Note(AsText(label) + ": existing state mapping became one named relay status");
      } else {
        Note(AsText(label) + ": removed unsupported state mapping while upgrading relays");
      }
    }
  }

  void FlatState(const Value& data, const Value& kind, const std::string& label,
                 const Object& signal) {
    auto source = pyjson::NewObjectSize(3);
    const Value report_ref = pv::Get(data, "report_ref");
    source->Set("ied_id", pv::Get(data, "ied_id"))
        .Set("ref", pv::Get(data, "status_ref"))
        .Set("report_ref", pv::Truthy(report_ref) ? report_ref : Value());
    const bool switching = pv::InStrings(kind, {"CB", "DS", "ES"});
    const Value& signal_kind = pv::Field(signal, "kind");
    const char* mode = nullptr;
    if (switching && IsString(signal_kind, "BOOLEAN")) {
      mode = "single_to_dbpos";
    } else if (!switching || IsString(signal_kind, "Dbpos")) {
      mode = "direct";
    }
    if (mode == nullptr) {
      Note(label + ": removed unsupported " + AsText(signal_kind) + " switch state mapping");
      return;
    }
    auto mapping = pyjson::NewObjectSize(2);
    mapping->Set("mode", mode).Set("source", Value(source));
    data.AsObject()->Set("state_mapping", Value(mapping));
  }

  void FlatMappings(int64_t) {
    const SignalIndex signals = SignalIndexOf(ieds_);
    const ControlIndex controls = ControlIndexOf(ieds_);
    const ListPtr nodes_list = ListOf("nodes");
    for (const Value& node : *nodes_list) {
      const Value data = NodeData(node);
      const Value kind = pv::Get(data, "kind");
      const std::string label = LabelOf(data, node, "equipment");
      const Value ied_id = pv::Get(data, "ied_id");

      const Value status_ref = pv::Get(data, "status_ref");
      const KeyTexts status = LookupKey(ied_id, status_ref);
      if (status.texts) {
        auto it = signals.find({status.ied, status.ref});
        if (it != signals.end() && TruthyObject(it->second.get())) {
          FlatState(data, kind, label, *it->second);
        }
      }

      const Value control_ref = pv::Get(data, "control_ref");
      const KeyTexts control = LookupKey(ied_id, control_ref);
      bool bound = false;
      if (control.texts) {
        auto it = controls.find({control.ied, control.ref});
        if (it != controls.end() && TruthyObject(it->second) &&
            pv::InStrings(kind, {"CB", "DS", "ES"}) &&
            IsString(pv::Field(*it->second, "cdc"), "DPC")) {
          auto binding = pyjson::NewObjectSize(2);
          binding->Set("ied_id", ied_id).Set("ref", control_ref);
          data.AsObject()->Set("control_binding", Value(binding));
          bound = true;
        }
      }
      if (!bound && pv::Truthy(control_ref)) Note(label + ": removed incompatible control mapping");

      for (const char* key :
           {"ied_id", "status_ref", "control_ref", "report_ref", "status_kind", "position_values"})
        pv::Pop(data, key);
    }
  }

  void TripPolarity(int64_t format) {
    const ListPtr nodes_list = ListOf("nodes");
    for (const Value& node : *nodes_list) {
      const Value data = NodeData(node);
      const Object* d = data.GetObject();
      const bool present = d != nullptr && d->Has("trip_polarity");
      Value polarity = pv::Pop(data, "trip_polarity");
      if (!present) polarity = format <= 4 ? "operate_true" : "operate_false";
      if (!IsString(pv::Get(data, "kind"), "TRIP_RELAY")) continue;
      Object& o = *data.AsObject();
      o.Set("trip_command_polarity", format == 6 ? polarity : Value("operate_false"));
      o.Set("trip_state_polarity", "operated_true");
      if (format == 6) {
        Note(LabelOf(data, node, "equipment") +
             ": Trip state polarity set to Operated=1 / Reset=0");
      } else if (IsString(polarity, "operate_true")) {
        Note(LabelOf(data, node, "equipment") +
             ": Trip command polarity changed to Operate=0 / Reset=1");
      }
    }
  }

  Value diagram_;
  const List& ieds_;
  std::vector<std::string> notes_;
};

}  // namespace

MigratedDiagram MigrateDiagram(const Value& stored, const List& ieds, int64_t format) {
  return Migration(stored, ieds).Run(format);
}

}  // namespace project
