#include "project/document.h"

#include "apperr/error.h"
#include "project/gateway/gateway.h"
#include "project/netset/netset.h"

namespace project {

bool IsHexID(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool IsIdentifier(const Value& v) {
  const std::string* s = v.GetString();
  if (s == nullptr || s->empty() || s->size() > 64) return false;
  for (char c : *s) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
          c == '-')) {
      return false;
    }
  }
  return true;
}

ObjectPtr NewProject(std::string_view id) {
  ObjectPtr diagram = pyjson::NewObjectSize(2);
  diagram->Set("nodes", Value(pyjson::NewList())).Set("edges", Value(pyjson::NewList()));
  ObjectPtr p = pyjson::NewObjectSize(10);
  p->Set("id", id)
      .Set("name", "Untitled substation")
      .Set("ieds", Value(pyjson::NewList()))
      .Set("diagram", Value(std::move(diagram)))
      .Set("sources", Value(pyjson::NewList()))
      .Set("scenarios", Value(pyjson::NewList()))
      .Set("test_panel", Value(pyjson::NewList()))
      .Set("network", Value(netset::DefaultNetwork()))
      .Set("gateway", Value(gateway::EmptyGateway()));
  return p;
}

ObjectPtr FindIED(const Object& project, std::string_view id) {
  const Value* ieds = project.Find("ieds");
  if (const List* list = ieds ? ieds->GetList() : nullptr) {
    for (const Value& ied : *list) {
      if (ied.IsObject() && Text(ied, "id") == id) return ied.AsObject();
    }
  }
  throw apperr::Coded("not_found", "Unknown IED");
}

const std::string& Text(const Object* o, std::string_view key) {
  static const std::string kEmpty;
  if (o == nullptr) return kEmpty;
  const Value* v = o->Find(key);
  const std::string* s = v ? v->GetString() : nullptr;
  return s ? *s : kEmpty;
}

Object* FindByRef(const List& list, std::string_view ref) {
  for (const Value& v : list) {
    Object* o = v.GetObject();
    if (o != nullptr && Text(o, "ref") == ref) return o;
  }
  return nullptr;
}

Object* FindByRef(const Value& list, std::string_view ref) {
  const List* l = list.GetList();
  return l ? FindByRef(*l, ref) : nullptr;
}

ObjectPtr EntryByRef(const Value& list, std::string_view ref) {
  if (const pyjson::LazyListPtr& lazy = list.LazyListOf()) {
    if (std::shared_ptr<const pyjson::ListSource> source = lazy->Pending()) {
      const std::optional<size_t> at = source->FindText("ref", ref);
      return at ? source->Item(*at).AsObject() : nullptr;
    }
  }
  const List* l = list.GetList();
  if (l == nullptr) return nullptr;
  for (const Value& v : *l) {
    const Object* o = v.GetObject();
    if (o != nullptr && Text(o, "ref") == ref) return v.AsObject();
  }
  return nullptr;
}

ListPtr ProjectIEDs(const Object& project) {
  const Value* ieds = project.Find("ieds");
  if (ieds != nullptr && ieds->IsList()) return ieds->AsList();
  return pyjson::NewList();
}

}  // namespace project
