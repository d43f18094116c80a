// The single-line drawing of a stored SCL source's substation section as a diagram preview: the
// drawing, its switches bound to the project's IEDs, placed in place of the present diagram or
// beside it, and validated like any diagram edit. Nothing in the project changes.
#include "scl/import.h"

#include <string>
#include <unordered_set>
#include <utility>

#include "apperr/error.h"
#include "project/diagram/diagram.h"
#include "project/scl_sources.h"
#include "project/sld/bind.h"
#include "project/sld/build.h"
#include "scl/readers.h"

namespace project {
namespace {

constexpr double kBesideGap = 240;

const Value kNull;

const Value& At(const Object* o, std::string_view key) {
  const Value* v = o ? o->Find(key) : nullptr;
  return v ? *v : kNull;
}

ListPtr Texts(const std::vector<std::string>& texts) {
  auto list = pyjson::NewList();
  list->reserve(texts.size());
  for (const std::string& t : texts) list->push_back(Value(t));
  return list;
}

struct BindReport {
  ListPtr drawn = pyjson::NewList();
  ListPtr unbound = pyjson::NewList();
};

// Binds each drawn symbol (junctions are passed over) and reports what was drawn and what is
// left unbound; the bindings are written into the built symbols' data.
BindReport BindBuilt(sld::Built& built, const List& ieds,
                     const std::map<scl::DomainKey, std::string>& domains,
                     const std::map<std::string, std::string>& unloadable) {
  BindReport report;
  for (const Value& node : built.nodes) {
    const Object& n = *node.AsObject();
    auto it = built.equipment.find(Text(n, "id"));
    if (it == built.equipment.end()) continue;
    Object& data = *At(&n, "data").AsObject();
    const std::string kind = Text(data, "kind");
    sld::Binding b = sld::Bind(kind, it->second.lnodes, ieds, domains, unloadable);
    if (!b.state_mapping.IsNull()) data.Set("state_mapping", b.state_mapping);
    if (!b.control_binding.IsNull()) data.Set("control_binding", b.control_binding);
    auto drawn = pyjson::NewObjectSize(4);
    drawn->Set("path", it->second.path)
        .Set("kind", kind)
        .Set("label", At(&data, "label"))
        .Set("bound", !b.state_mapping.IsNull() || !b.control_binding.IsNull());
    report.drawn->push_back(Value(drawn));
    if (!b.notes.empty()) {
      auto unbound = pyjson::NewObjectSize(3);
      unbound->Set("path", it->second.path).Set("kind", kind).Set("reasons", Value(Texts(b.notes)));
      report.unbound->push_back(Value(unbound));
    }
  }
  return report;
}

struct Merged {
  ObjectPtr diagram;
  ListPtr already_present = pyjson::NewList();
};

// Integers stay integers when added to integers, as in the document's own arithmetic.
Value Add(const Value& a, const Value& b) {
  if (a.IsInt() && b.IsInt()) return Value(a.AsInt() + b.AsInt());
  auto f = [](const Value& v) { return v.IsInt() ? static_cast<double>(v.AsInt()) : v.AsFloat(); };
  return Value(f(a) + f(b));
}
Value Negate(const Value& v) { return v.IsInt() ? Value(-v.AsInt()) : Value(-v.AsFloat()); }
bool Less(const Value& a, const Value& b) {
  auto f = [](const Value& v) { return v.IsInt() ? static_cast<double>(v.AsInt()) : v.AsFloat(); };
  if (a.IsInt() && b.IsInt()) return a.AsInt() < b.AsInt();
  return f(a) < f(b);
}

const Value& PositionX(const Value& node) {
  return At(At(node.GetObject(), "position").GetObject(), "x");
}

Merged MergeDiagram(const Object* present, const sld::Built& built, std::string_view mode) {
  Merged m;
  if (mode == "replace") {
    m.diagram = built.Diagram();
    return m;
  }
  const List* present_nodes = At(present, "nodes").GetList();
  const List* present_edges = At(present, "edges").GetList();
  auto nodes = present_nodes ? pyjson::NewList(*present_nodes) : pyjson::NewList();
  std::unordered_set<std::string> node_ids;
  std::optional<Value> rightmost;
  for (const Value& n : *nodes) {
    node_ids.insert(Text(n, "id"));
    const Value& x = PositionX(n);
    if ((x.IsInt() || x.IsFloat()) && (!rightmost || Less(*rightmost, x))) rightmost = x;
  }
  Value shift(int64_t{0});
  if (rightmost && !built.nodes.empty()) {
    Value leftmost = PositionX(built.nodes.front());
    for (const Value& n : built.nodes)
      if (Less(PositionX(n), leftmost)) leftmost = PositionX(n);
    shift = Add(Add(Value(static_cast<int64_t>(kBesideGap)), *rightmost), Negate(leftmost));
  }
  for (const Value& n : built.nodes) {
    Object& node = *n.AsObject();
    if (node_ids.contains(Text(node, "id"))) {
      m.already_present->push_back(At(At(&node, "data").GetObject(), "label"));
      continue;
    }
    const Object* old = At(&node, "position").GetObject();
    auto position = pyjson::NewObjectSize(2);
    position->Set("x", Add(At(old, "x"), shift)).Set("y", At(old, "y"));
    node.Set("position", Value(position));
    nodes->push_back(n);
  }
  auto edges = present_edges ? pyjson::NewList(*present_edges) : pyjson::NewList();
  std::unordered_set<std::string> edge_ids;
  for (const Value& e : *edges) edge_ids.insert(Text(e, "id"));
  for (const Value& e : built.edges)
    if (!edge_ids.contains(Text(e, "id"))) edges->push_back(e);
  m.diagram = pyjson::NewObjectSize(2);
  m.diagram->Set("nodes", Value(nodes)).Set("edges", Value(edges));
  return m;
}

}  // namespace

ListPtr SubstationSources(const Object& project) {
  auto out = pyjson::NewList();
  for (const StoredSource& source : StoredSources(project)) {
    const scl::Topology topology = scl::ReadSubstation(source.text);
    auto entry = pyjson::NewObjectSize(5);
    entry->Set("id", source.id)
        .Set("filename", source.filename)
        .Set("ieds", Value(source.IEDNames()))
        .Set("substations", Value(Texts(topology.substations)))
        .Set("equipment", static_cast<int64_t>(topology.equipment.size()));
    out->push_back(Value(entry));
  }
  return out;
}

ObjectPtr PreviewDiagram(const Object& project, int64_t revision, std::string_view source_id,
                         std::string_view mode) {
  if (mode != "replace" && mode != "beside") throw apperr::New("Choose replace or beside");
  const StoredSource source = RequireSource(project, source_id);
  const scl::Topology topology = scl::ReadSubstation(source.text);
  if (topology.substations.empty()) {
    throw apperr::New(
        "This file has no substation layout. Ask for the SCD from the system integrator.");
  }
  sld::Built built = sld::BuildDiagram(topology, source.id);
  const ListPtr ieds = ProjectIEDs(project);
  const scl::Unloadable unloadable = scl::UnloadableIEDs(source.text);
  BindReport report = BindBuilt(built, *ieds, topology.domains, *unloadable);

  const Object* present = At(&project, "diagram").GetObject();
  Merged merged = MergeDiagram(present, built, mode);
  ObjectPtr diagram = ValidateDiagram(Value(merged.diagram), ieds);

  int64_t removed = 0;
  if (mode == "replace") {
    if (const List* nodes = At(present, "nodes").GetList())
      removed = static_cast<int64_t>(nodes->size());
  }
  auto preview = pyjson::NewObjectSize(9);
  preview->Set("diagram", Value(diagram))
      .Set("revision", revision)
      .Set("layout", built.layout)
      .Set("drawn", Value(report.drawn))
      .Set("skipped", Value(pyjson::NewList(built.skipped)))
      .Set("unbound", Value(report.unbound))
      .Set("diagnostics", Value(Texts(built.diagnostics)))
      .Set("already_present", Value(merged.already_present))
      .Set("removed", removed);
  return preview;
}

}  // namespace project
