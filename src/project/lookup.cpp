/*
 * Finds IEDs by id and list elements by reference. Lookup::Entry takes one of three paths: a
 * pending lazy list is searched in its source, a long list goes through a map that Index caches,
 * and the rest is scanned. Index::For prunes the cache before it hands out a new Lookup.
 */
#include "project/lookup.h"

#include <unordered_set>

namespace project {

Object* Lookup::IED(std::string_view id) const {
  for (const Value& v : *ieds_) {
    Object* ied = v.GetObject();
    if (ied != nullptr && Text(ied, "id") == id) return ied;
  }
  return nullptr;
}

Object* Lookup::Entry(const Value& list, std::string_view ref) const {
  if (list.LazyListOf() && list.LazyListOf()->Pending()) {
    ObjectPtr found = EntryByRef(list, ref);
    if (found == nullptr) return nullptr;
    std::lock_guard lock(made_->mu);
    // The returned raw pointer stays valid because made_ owns the object. Each successful call
    // adds an item, even for a reference found before.
    made_->items.push_back(found);
    return found.get();
  }
  const List* l = list.GetList();
  if (l == nullptr) return nullptr;
  if (index_ != nullptr && l->size() >= Index::kMapFrom) return index_->Entry(list.AsList(), ref);
  return FindByRef(*l, ref);
}

Lookup Index::For(ListPtr ieds) {
  std::unordered_set<const List*> held;
  for (const Value& v : *ieds) {
    const Object* ied = v.GetObject();
    if (ied == nullptr) continue;
    for (std::string_view key : {"signals", "controls"}) {
      const Value* list = ied->Find(key);
      // A lazy list not made yet (a freshly imported IED's signals) has no map: it is not made
      // here just to be named.
      if (list != nullptr && list->LazyListOf() && list->LazyListOf()->Pending()) continue;
      const List* l = list ? list->GetList() : nullptr;
      if (l != nullptr && !l->empty()) held.insert(l);
    }
  }
  {
    std::lock_guard lock(mu_);
    // A reader that already took a map keeps it through its own shared_ptr, so erasing here cannot
    // free it mid-search.
    std::erase_if(lists_, [&](const auto& e) { return !held.contains(e.first); });
  }
  return Lookup(std::move(ieds), this);
}

Object* Index::Entry(const ListPtr& list, std::string_view ref) {
  std::shared_ptr<const RefIndex> index;
  {
    std::lock_guard lock(mu_);
    auto it = lists_.find(list.get());
    // A list mapped at 32 elements and since grown to 33 fails this test and is mapped again.
    if (it != lists_.end() && it->second->length == list->size()) {
      index = it->second;
    } else {
      auto built = std::make_shared<RefIndex>();
      built->list = list;
      built->length = list->size();
      built->by_ref.reserve(list->size());
      for (const Value& v : *list) {
        Object* o = v.GetObject();
        // emplace ignores a key already present, so the first duplicate wins. A non-object is
        // stored as null under the empty reference.
        built->by_ref.emplace(o ? Text(o, "ref") : std::string(), o);
      }
      ++built_;
      index = built;
      lists_[list.get()] = std::move(built);
    }
  }
  auto found = index->by_ref.find(std::string(ref));
  return found == index->by_ref.end() ? nullptr : found->second;
}

size_t Index::CachedLists() const {
  std::lock_guard lock(mu_);
  return lists_.size();
}

size_t Index::MapsBuilt() const {
  std::lock_guard lock(mu_);
  return built_;
}

}  // namespace project
