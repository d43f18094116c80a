// Reference lookups over a project's IEDs for the diagram checks: IEDs by id, and signals or
// controls by reference. Lists of 32 or more elements are looked up through a map built once per
// list and kept in an Index; shorter lists are scanned. Both ways give the first element with
// the reference.
//
// The maps are keyed by the list's identity and checked only by its length, so a `signals` or
// `controls` list must be replaced whole, never changed in place. Each map holds the list it was
// built from, so a list's identity cannot be reused while its map exists.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "project/document.h"

namespace project {

class Index;

// A lookup over one list of IED objects, with or without an Index. Cheap to copy; it shares the
// IED list and uses the Index, which must outlive it.
class Lookup {
 public:
  explicit Lookup(ListPtr ieds, Index* index = nullptr)
      : ieds_(std::move(ieds)), index_(index), made_(std::make_shared<Made>()) {}

  // The first IED whose `id` (read with Text) equals id, or nullptr.
  Object* IED(std::string_view id) const;
  // The first element of the list (a value; anything but a list finds nothing) whose `ref`
  // equals ref, or nullptr. In a compact table (an imported IED's signals) the element is found
  // in the records and made alone; the lookup and its copies hold it.
  Object* Entry(const Value& list, std::string_view ref) const;

  const ListPtr& ieds() const { return ieds_; }

 private:
  // The elements made from compact tables for this lookup.
  struct Made {
    std::mutex mu;
    std::vector<ObjectPtr> items;
  };
  ListPtr ieds_;
  Index* index_;
  std::shared_ptr<Made> made_;
};

// The long-lived cache of reference maps. Thread-safe: one mutex guards the cache, held only
// for map look-ups and stores; a built map is never changed and is read outside the lock.
class Index {
 public:
  // Lists of this many elements or more are looked up through a map.
  static constexpr size_t kMapFrom = 32;

  // A lookup over these IEDs; first drops the maps of every list that these IEDs do not hold.
  Lookup For(ListPtr ieds);

  // The number of cached maps, and of maps built so far (for tests and diagnostics).
  size_t CachedLists() const;
  size_t MapsBuilt() const;

 private:
  friend class Lookup;
  struct RefIndex {
    ListPtr list;   // the list the map was built from, held so its identity stays its own
    size_t length;  // its length when the map was built
    std::unordered_map<std::string, Object*> by_ref;
  };
  Object* Entry(const ListPtr& list, std::string_view ref);

  mutable std::mutex mu_;
  std::unordered_map<const List*, std::shared_ptr<const RefIndex>> lists_;
  size_t built_ = 0;
};

}  // namespace project
