/*
 * Builds an editable copy of a committed project and, once the edit is done, puts the IED objects
 * it left alone back in place. Draft uses Shallow for the project and for the object elements of
 * its IED list, so an edit at those two levels never reaches the committed document. Reshare then
 * compares the edited list with the committed one position by position.
 */
#include "project/service/cow.h"

#include <utility>
#include <vector>

#include "project/history/history.h"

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

void Reshare(List& copies, const Object& project) {
  const pyjson::Value* was = project.Find("ieds");
  if (was == nullptr || !was->IsList()) return;
  const List& published = *was->GetList();
  // Positions past the end of the published list, such as appended IEDs, have nothing to be
  // compared with and stay as they are.
  for (size_t i = 0; i < copies.size() && i < published.size(); ++i) {
    const Object* copy = copies[i].GetObject();
    const Object* old = published[i].GetObject();
    // The length check also keeps the index into the old entries in range. Entries are compared in
    // order, so equal keys in another order keep the copy.
    if (copy == nullptr || old == nullptr || copy == old || copy->Len() != old->Len()) continue;
    bool same = true;
    for (size_t k = 0; same && k < copy->Len(); ++k) {
      const auto& a = copy->entries()[k];
      const auto& b = old->entries()[k];
      same = a.key == b.key && history::Identical(a.value, b.value);
    }
    if (same) copies[i] = published[i];
  }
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
