#include "project/snapshot.h"

#include "project/pyval/pyval.h"
#include "project/sources.h"

namespace project {
namespace {

namespace pv = project::pyval;

const List& ListAt(const Object& o, std::string_view key) {
  static const List kEmpty;
  const List* l = pv::ListField(o, key);
  return l ? *l : kEmpty;
}

Value SourceView(const Value& source) {
  const Object* s = source.GetObject();
  if (s == nullptr) return pv::DeepCopy(source);
  ObjectPtr view = pv::CopyShallow(*s);
  if (const Value* spec = s->Find("spec"); spec != nullptr && spec->IsObject()) {
    view->Set("spec", Value(SourceSummary(*spec->AsObject())));
  }
  return Value(pv::CopyObject(*view));
}

Value IEDView(const Value& ied) {
  static const Object kEmpty;
  const Object& o = ied.IsObject() ? *ied.AsObject() : kEmpty;
  ObjectPtr view = pyjson::NewObjectSize(o.Len());
  for (const auto& e : o.entries()) {
    if (e.key != "source" && e.key != "cfg" && e.key != "signals") {
      view->Set(e.key, pv::DeepCopy(e.value));
    }
  }
  // Counted without making the signal objects of a freshly imported IED.
  const Value* signals = o.Find("signals");
  view->Set("signal_count", signals ? pyjson::ListSize(*signals) : 0);
  return Value(std::move(view));
}

}  // namespace

ObjectPtr Snapshot(const Object& project, const Value& notice, std::string_view session_id,
                   int64_t revision) {
  ObjectPtr out = pyjson::NewObjectSize(project.Len() + 3);
  for (const auto& e : project.entries()) {
    if (e.key != "ieds" && e.key != "sources" && e.key != "gateway" && e.key != "snmp") {
      out->Set(e.key, pv::DeepCopy(e.value));
    }
  }
  ListPtr sources = pyjson::NewList();
  for (const Value& s : ListAt(project, "sources")) sources->push_back(SourceView(s));
  ListPtr ieds = pyjson::NewList();
  for (const Value& ied : ListAt(project, "ieds")) ieds->push_back(IEDView(ied));
  out->Set("sources", Value(std::move(sources))).Set("ieds", Value(std::move(ieds)));
  if (pv::Truthy(notice)) out->Set("migration_notice", pv::DeepCopy(notice));
  out->Set("session_id", session_id).Set("revision", revision);
  return out;
}

}  // namespace project
