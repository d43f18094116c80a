#include "project/service/cow.h"

#include <utility>
#include <vector>

namespace project::service {

using pyjson::List;
using pyjson::Object;
using pyjson::ObjectPtr;

ObjectPtr Shallow(const Object& object) {
  std::vector<Object::Entry> entries(object.entries().begin(), object.entries().end());
  return Object::FromEntries(std::move(entries));
}

ObjectPtr Draft(const Object& project) {
  ObjectPtr draft = Shallow(project);
  auto ieds = pyjson::NewList();
  if (const pyjson::Value* v = project.Find("ieds"); v != nullptr && v->IsList()) {
    ieds->reserve(v->GetList()->size());
    for (const pyjson::Value& item : *v->GetList()) {
      if (const Object* ied = item.GetObject()) {
        ieds->emplace_back(Shallow(*ied));
      } else {
        ieds->push_back(item);
      }
    }
  }
  draft->Set("ieds", ieds);
  return draft;
}

List IEDList(const Object& project) {
  List out;
  const pyjson::Value* v = project.Find("ieds");
  if (v == nullptr || !v->IsList()) return out;
  for (const pyjson::Value& item : *v->GetList()) {
    if (item.IsObject()) out.push_back(item);
  }
  return out;
}

}  // namespace project::service
