// The cross-check of a diagram against the project's IEDs and against itself, with the
// normalisation of each symbol's data for its kind, and the node data edit built on it.
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>

#include "apperr/error.h"
#include "project/bindings/bindings.h"
#include "project/contract/contract.h"
#include "project/diagram/diagram.h"
#include "project/pyval/pyval.h"

namespace project {
namespace {

// Throws and never returns, so callers may carry on as if the tested condition held:
// CheckGooseLink dereferences its publisher straight after the null test.
[[noreturn]] void Refuse(std::string message) { throw apperr::New(std::move(message)); }

// Used for the scale of a row that is not an object. Because it is a named object, the reference
// in CheckMeasurements binds to it without a temporary.
const Value kNull;

const Value& At(const Object& o, std::string_view key) { return pyval::Field(o, key); }

bool TruthyAt(const Object& o, std::string_view key) { return pyjson::Truthy(At(o, key)); }

// An empty view means the kind is not in the table, which CheckGooseLink takes as leave to go on
// and judge the link itself.
std::string_view DrawingPointText(std::string_view kind) {
  for (const KindText& k : kDrawingPointTexts)
    if (k.kind == kind) return k.text;
  return {};
}

std::mutex catalog_mu;
// Hold catalog_mu while using the returned reference, as CatalogOf and SetGooseCatalogSource do,
// because another thread may swap the source.
GooseCatalogSource& CatalogSource() {
  static GooseCatalogSource source;
  return source;
}

std::shared_ptr<const goosemsg::Catalog> CatalogOf(const ObjectPtr& ied) {
  GooseCatalogSource source;
  {
    // The source is copied under the lock and called after it is released. A slow catalogue build
    // then holds up no other thread, and a source that calls SetGooseCatalogSource does not
    // deadlock on this non-recursive mutex.
    std::lock_guard lock(catalog_mu);
    source = CatalogSource();
  }
  return source ? source(ied) : goosemsg::For(ied);
}

// Any signal of the named IED may back a relay status.
void ValidateRelay(const Object& data, const Lookup& lookup) {
  const Value& statuses = At(data, "relay_statuses");
  const List* list = statuses.GetList();
  if (list == nullptr || list->empty()) return;
  // The set holds views of the id strings, not copies, so the entries must stay unchanged while it
  // is in use.
  std::unordered_set<std::string_view> seen;
  for (const Value& entry : *list) {
    if (!seen.insert(Text(entry, "id")).second) {
      Refuse("Relay status identifiers must be unique");
    }
    const Object* e = entry.GetObject();
    // The signal is not needed here. The call is made for its refusal when the source names
    // something the lookup does not know.
    BindingSignal(e ? At(*e, "source").GetObject() : nullptr, lookup);
  }
}

// A value that is not a list passes. For other kinds an empty list passes too, and
// SettleMeasurements later drops the key; a list with rows is refused, so normalisation never
// discards a row.
void CheckMeasurements(const Object& data, std::string_view kind, const Lookup& lookup) {
  const List* rows = At(data, "measurements").GetList();
  if (rows == nullptr) return;
  if (kind != "MEASUREMENT_LIST") {
    if (!rows->empty()) Refuse("Only a measurement list accepts measurements");
    return;
  }
  std::unordered_set<std::string_view> seen;
  for (const Value& row : *rows) {
    if (!seen.insert(Text(row, "id")).second) Refuse("Measurement identifiers must be unique");
    const Object* r = row.GetObject();
    const Object* signal = BindingSignal(r ? At(*r, "source").GetObject() : nullptr, lookup);
    const std::string prefix = "Measurement \"" + Text(row, "label") + "\"";
    // Runs after BindingSignal has resolved the source, so the message can quote the signal's own
    // ref and kind.
    if (!IsNumberKind(Text(signal, "kind"))) {
      Refuse(prefix + " needs a number signal (integer or float), but " + Text(signal, "ref") +
             " is " + Text(signal, "kind") + ". Choose a measured value such as mag.f");
    }
    const Value& scale = r ? At(*r, "scale") : kNull;
    // Integer and float zero are tested apart because the value keeps its number type: 0 and 0.0
    // are both refused. A missing scale is neither type and passes.
    if ((scale.IsInt() && scale.AsInt() == 0) || (scale.IsFloat() && scale.AsFloat() == 0)) {
      Refuse(prefix +
             " has scale 0, so its shown value could never change. Use a scale such as 1 "
             "or 0.001");
    }
  }
}

void CheckIedComponent(const Object& data, std::string_view kind, const Lookup& lookup) {
  if (kind != "IED") return;
  if (TruthyAt(data, "state_mapping")) {
    Refuse(
        "An IED component shows a whole IED, so it has no state mapping. Use a breaker or a "
        "point panel for one signal");
  }
  if (TruthyAt(data, "control_binding")) {
    Refuse("An IED component has no command. Its GOOSE messages are sent from its own sheet");
  }
  // An absent or empty id is a component not yet tied to an IED and is accepted; a filled id must
  // be found by the lookup.
  const std::string& id = Text(data, "ied_id");
  if (!id.empty() && lookup.IED(id) == nullptr) {
    Refuse(
        "This IED component shows an IED that is not in the project. Choose another IED or "
        "import it again");
  }
}

const Object* DataOf(const Value& node) {
  const Object* n = node.GetObject();
  return n ? At(*n, "data").GetObject() : nullptr;
}

// Looks at the whole drawing, even when CrossCheck is told to check one node alone, because an
// edit of one component can collide with another that did not change.
void CheckUniqueIEDComponents(const List& nodes, const Lookup& lookup) {
  std::unordered_set<std::string_view> seen;
  for (const Value& node : nodes) {
    const Object* data = DataOf(node);
    if (data == nullptr || Text(data, "kind") != "IED") continue;
    const std::string& id = Text(data, "ied_id");
    // Components without an IED never collide. For the rest, insert reports true on the first
    // sight of an id, so the code below runs for a repeat.
    if (id.empty() || seen.insert(id).second) continue;
    const Object* ied = lookup.IED(id);
    std::string name = Text(ied, "name");
    // The name is empty when the IED is unknown as well as when it is unnamed. This check runs
    // before CheckIedComponent, so two components with the same unknown id are refused as
    // duplicates first.
    if (name.empty()) name = "This IED";
    Refuse(name +
           " already has an IED component on this drawing. One component per IED: use the "
           "one that is there");
  }
}

// ---- Normalisation ------------------------------------------------------------------------

void SettleInfeed(Object& data, std::string_view kind) {
  // Null and empty settings count as unset and get the defaults; a filled setting stays. For
  // example, type "grid" with a null state becomes "grid" and "live".
  if (kind == "INFEED") {
    if (!TruthyAt(data, "infeed_type")) data.Set("infeed_type", "line");
    if (!TruthyAt(data, "infeed_state")) data.Set("infeed_state", "live");
    return;
  }
  // Both keys are tested before either is deleted. Null is tolerated on other kinds and removed,
  // while a real value is refused rather than silently dropped.
  for (const char* key : {"infeed_type", "infeed_state"}) {
    const Value* v = data.Find(key);
    if (v != nullptr && !v->IsNull()) Refuse("Only an infeed accepts infeed settings");
  }
  data.Delete("infeed_type");
  data.Delete("infeed_state");
}

void SettleMeasurements(Object& data, std::string_view kind) {
  if (kind != "MEASUREMENT_LIST") {
    data.Delete("measurements");
  } else if (!data.Has("measurements")) {
    // Tests presence, not truth, so an explicit null stays null and only an absent key becomes an
    // empty list.
    data.Set("measurements", Value(pyjson::NewList()));
  }
}

void SettleIedComponent(Object& data) {
  data.Delete("points");
  if (!data.Has("ied_id")) data.Set("ied_id", nullptr);
}

void SettlePointPanel(Object& data, std::string_view kind) {
  if (kind == "POINT_PANEL") {
    if (!data.Has("points")) data.Set("points", Value(pyjson::NewList()));
    if (!data.Has("ied_id")) data.Set("ied_id", nullptr);
  } else if (kind == "IED") {
    SettleIedComponent(data);
  } else {
    data.Delete("points");
    data.Delete("ied_id");
  }
}

void SettleTapChanger(Object& data, std::string_view kind) {
  if (kind != "TAP_TRANSFORMER") {
    // Any value that is not an object, whether absent or null, is replaced by the full defaults;
    // an existing object is left as it is.
    data.Delete("tap_changer");
  } else if (!At(data, "tap_changer").IsObject()) {
    data.Set("tap_changer", Value(contract::TapChangerDefaults()));
  }
}

void SettleGooseLink(Object& data) {
  const Value* v = data.Find("goose_link");
  if (v != nullptr && v->IsNull()) data.Delete("goose_link");
}

// The rules of one node in their fixed order; normalise adds the normalisation before the
// binding rules, which then judge the settled data.
void CheckNode(Object& data, const Lookup& lookup, bool normalise) {
  // Copies the text because the settling steps below change data while the views of kind passed to
  // them must stay valid.
  const std::string kind = Text(data, "kind");
  if (kind == "RELAY") {
    ValidateRelay(data, lookup);
  } else if (TruthyAt(data, "relay_statuses")) {
    Refuse("Only a relay accepts named status entries");
  }
  CheckMeasurements(data, kind, lookup);
  CheckPointPanel(data, kind, lookup);
  CheckTapChanger(data, kind, lookup);
  CheckIedComponent(data, kind, lookup);
  CheckGooseLink(data, kind, lookup);
  CheckCommandOptions(data, kind);
  CheckDoubleButton(data, kind);
  // These steps write into data itself, so a refusal by the binding rules below leaves it already
  // settled. The infeed refusal sits in this block too, and is therefore not applied to a node
  // checked without normalisation.
  if (normalise) {
    SettleInfeed(data, kind);
    SettleMeasurements(data, kind);
    SettlePointPanel(data, kind);
    SettleTapChanger(data, kind);
    SettleGooseLink(data);
  }
  ValidateState(data, kind, lookup);
  ValidateControl(data, kind, lookup);
  ValidateButtonCommands(data, kind, lookup);
}

// A one-level copy of the node whose data is a one-level copy of its own with every key of the
// new data set in the new data's order.
ObjectPtr MergedNode(const Object& node, const Object& data) {
  // Leaves room for one more key in case the node had no data. Nested values are shared with the
  // stored node, so later steps may replace keys of the copy but must not write inside those
  // values.
  auto merged = pyjson::NewObjectSize(node.Len() + 1);
  for (const Object::Entry& e : node.entries()) merged->Set(e.key, e.value);
  auto merged_data = std::make_shared<Object>();
  if (const Object* old = At(node, "data").GetObject())
    for (const Object::Entry& e : old->entries()) merged_data->Set(e.key, e.value);
  for (const Object::Entry& e : data.entries()) merged_data->Set(e.key, e.value);
  merged->Set("data", Value(std::move(merged_data)));
  return merged;
}

}  // namespace

// Returns the previous source so that a caller can put it back. Setting an empty function brings
// back the goosemsg::For fallback in CatalogOf.
GooseCatalogSource SetGooseCatalogSource(GooseCatalogSource source) {
  std::lock_guard lock(catalog_mu);
  return std::exchange(CatalogSource(), std::move(source));
}

void CheckGooseLink(const Object& data, std::string_view kind, const Lookup& lookup) {
  const Value* value = data.Find("goose_link");
  if (value == nullptr || value->IsNull()) return;
  if (std::string_view text = DrawingPointText(kind); !text.empty()) {
    Refuse(std::string(text) + ", so it takes no GOOSE link");
  }
  const goosemsg::Link link = goosemsg::ParseLink(*value).value_or(goosemsg::Link{});
  ObjectPtr publisher;
  // Searches the list itself because CatalogOf needs the shared pointer, and the first matching id
  // wins. The list must not be null, which is why ValidateDiagram swaps a null one for an empty
  // list.
  for (const Value& v : *lookup.ieds()) {
    const ObjectPtr* ied = std::get_if<ObjectPtr>(&v.variant());
    if (ied != nullptr && *ied && Text(**ied, "id") == link.ied_id) {
      publisher = *ied;
      break;
    }
  }
  if (publisher == nullptr) {
    Refuse(
        "The GOOSE link uses an IED that is not in the project. Choose another IED or import "
        "it again");
  }
  link.Check(kind, *CatalogOf(publisher));
}

// Returns the same diagram it was given, with node data normalised in place, so pass one that may
// be changed. A null settle normalises all nodes; otherwise its positions are indexes into the
// node list.
ObjectPtr CrossCheck(const ObjectPtr& diagram, const Lookup& lookup, const SettleSet* settle) {
  static const List kNone;
  const List* nodes_list = At(*diagram, "nodes").GetList();
  const List* edges_list = At(*diagram, "edges").GetList();
  const List& nodes = nodes_list ? *nodes_list : kNone;
  const List& edges = edges_list ? *edges_list : kNone;

  std::unordered_set<std::string_view> node_ids;
  node_ids.reserve(nodes.size());
  for (const Value& n : nodes)
    if (!node_ids.insert(Text(n, "id")).second) Refuse("Equipment identifiers must be unique");
  std::unordered_set<std::string_view> wire_ids;
  wire_ids.reserve(edges.size());
  for (const Value& e : edges)
    if (!wire_ids.insert(Text(e, "id")).second) Refuse("Wire identifiers must be unique");
  for (const Value& e : edges) {
    if (!node_ids.contains(Text(e, "source")) || !node_ids.contains(Text(e, "target"))) {
      Refuse("A wire references missing equipment");
    }
  }
  CheckUniqueIEDComponents(nodes, lookup);

  for (size_t i = 0; i < nodes.size(); ++i) {
    // With position 1 listed, node 1 is normalised and checked. Node 0 is skipped when only is
    // set, and otherwise checked without being written to.
    const bool normalise = settle == nullptr || settle->positions.contains(i);
    if (!normalise && settle->only) continue;
    const Object* node = nodes[i].GetObject();
    Object* data = node ? At(*node, "data").GetObject() : nullptr;
    if (data == nullptr) continue;  // the contract lets no such node through
    CheckNode(*data, lookup, normalise);
  }
  return diagram;
}

ObjectPtr ValidateDiagramWith(const Value& diagram, const Lookup& lookup) {
  // A contract fault throws before CrossCheck starts, so the cross-check sees diagrams that
  // already have the right shape.
  return CrossCheck(contract::ValidateDiagram(diagram), lookup);
}

ObjectPtr ValidateDiagram(const Value& diagram, const ListPtr& ieds) {
  Index index;
  return ValidateDiagramWith(diagram, index.For(ieds ? ieds : pyjson::NewList()));
}

// Builds a new diagram around the merged node and shares the other nodes and the edges with the
// given one. Set same_ieds only if the diagram was already checked against these IEDs, since it
// skips the other nodes' own rules. An id that matches no node changes nothing.
ObjectPtr NodeDataDiagram(const Object& diagram, std::string_view node_id, const Object& data,
                          const Lookup& lookup, bool same_ieds) {
  const List* given = At(diagram, "nodes").GetList();
  auto nodes = pyjson::NewList();
  SettleSet settle;
  settle.only = same_ieds;
  auto details = pyjson::NewList();
  if (given != nullptr) {
    nodes->reserve(given->size());
    for (size_t i = 0; i < given->size(); ++i) {
      const Value& node = (*given)[i];
      if (Text(node, "id") != node_id) {
        nodes->push_back(node);
        continue;
      }
      static const Object kEmpty;
      const Object* n = node.GetObject();
      try {
        nodes->push_back(Value(contract::ValidateNodeAt(Value(MergedNode(n ? *n : kEmpty, data)),
                                                        static_cast<int64_t>(i))));
        // The index fits the new list because each pass adds exactly one node. Only merged nodes
        // are listed, so CrossCheck does not normalise nodes shared with the caller's diagram.
        settle.positions.insert(i);
      } catch (const contract::ContractError& e) {
        for (const Value& d : *e.Details()) details->push_back(d);
        nodes->push_back(node);
      }
    }
  }
  // Faults are gathered over the loop and thrown together, before the cross-check could judge a
  // node that failed the contract.
  if (!details->empty()) throw contract::ContractError(details);
  auto result = pyjson::NewObjectSize(2);
  result->Set("nodes", Value(nodes));
  result->Set("edges", At(diagram, "edges"));
  return CrossCheck(result, lookup, &settle);
}

}  // namespace project
